// Hybrid file encryption (X25519 + ML-KEM-768 wraps, Ed25519 + ML-DSA-65 signatures) and decryption,
// from a path to a path: what the front ends call. The engine beneath, over a source and a
// destination, is in core/engine.hpp.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/base/progress.hpp"
#include "core/base/types.hpp"
#include "core/text/json.hpp"

namespace orrelin {

// Hears the line "Signature verified successfully." once both signatures hold. Empty: the line is
// printed on standard output.
using VerifiedLine = std::function<void(std::string_view line)>;

// Writes the crelt file and returns the envelope as written (thirteen members). The data's text
// is not held in memory: `encrypted_data` is a json::FileString, where that text lies in the file.
json::Value hybrid_encrypt_file(const std::filesystem::path& input_file,
                                const std::filesystem::path& output_file,
                                const RecipientPublicKeys& recipient_public_keys,
                                ByteView sender_ed25519_signing_private_key,
                                ByteView sender_ml_dsa_65_signing_private_key, const Progress& progress = {});

// Verifies, reports "Signature verified successfully." (to `verified`), unwraps, decrypts and
// writes the plaintext. A regular file whose text around the data is short (every file this
// program writes) is read once: the data is checked, hashed and decrypted as it is read
// (json_file::Document::read_around); any other is read whole first, then its data again. Where
// the output's temporary file has a name (io::Output), no plaintext enters it before the
// signatures and the token hold: a first pass over the data checks, a second decrypts.
void hybrid_decrypt_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file,
                         const HybridKeypair& private_keys, ByteView sender_ed25519_signing_public_key,
                         ByteView sender_ml_dsa_65_signing_public_key, const Progress& progress = {},
                         const VerifiedLine& verified = {});

}  // namespace orrelin
