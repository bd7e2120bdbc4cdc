#include "core/crypto/ed25519.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "core/base/crc32c.hpp"

namespace orrelin::ed25519 {

namespace {

constexpr std::size_t kSha512Bytes = 64;
constexpr std::size_t kScalarBytes = crypto_core_ed25519_SCALARBYTES;
constexpr std::size_t kPointBytes = crypto_core_ed25519_BYTES;
static_assert(kScalarBytes == 32 && kPointBytes == kPublicKeyBytes);
static_assert(kSignatureBytes == kPointBytes + kScalarBytes);
static_assert(crypto_core_ed25519_NONREDUCEDSCALARBYTES == kSha512Bytes);

// The neutral element, (0, 1), encoded.
constexpr std::array<std::uint8_t, kPointBytes> kIdentity{1};

std::atomic<bool> hedged{true};

void require_sodium() {
    // sodium_init() is safe to call from several threads, but once is enough.
    static const bool ready = sodium_init() >= 0;
    if (!ready) fail(ErrorKind::OSError, "libsodium could not be initialised");
}

void sha512_start(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1)
        ossl::fail_openssl(ErrorKind::OSError, "SHA-512 could not start");
}

void sha512_update(EVP_MD_CTX* ctx, ByteView data) {
    if (!data.empty() && EVP_DigestUpdate(ctx, data.data(), data.size()) != 1)
        ossl::fail_openssl(ErrorKind::OSError, "SHA-512 failed");
}

SecretBytes sha512_finish(EVP_MD_CTX* ctx) {
    SecretBytes digest(kSha512Bytes);
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1 || len != kSha512Bytes)
        ossl::fail_openssl(ErrorKind::OSError, "SHA-512 failed");
    return digest;
}

// The digest of what `ctx` took, reduced mod L.
SecretBytes sha512_reduced(EVP_MD_CTX* ctx) {
    const SecretBytes digest = sha512_finish(ctx);
    SecretBytes reduced(kScalarBytes);
    crypto_core_ed25519_scalar_reduce(reduced.data(), digest.data());
    return reduced;
}

ossl::MdCtxPtr new_hash() {
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) ossl::fail_openssl(ErrorKind::OSError, "SHA-512 could not start");
    sha512_start(ctx.get());
    return ctx;
}

// True for a 32-byte little-endian scalar below L.
bool is_reduced(const std::uint8_t* scalar) {
    std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
    std::copy_n(scalar, kScalarBytes, wide.begin());
    std::array<std::uint8_t, kScalarBytes> reduced;
    crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
    return std::equal(reduced.begin(), reduced.end(), scalar);
}

// [n]P, encoded, for any encoding P that decodes to a curve point; false when P does not decode.
// Variable time: only for public values.
bool scalar_mult_vartime(std::uint8_t out[kPointBytes], const std::uint8_t n[kScalarBytes],
                         const std::uint8_t p[kPointBytes]) {
    if (crypto_scalarmult_ed25519_noclamp(out, n, p) == 0) return true;
    // libsodium's multiplication refuses non-canonical encodings, points of small order or outside
    // the prime-order subgroup, and an identity result; its addition takes any point that decodes,
    // as OpenSSL's decoding does. So double and add.
    std::array<std::uint8_t, kPointBytes> acc = kIdentity;
    if (crypto_core_ed25519_add(acc.data(), p, kIdentity.data()) != 0) return false;
    acc = kIdentity;
    for (int bit = 8 * kScalarBytes - 1; bit >= 0; --bit) {
        if (crypto_core_ed25519_add(acc.data(), acc.data(), acc.data()) != 0) return false;
        if ((n[bit / 8] >> (bit % 8)) & 1) {
            if (crypto_core_ed25519_add(acc.data(), acc.data(), p) != 0) return false;
        }
    }
    std::copy(acc.begin(), acc.end(), out);
    return true;
}

}  // namespace

void set_hedged_nonces(bool on) noexcept {
    hedged.store(on);
}

// ---- TwoPassSigner ----------------------------------------------------------------------------

void TwoPassSigner::Tally::add(ByteView piece) noexcept {
    length += piece.size();
    crc = crc32c::extend(crc, piece);
}

