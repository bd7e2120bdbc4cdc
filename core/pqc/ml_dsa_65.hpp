// ML-DSA-65 (FIPS 204) with the byte encodings liboqs uses: pk 1952, sk 4032, signature 3309.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/pqc/keccak.hpp"

namespace orrelin::pqc::mldsa65 {

inline constexpr std::size_t kPublicKeyBytes = 1952;
inline constexpr std::size_t kSecretKeyBytes = 4032;
inline constexpr std::size_t kSignatureBytes = 3309;
inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kRandomBytes = 32;
inline constexpr std::size_t kMuBytes = 64;
inline constexpr std::size_t kTrBytes = 64;
inline constexpr std::size_t kMaxContextBytes = 255;

// Algorithm 6 (ML-DSA.KeyGen_internal) from the seed xi.
void keygen_internal(std::span<const std::uint8_t, kSeedBytes> xi,
                     std::span<std::uint8_t, kPublicKeyBytes> pk,
                     std::span<std::uint8_t, kSecretKeyBytes> sk) noexcept;

// Algorithm 2 (ML-DSA.Sign) with the given context (at most 255 bytes) and randomness rnd
// (32 zero bytes for the deterministic variant). Returns false, writing nothing useful,
// when the context is too long or the secret key is malformed (an s1/s2 coefficient out of range).
bool sign(std::span<const std::uint8_t, kSecretKeyBytes> sk, std::span<const std::uint8_t> message,
          std::span<const std::uint8_t> context, std::span<const std::uint8_t, kRandomBytes> rnd,
          std::span<std::uint8_t, kSignatureBytes> signature) noexcept;

// Algorithm 3 (ML-DSA.Verify). False for any signature that does not hold, a malformed
// signature, or a context longer than 255 bytes.
bool verify(std::span<const std::uint8_t, kPublicKeyBytes> pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> context, std::span<const std::uint8_t> signature) noexcept;

// The message representative mu = H(tr || 0 || len(ctx) || ctx || M, 64) that Sign and Verify
// compute. False when the context is longer than 255 bytes.
bool message_representative(std::span<const std::uint8_t, kTrBytes> tr, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> context,
                            std::span<std::uint8_t, kMuBytes> mu) noexcept;

// mu over a message that arrives in pieces: finish() gives message_representative of the pieces
// joined. The context must be at most 255 bytes. finish() is false, with nothing useful in mu,
// only if the hash implementation failed.
class MuHasher {
public:
    MuHasher(std::span<const std::uint8_t, kTrBytes> tr, std::span<const std::uint8_t> context) noexcept;
    ~MuHasher();
    MuHasher(const MuHasher&) = delete;
    MuHasher& operator=(const MuHasher&) = delete;

    void update(std::span<const std::uint8_t> piece) noexcept;
    bool finish(std::span<std::uint8_t, kMuBytes> mu) noexcept;

private:
    void* evp_ = nullptr;  // an OpenSSL digest context while OpenSSL is the faster hash
    bool failed_ = false;
    Shake256 ours_;  // our own sponge otherwise
};

// tr = H(pk, 64), the hash of the public key that Verify puts in front of the message.
void public_key_hash(std::span<const std::uint8_t, kPublicKeyBytes> pk,
                     std::span<std::uint8_t, kTrBytes> tr) noexcept;

// Algorithm 7 (ML-DSA.Sign_internal) from a precomputed mu ("external mu"). False when the
// secret key is malformed.
bool sign_internal(std::span<const std::uint8_t, kSecretKeyBytes> sk,
                   std::span<const std::uint8_t, kMuBytes> mu,
                   std::span<const std::uint8_t, kRandomBytes> rnd,
                   std::span<std::uint8_t, kSignatureBytes> signature) noexcept;

// Algorithm 8 (ML-DSA.Verify_internal) from a precomputed mu.
bool verify_internal(std::span<const std::uint8_t, kPublicKeyBytes> pk,
                     std::span<const std::uint8_t, kMuBytes> mu,
                     std::span<const std::uint8_t> signature) noexcept;

}  // namespace orrelin::pqc::mldsa65
