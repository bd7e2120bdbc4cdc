// Hybrid file encryption (X25519 + ML-KEM-768 wraps, Ed25519 + ML-DSA-65 signatures) and decryption.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/json.hpp"
#include "core/stream/progress.hpp"
#include "core/types.hpp"

namespace orrelin {

// Reports how far a long operation has come: `done` of `total` units (bytes of the file being
// read), `done` never decreasing and reaching `total` at the end. It may be called from any of the
// engine's threads, one call at a time, and must return quickly without throwing. Its answer false
// stops the operation at its next piece: the call then throws Stopped, having published nothing
// and removed what it made (an existing file at the output path is left as it was).
using Progress = stream::ProgressCallback;

// Writes the crelt file and returns the envelope as written (thirteen members). The data's text
// is not held in memory: `encrypted_data` is a json::FileString, where that text lies in the file.
json::Value hybrid_encrypt_file(const std::filesystem::path& input_file,
                                const std::filesystem::path& output_file,
                                const RecipientPublicKeys& recipient_public_keys,
                                ByteView sender_ed25519_signing_private_key,
                                ByteView sender_ml_dsa_65_signing_private_key, const Progress& progress = {});

// Verifies, prints "Signature verified successfully." on standard output, unwraps, decrypts and
// writes the plaintext. Where the output's temporary file has a name (files::Output), no plaintext
// enters it before the signatures and the token hold: a first pass checks, a second decrypts.
void hybrid_decrypt_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file,
                         const HybridKeypair& private_keys, ByteView sender_ed25519_signing_public_key,
                         ByteView sender_ml_dsa_65_signing_public_key, const Progress& progress = {});

// Test seam: `hook` runs in each operation between its two passes over the data (encryption:
// before the data written is read back for Ed25519's second pass; decryption: after the file is
// parsed, before its strings are read again). An empty function removes it.
void set_between_passes_hook(std::function<void()> hook);

}  // namespace orrelin
