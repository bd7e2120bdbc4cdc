// Hybrid file encryption (X25519 + ML-KEM-768 wraps, Ed25519 + ML-DSA-65 signatures) and decryption.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/base/types.hpp"
#include "core/io/source.hpp"
#include "core/stream/progress.hpp"
#include "core/text/json.hpp"
#include "core/io/json_file.hpp"

namespace orrelin {

// Reports how far a long operation has come: `done` of `total` units (bytes of the file being
// read), `done` never decreasing and reaching `total` at the end. It may be called from any of the
// engine's threads, one call at a time, and must return quickly without throwing. Its answer false
// stops the operation at its next piece: the call then throws Stopped, having published nothing
// and removed what it made (an existing file at the output path is left as it was).
using Progress = stream::ProgressCallback;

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

// The engine under the two path functions: it reads a source and fills a destination, and never
// sees a path. `open_output` makes the destination when the steps reach it (its errors come in
// their step's place); `output_name` and `input_name` only name them in messages.
namespace engine {

using OpenOutput = std::function<std::unique_ptr<io::Destination>()>;

// As hybrid_encrypt_file, from `input` into the destination (which must allow reading back).
json::Value encrypt(io::Source& input, const OpenOutput& open_output, const std::filesystem::path& output_name,
                    const RecipientPublicKeys& recipient_public_keys, ByteView sender_ed25519_signing_private_key,
                    ByteView sender_ml_dsa_65_signing_private_key, const Progress& progress = {});

// As hybrid_decrypt_file, from a document already read (`size`: the file's length for progress,
// 0 when unknown).
void decrypt(const json_file::Document& input, std::uint64_t size, const std::filesystem::path& input_name,
             const OpenOutput& open_output, const HybridKeypair& private_keys,
             ByteView sender_ed25519_signing_public_key, ByteView sender_ml_dsa_65_signing_public_key,
             const Progress& progress = {}, const VerifiedLine& verified = {});

}  // namespace engine

// Test seam: `hook` runs in each operation between its two passes over the data (encryption:
// before the data written is read back for Ed25519's second pass; decryption: after the file is
// parsed, before its strings are read again). An empty function removes it.
void set_between_passes_hook(std::function<void()> hook);

}  // namespace orrelin