TwoPassSigner::TwoPassSigner(ByteView private_key)
    : scalar_(kScalarBytes), prefix_(kSha512Bytes - kScalarBytes), nonce_(kScalarBytes) {
    if (private_key.size() != kSeedBytes)
        fail(ErrorKind::InvalidValue, "Ed25519 private key must be 32 bytes");
    require_sodium();

    // RFC 8032, 5.1.5: h = SHA-512(seed); s is h's first half clamped, the prefix its second half.
    hash_ = new_hash();
    sha512_update(hash_.get(), private_key);
    SecretBytes h = sha512_finish(hash_.get());
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    // Reduced mod L, s gives the same point and is a valid input to libsodium's scalar product.
    SecretBytes wide(crypto_core_ed25519_NONREDUCEDSCALARBYTES);
    std::copy_n(h.begin(), kScalarBytes, wide.begin());
    crypto_core_ed25519_scalar_reduce(scalar_.data(), wide.data());
    std::copy(h.begin() + kScalarBytes, h.end(), prefix_.begin());
    if (crypto_scalarmult_ed25519_base_noclamp(public_key_.data(), scalar_.data()) != 0)
        fail(ErrorKind::OSError, "Ed25519 public key could not be computed");

    // The nonce hash: prefix, then Z when hedged (RFC 8032 leaves the nonce deterministic).
    sha512_start(hash_.get());
    sha512_update(hash_.get(), prefix_);
    if (hedged.load()) {
        SecretBytes z = ossl::random_secret_bytes(32);
        sha512_update(hash_.get(), z);
    }
}

void TwoPassSigner::expect(Stage stage, const char* call) const {
    if (stage_ != stage)
        throw std::logic_error(std::string("Ed25519 TwoPassSigner: ") + call + " out of order");
}

void TwoPassSigner::take(Stage stage, const char* call, Tally& tally, ByteView piece) {
    expect(stage, call);
    tally.add(piece);
    sha512_update(hash_.get(), piece);
}

void TwoPassSigner::update(ByteView piece) {
    take(Stage::First, "update", first_, piece);
}

void TwoPassSigner::begin_second_pass() {
    expect(Stage::First, "begin_second_pass");
    nonce_ = sha512_reduced(hash_.get());
    if (crypto_scalarmult_ed25519_base_noclamp(r_point_.data(), nonce_.data()) != 0)
        fail(ErrorKind::OSError, "Ed25519 signing failed");
    sha512_start(hash_.get());
    sha512_update(hash_.get(), r_point_);
    sha512_update(hash_.get(), public_key_);
    stage_ = Stage::Second;
}

void TwoPassSigner::update_second(ByteView piece) {
    take(Stage::Second, "update_second", second_, piece);
}

Signature TwoPassSigner::finish() {
    expect(Stage::Second, "finish");
    stage_ = Stage::Done;
    if (!(first_ == second_)) {
        secure_wipe(nonce_.data(), nonce_.size());
        fail(ErrorKind::OSError,
             "the data read back for the Ed25519 signature differs from the data signed; nothing was signed");
    }
    const SecretBytes k = sha512_reduced(hash_.get());
    // S = (r + k·s) mod L.
    SecretBytes ks(kScalarBytes);
    crypto_core_ed25519_scalar_mul(ks.data(), k.data(), scalar_.data());
    Signature signature;
    std::copy(r_point_.begin(), r_point_.end(), signature.begin());
    crypto_core_ed25519_scalar_add(signature.data() + kPointBytes, nonce_.data(), ks.data());
    secure_wipe(nonce_.data(), nonce_.size());
    return signature;
}

// ---- Verifier ---------------------------------------------------------------------------------

Verifier::Verifier(ByteView public_key, ByteView signature) {
    ossl::ed25519_check_public_key(public_key);
    require_sodium();
    std::copy(public_key.begin(), public_key.end(), public_key_.begin());
    signature_sized_ = signature.size() == kSignatureBytes;
    if (signature_sized_) std::copy(signature.begin(), signature.end(), signature_.begin());
    hash_ = new_hash();
    sha512_update(hash_.get(), ByteView(signature_).first(kPointBytes));
    sha512_update(hash_.get(), public_key_);
}

void Verifier::update(ByteView piece) {
    if (signature_sized_) sha512_update(hash_.get(), piece);
}

bool Verifier::finish() {
    if (!signature_sized_) return false;
    const std::uint8_t* r = signature_.data();
    const std::uint8_t* s = signature_.data() + kPointBytes;
    if (!is_reduced(s)) return false;
    const SecretBytes k = sha512_reduced(hash_.get());

    // [S]B; libsodium refuses only S = 0, whose product is the identity.
    std::array<std::uint8_t, kPointBytes> sb;
    if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) sb = kIdentity;
    std::array<std::uint8_t, kPointBytes> ka, check;
    if (!scalar_mult_vartime(ka.data(), k.data(), public_key_.data())) return false;
    if (crypto_core_ed25519_sub(check.data(), sb.data(), ka.data()) != 0) return false;
    // Cofactorless, and R compared as bytes: a non-canonical R never matches.
    return std::equal(check.begin(), check.end(), r);
}

}  // namespace orrelin::ed25519
