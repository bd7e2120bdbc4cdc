// Loading hostile key files, plain and sealed. The first byte picks the form (sealed only for a first byte of
// 0: each sealed load costs a full key derivation); the rest is the file.
#include <optional>

#include "core/keys.hpp"
#include "harness.hpp"

using namespace orrelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool sealed = data[0] == 0;
    const auto path = fuzz::scratch() / "key";
    fuzz::write_file(path, {reinterpret_cast<const char*>(data + 1), size - 1});
    std::optional<std::string_view> password;
    if (sealed) password = "correct horse";
    try {
        const HybridKeypair k = load_keypair_from_file(path, password);
        // A keypair that loaded saves and loads back with the same keys.
        const auto copy = fuzz::scratch() / "copy";
        save_keypair_to_file(k, copy, std::nullopt);
        const HybridKeypair back = load_keypair_from_file(copy, std::nullopt);
        fuzz::check(back.private_key == k.private_key && back.public_key == k.public_key &&
                    back.pqc_private_key == k.pqc_private_key && back.pqc_public_key == k.pqc_public_key &&
                    back.signing_private_key == k.signing_private_key &&
                    back.signing_public_key == k.signing_public_key &&
                    back.ml_dsa_65_private_key == k.ml_dsa_65_private_key &&
                    back.ml_dsa_65_public_key == k.ml_dsa_65_public_key);
    } catch (const Error& e) {
        fuzz::expect_kind(e, {ErrorKind::InvalidToken, ErrorKind::TextDecodeError, ErrorKind::MalformedJson,
                              ErrorKind::WrongType, ErrorKind::MissingField, ErrorKind::Base64Error});
    }
    return 0;
}
