// Ed25519 (RFC 8032, pure) signing and verification with the message taken in pieces.
//
// OpenSSL signs and verifies Ed25519 only over a complete buffer. Here SHA-512 comes from OpenSSL,
// fed piece by piece, and the group and scalar arithmetic from libsodium; nothing of the curve is
// our own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/base/types.hpp"
#include "core/crypto/openssl.hpp"

namespace orrelin::ed25519 {

inline constexpr std::size_t kSeedBytes = 32, kPublicKeyBytes = 32, kSignatureBytes = 64;
using Signature = std::array<std::uint8_t, kSignatureBytes>;
using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;

// Test seam, on by default: off leaves the 32 fresh random bytes Z out of the nonce hash, giving
// RFC 8032's deterministic nonce (then signatures equal OpenSSL's byte for byte).
void set_hedged_nonces(bool on) noexcept;

// RFC 8032 Ed25519 (pure) over a message given twice, in pieces: the first pass feeds
// r = SHA-512(prefix || Z || M) (Z = 32 fresh random bytes from OpenSSL's RAND_bytes), the second
// k = SHA-512(R || A || M). Both passes also compute CRC32C and length of M; finish() refuses
// (ErrorKind::OSError) when they differ, so a fault or race can never give a signature from two
// different messages: one r with two different k reveals the private key.
class TwoPassSigner {
public:
    // InvalidValue "Ed25519 private key must be 32 bytes" for a seed of any other size.
    explicit TwoPassSigner(ByteView private_key);
    TwoPassSigner(const TwoPassSigner&) = delete;
    TwoPassSigner& operator=(const TwoPassSigner&) = delete;

    const PublicKey& public_key() const noexcept { return public_key_; }
    void update(ByteView piece);         // first pass
    void begin_second_pass();            // computes R from r; call once, after the first pass
    void update_second(ByteView piece);  // second pass: the same bytes again, cut anywhere
    Signature finish();                  // R || S; call once. Out-of-order calls: std::logic_error.

private:
    enum class Stage { First, Second, Done };

    // Each pass's length and CRC32C of M.
    struct Tally {
        std::uint64_t length = 0;
        std::uint32_t crc = 0;
        void add(ByteView piece) noexcept;
        bool operator==(const Tally&) const = default;
    };

    void expect(Stage stage, const char* call) const;
    // A piece of either pass, in its stage.
    void take(Stage stage, const char* call, Tally& tally, ByteView piece);

    SecretBytes scalar_;                      // s mod L, s the clamped first half of SHA-512(seed)
    SecretBytes prefix_;                      // the second half of SHA-512(seed)
    SecretBytes nonce_;                       // r mod L, from begin_second_pass on
    PublicKey public_key_{};                  // A = s·B, encoded
    std::array<std::uint8_t, 32> r_point_{};  // R = r·B, encoded
    ossl::MdCtxPtr hash_;                     // the nonce hash, then k's; freeing it wipes its state
    Tally first_, second_;
    Stage stage_ = Stage::First;
};

// Verification in pieces that accepts and refuses exactly what OpenSSL 3's Ed25519 verification
// (EVP_DigestVerify with an Ed25519 key) does: S below L, A any encoding that decodes to a curve
// point (small or mixed order and y >= p included), and the cofactorless check that the encoding
// of [S]B - [k]A is R to the byte.
class Verifier {
public:
    // InvalidValue "Ed25519 public key must be 32 bytes" for a public key of any other size. A
    // signature of any length is taken; finish() is false unless it is 64 bytes and valid.
    Verifier(ByteView public_key, ByteView signature);
    void update(ByteView piece);
    bool finish();  // call once

private:
    PublicKey public_key_{};
    Signature signature_{};
    bool signature_sized_ = false;
    ossl::MdCtxPtr hash_;  // k = SHA-512(R || A || M)
};

}  // namespace orrelin::ed25519
