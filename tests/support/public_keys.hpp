// Public keys computed from raw private keys by libsodium, a second implementation beside the
// core's OpenSSL: for tests that check a key pair or a vector's public half.
#pragma once

#include <sodium.h>

#include <stdexcept>

#include "core/base/types.hpp"

namespace orrelin::test_support {

inline Bytes x25519_public_from_private(ByteView private_key) {
    if (sodium_init() < 0 || private_key.size() != crypto_scalarmult_SCALARBYTES)
        throw std::invalid_argument("X25519 private key must be 32 bytes");
    Bytes pk(crypto_scalarmult_BYTES);
    if (crypto_scalarmult_base(pk.data(), private_key.data()) != 0) throw std::runtime_error("X25519 base");
    return pk;
}

inline Bytes ed25519_public_from_private(ByteView seed) {
    if (sodium_init() < 0 || seed.size() != crypto_sign_SEEDBYTES)
        throw std::invalid_argument("Ed25519 private key must be 32 bytes");
    Bytes pk(crypto_sign_PUBLICKEYBYTES);
    SecretBytes sk(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    return pk;
}

}  // namespace orrelin::test_support
