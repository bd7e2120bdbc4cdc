// The classical primitives, through OpenSSL 3.
#pragma once

#include <string_view>

#include "core/types.hpp"

namespace orrelin::ossl {

void random_bytes(std::uint8_t* out, std::size_t n);
Bytes random_bytes(std::size_t n);

struct X25519Keypair {
    SecretBytes private_key;  // raw 32
    Bytes public_key;         // raw 32
};
X25519Keypair x25519_generate();
// InvalidValue for keys that are not 32 bytes or a refused agreement.
SecretBytes x25519_shared_secret(ByteView private_key, ByteView peer_public_key);

struct Ed25519Keypair {
    SecretBytes private_key;  // raw 32
    Bytes public_key;         // raw 32
};
Ed25519Keypair ed25519_generate();
// InvalidValue for a private key that is not 32 bytes.
Bytes ed25519_sign(ByteView private_key, ByteView message);
// Checks the key's size: InvalidValue when it is not 32 bytes.
void ed25519_check_public_key(ByteView public_key);
// False for any signature that does not verify (a wrong length included).
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// AES-256-GCM, 12-byte nonce, no associated data, tag appended.
Bytes aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext);
// AuthenticationFailed when the tag does not verify.
SecretBytes aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed);

SecretBytes pbkdf2_sha256(std::string_view password, ByteView salt, unsigned iterations, std::size_t length);

}  // namespace orrelin::ossl
