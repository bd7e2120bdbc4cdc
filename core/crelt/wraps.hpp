// The file key's two wraps: AES-256-GCM under an X25519 shared secret and under an ML-KEM-768
// shared secret, each with its own nonce and no associated data.
#pragma once

#include "core/base/types.hpp"
#include "core/crelt/members.hpp"

namespace orrelin::crelt {

// Wraps the file key's raw bytes for the recipient (a fresh ephemeral key, fresh nonces).
// InvalidValue for an X25519 key that is not 32 bytes or refused; PqcFailure for a malformed
// ML-KEM-768 key.
Wraps wrap_file_key(ByteView raw_key, const RecipientPublicKeys& recipient);

// Decodes the six members in the reader's order (MissingField, WrongType, Base64Error), opens both
// wraps (InvalidValue for keys of the wrong size, AuthenticationFailed, PqcFailure) and answers the
// classical file key once both agree (else InvalidValue "Security Error: Key mismatch between
// classical and PQC!").
SecretBytes unwrap_file_key(const json_file::Document& doc, const HybridKeypair& private_keys);

}  // namespace orrelin::crelt
