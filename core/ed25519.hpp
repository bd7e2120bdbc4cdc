// Ed25519 (RFC 8032, pure) signing whose first hash pass runs while the message is produced.
//
// OpenSSL signs Ed25519 only over a complete buffer. StreamingSigner absorbs the message piece by
// piece into r = SHA-512(prefix || M), and only the second pass, k = SHA-512(R || A || M), needs
// the whole message. The signatures are those of any other Ed25519 signer, byte for byte.
//
// The curve and scalar arithmetic is our own and constant time (no branch or memory address
// depends on a secret); SHA-512 comes from OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/openssl.hpp"
#include "core/types.hpp"

namespace orrelin::ed25519 {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

using Signature = std::array<std::uint8_t, kSignatureBytes>;
using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;

namespace detail {

// A fixed-size secret, wiped (OPENSSL_cleanse) when it goes out of scope, thrown past included.
template <std::size_t N>
struct SecretArray {
    std::array<std::uint8_t, N> bytes{};

    SecretArray() = default;
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    ~SecretArray() { secure_wipe(bytes.data(), N); }

    std::uint8_t* data() noexcept { return bytes.data(); }
    const std::uint8_t* data() const noexcept { return bytes.data(); }
};

}  // namespace detail

class StreamingSigner {
public:
    // InvalidValue "Ed25519 private key must be 32 bytes" for a seed of any other size.
    explicit StreamingSigner(ByteView private_key);
    StreamingSigner(const StreamingSigner&) = delete;
    StreamingSigner& operator=(const StreamingSigner&) = delete;

    const PublicKey& public_key() const noexcept { return public_key_; }

    // Absorbs the next piece of the message (empty pieces are fine).
    void update(ByteView piece);

    // R || S for the message. `whole_message` must be exactly the concatenation of the pieces
    // given to update: the nonce r comes from the pieces and k from `whole_message`, and two
    // signatures sharing an r with different k reveal the private key. A length that differs
    // from the pieces' total is refused (InvalidValue); equal contents are the caller's duty.
    // Call once: a second call, or an update after it, is InvalidValue.
    Signature finish(ByteView whole_message);
    // The same, with the whole message given as the pieces that, joined, make it up (the pieces
    // here need not be cut where the pieces given to update were).
    Signature finish(std::span<const ByteView> whole_message);

private:
    // The secrets wipe themselves, also when the constructor throws after filling them.
    detail::SecretArray<32> scalar_;  // s, the clamped first half of SHA-512(seed)
    detail::SecretArray<32> prefix_;  // the second half of SHA-512(seed)
    PublicKey public_key_{};          // A = s·B, encoded
    ossl::MdCtxPtr nonce_hash_;       // SHA-512(prefix || pieces so far); freeing it wipes its state
    std::uint64_t absorbed_ = 0;
    bool finished_ = false;
};

// The arithmetic underneath, exposed so that the constant-time check can run it on poisoned
// secrets without OpenSSL in the way. Scalars are 32 bytes, little-endian.
namespace detail {

// Encodes scalar·B (B the base point); every 256 bits of the scalar are used.
void scalar_base_mult_encode(const std::uint8_t scalar[32], std::uint8_t out[32]);
// A 512-bit little-endian integer mod L (L the order of B).
void reduce512(const std::uint8_t in[64], std::uint8_t out[32]);
// (r + k·s) mod L, for any 256-bit k, s and r.
void mul_add(const std::uint8_t k[32], const std::uint8_t s[32], const std::uint8_t r[32],
             std::uint8_t out[32]);

}  // namespace detail

}  // namespace orrelin::ed25519
