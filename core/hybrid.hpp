// Hybrid file encryption (X25519 + ML-KEM-768 wraps, Ed25519 + ML-DSA-65 signatures) and decryption.
#pragma once

#include <filesystem>

#include "core/json.hpp"
#include "core/types.hpp"

namespace orrelin {

// Writes the crelt file and returns the envelope as written (thirteen members).
json::Value hybrid_encrypt_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file,
                                const RecipientPublicKeys& recipient_public_keys,
                                ByteView sender_ed25519_signing_private_key,
                                ByteView sender_ml_dsa_65_signing_private_key);

// Verifies, prints "Signature verified successfully." on standard output, unwraps, decrypts and
// writes the plaintext.
void hybrid_decrypt_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file,
                         const HybridKeypair& private_keys, ByteView sender_ed25519_signing_public_key,
                         ByteView sender_ml_dsa_65_signing_public_key);

}  // namespace orrelin
