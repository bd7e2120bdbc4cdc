// Hybrid keypairs and the two forms of key file (sealed under a password, or plain JSON).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/algorithms.hpp"
#include "core/base/types.hpp"

namespace orrelin {

inline constexpr unsigned kPbkdf2Iterations = 100000;
// A key file of either form is a few KiB; a larger file is none, and is refused before it is read.
inline constexpr std::size_t kLargestKeyFile = 1 << 20;

HybridKeypair generate_hybrid_keypair();

// The public fields and labels of `keypair`, with the four private fields empty.
HybridKeypair public_only(const HybridKeypair& keypair);

// A present, non-empty password writes the sealed form (salt + Fernet token), owner-only;
// otherwise the plain one-line JSON form.
void save_keypair_to_file(const HybridKeypair& keypair, const std::filesystem::path& filepath,
                          std::optional<std::string_view> password);

// A file larger than kLargestKeyFile is InvalidValue, found before it is read or, for a pipe or a
// device, once that many bytes have come.
HybridKeypair load_keypair_from_file(const std::filesystem::path& filepath,
                                     std::optional<std::string_view> password);

// The plain key file text of a keypair (the one-line JSON layout).
SecretString plain_key_file_text(const HybridKeypair& keypair);

// What a file given to an operation looks like, from its bytes alone and without a password: so
// that a front end can tell a user who picked the wrong file before asking for a password that
// could only fail, or say what a file that failed to read is. SealedKeyFile means "may be one":
// 16 bytes, then the text of a Fernet token. CreltFile: a JSON object with an encrypted file's
// members, or text that starts as one (a file cut short). The file's errors are those of
// load_keypair_from_file (FileNotFound, ...); a pipe or a device past kLargestKeyFile is its
// InvalidValue at once, as it cannot be read a second time.
enum class FileLook {
    SealedKeyFile,
    PublicKeyFile,        // a plain key file whose private fields are empty
    PlainPrivateKeyFile,  // a plain key file holding private keys
    CreltFile,
    Other,  // none of these
};
FileLook look_at_file(const std::filesystem::path& filepath);

}  // namespace orrelin
