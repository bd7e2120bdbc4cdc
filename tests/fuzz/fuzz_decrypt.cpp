// Decryption of hostile crelt files under fixed keys. The first byte's low bit asks the harness
// to sign the mutated envelope afresh with the sender's keys, so that the checks behind the
// signatures (decoding, key agreement, both unwraps, the key comparison, the token) are reached.
#include <filesystem>

#include "core/crelt/envelope.hpp"
#include "core/hybrid.hpp"
#include "core/text/base64.hpp"
#include "core/text/json.hpp"
#include "harness.hpp"

using namespace orrelin;

namespace {

// Replaces the two signature members with fresh signatures; false when the text is no object.
bool resign(std::string& text) {
    json::Value v;
    try {
        v = json::parse(text);
    } catch (const Error&) {
        return false;
    }
    if (!v.is_object()) return false;
    auto& obj = v.as_object();
    std::erase_if(obj, [](const json::Member& m) {
        return m.name == "ed25519_signature" || m.name == "ml_dsa_65_signature";
    });
    const std::string signed_bytes = _package_to_sign(v);
    const auto& s = fuzz::sender_keys();
    const SignaturePair sig =
        sign_data_ed25519_ml_dsa65(as_bytes(signed_bytes), s.signing_private_key, s.ml_dsa_65_private_key);
    obj.push_back({"ed25519_signature", base64::encode(sig.ed25519_signature)});
    obj.push_back({"ml_dsa_65_signature", base64::encode(sig.ml_dsa_65_signature)});
    text = json::write_indented(obj, "\n");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) != 0 && !resign(text)) return 0;

    const auto in = fuzz::scratch() / "in.crelt";
    const auto out = fuzz::scratch() / "out";
    fuzz::write_file(in, text);
    std::filesystem::remove(out);
    const auto& s = fuzz::sender_keys();
    try {
        hybrid_decrypt_file(in, out, fuzz::recipient_keys(), s.signing_public_key, s.ml_dsa_65_public_key);
        fuzz::check(std::filesystem::exists(out));
    } catch (const Error& e) {
        fuzz::expect_kind(e,
                          {ErrorKind::TextDecodeError, ErrorKind::MalformedJson, ErrorKind::WrongType,
                           ErrorKind::MissingField, ErrorKind::Base64Error, ErrorKind::InvalidValue,
                           ErrorKind::AuthenticationFailed, ErrorKind::PqcFailure, ErrorKind::InvalidToken});
        // A failed decryption leaves nothing behind.
        fuzz::check(!std::filesystem::exists(out));
        for (const auto& e2 : std::filesystem::directory_iterator(fuzz::scratch()))
            fuzz::check(e2.path().filename() == "in.crelt");
    }
    return 0;
}
