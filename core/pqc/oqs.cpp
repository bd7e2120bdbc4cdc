// The liboqs-shaped objects over our ML-KEM-768 and ML-DSA-65. Randomness comes from OpenSSL;
// the primitives below are deterministic and never see an unchecked key.
#include "core/pqc/oqs.hpp"

#include <openssl/rand.h>

#include <array>
#include <string>

#include "core/pqc/ml_dsa_65.hpp"
#include "core/pqc/ml_kem_768.hpp"

namespace orrelin::pqc {

std::string length_message(std::string_view what, std::size_t expected, std::uint64_t got) {
    return std::string(what) + " must be " + std::to_string(expected) + " bytes, got " + std::to_string(got);
}

namespace {

// The constructors compare the given name with these exactly, so "ml-kem-768" in lower case is
// refused as unknown.
constexpr std::string_view kKemName = "ML-KEM-768";
constexpr std::string_view kSigName = "ML-DSA-65";

// Fresh secret randomness in a wiping buffer.
SecretBytes random_secret(std::size_t n) {
    SecretBytes out(n);
    // RAND_bytes takes an int length and reports success only as 1, so any other result throws
    // before the buffer can be used as a key or seed. The ML-KEM callers ask for 64 and 32 bytes,
    // far inside int's range.
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        fail(ErrorKind::PqcFailure, "the random number generator failed");
    }
    return out;
}

// A secret key given at construction: none (empty) or exactly the right length.
SecretBytes take_secret_key(ByteView secret_key, std::size_t expected, std::string_view algorithm) {
    // Empty is accepted and leaves the object without a key, which is enough for encapsulating or
    // verifying. Only the length is tested here: a 10-byte ML-KEM key fails with "ML-KEM-768
    // secret key must be 2400 bytes, got 10", while a key of the right length with bad contents is
    // found when it is used.
    if (!secret_key.empty() && secret_key.size() != expected) {
        fail(ErrorKind::PqcFailure,
             length_message(std::string(algorithm) + " secret key", expected, secret_key.size()));
    }
    return SecretBytes(secret_key.begin(), secret_key.end());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// KeyEncapsulation

KeyEncapsulation::KeyEncapsulation(std::string_view method_name, ByteView secret_key) {
    if (method_name != kKemName) {
        fail(ErrorKind::PqcFailure, "unknown KEM algorithm: " + std::string(method_name));
    }
    name_ = std::string(method_name);
    secret_key_ = take_secret_key(secret_key, mlkem768::kSecretKeyBytes, kKemName);
}

std::size_t KeyEncapsulation::length_public_key() const noexcept {
    return mlkem768::kPublicKeyBytes;
}
std::size_t KeyEncapsulation::length_secret_key() const noexcept {
    return mlkem768::kSecretKeyBytes;
}
std::size_t KeyEncapsulation::length_ciphertext() const noexcept {
    return mlkem768::kCiphertextBytes;
}
std::size_t KeyEncapsulation::length_shared_secret() const noexcept {
    return mlkem768::kSharedSecretBytes;
}

Bytes KeyEncapsulation::generate_keypair() {
    // One draw of 64 bytes serves both seeds: first<32>() is d and last<32>() is z. They cover the
    // buffer without overlapping only because it is exactly twice kSeedBytes long.
    const SecretBytes seeds = random_secret(2 * mlkem768::kSeedBytes);  // d || z
    const std::span<const std::uint8_t> all(seeds);
    Bytes ek(mlkem768::kPublicKeyBytes);
    SecretBytes dk(mlkem768::kSecretKeyBytes);
    mlkem768::keygen_internal(all.first<mlkem768::kSeedBytes>(), all.last<mlkem768::kSeedBytes>(),
                              std::span<std::uint8_t, mlkem768::kPublicKeyBytes>(ek),
                              std::span<std::uint8_t, mlkem768::kSecretKeyBytes>(dk));
    // The key is replaced only after generation is done, so a throw from the random generator or
    // an allocation leaves the earlier key in place. On success the earlier key is gone, including
    // one given at construction.
    secret_key_ = std::move(dk);
    return ek;
}

// Returns a copy, which is empty when no key was given or generated.
SecretBytes KeyEncapsulation::export_secret_key() const {
    return secret_key_;
}

KeyEncapsulation::Encapsulation KeyEncapsulation::encap_secret(ByteView public_key) const {
    // The length must be settled before first<1184>(), which is undefined on a shorter span.
    if (public_key.size() != mlkem768::kPublicKeyBytes) {
        fail(ErrorKind::PqcFailure,
             length_message("ML-KEM-768 public key", mlkem768::kPublicKeyBytes, public_key.size()));
    }
    const auto ek = public_key.first<mlkem768::kPublicKeyBytes>();
    // encaps_internal leaves this check to its caller. Coefficients are packed in 12 bits, which
    // can hold up to 4095, while q is 3329, so a key of the right length can still carry values
    // from 3329 to 4095 and is refused here.
    if (!mlkem768::check_encapsulation_key(ek)) {
        fail(ErrorKind::PqcFailure, "ML-KEM-768 public key is malformed (a coefficient is not below q)");
    }
    // m is drawn anew on each call, so encapsulating twice to one public key gives unrelated
    // ciphertexts and shared secrets.
    const SecretBytes m = random_secret(mlkem768::kSeedBytes);
    Encapsulation out{Bytes(mlkem768::kCiphertextBytes), SecretBytes(mlkem768::kSharedSecretBytes)};
    mlkem768::encaps_internal(ek, std::span<const std::uint8_t, mlkem768::kSeedBytes>(m),
                              std::span<std::uint8_t, mlkem768::kCiphertextBytes>(out.ciphertext),
                              std::span<std::uint8_t, mlkem768::kSharedSecretBytes>(out.shared_secret));
    return out;
}

SecretBytes KeyEncapsulation::decap_secret(ByteView ciphertext) const {
    if (secret_key_.empty()) {
        fail(ErrorKind::PqcFailure, "ML-KEM-768 decapsulation needs a secret key");
    }
    if (ciphertext.size() != mlkem768::kCiphertextBytes) {
        fail(ErrorKind::PqcFailure,
             length_message("ML-KEM-768 ciphertext", mlkem768::kCiphertextBytes, ciphertext.size()));
    }
    // The fixed-size span needs exactly 2400 bytes. The constructor and generate_keypair store
    // either nothing or that many, so the emptiness test above is sufficient.
    const std::span<const std::uint8_t, mlkem768::kSecretKeyBytes> dk(secret_key_);
    // The constructor looked only at the length, so this is where an imported key's contents are
    // first checked, and decaps_internal relies on it.
    if (!mlkem768::check_decapsulation_key(dk)) {
        fail(ErrorKind::PqcFailure,
             "ML-KEM-768 secret key is malformed (its hash of the public key differs)");
    }
    SecretBytes shared_secret(mlkem768::kSharedSecretBytes);
    // A tampered ciphertext of the right length raises no error: implicit rejection yields a
    // different shared secret, and the caller notices only when the two sides' keys disagree.
    mlkem768::decaps_internal(dk, ciphertext.first<mlkem768::kCiphertextBytes>(),
                              std::span<std::uint8_t, mlkem768::kSharedSecretBytes>(shared_secret));
    return shared_secret;
}

// ---------------------------------------------------------------------------------------------
// Signature

Signature::Signature(std::string_view method_name, ByteView secret_key) {
    if (method_name != kSigName) {
        fail(ErrorKind::PqcFailure, "unknown signature algorithm: " + std::string(method_name));
    }
    name_ = std::string(method_name);
    secret_key_ = take_secret_key(secret_key, mldsa65::kSecretKeyBytes, kSigName);
}

std::size_t Signature::length_public_key() const noexcept {
    return mldsa65::kPublicKeyBytes;
}
std::size_t Signature::length_secret_key() const noexcept {
    return mldsa65::kSecretKeyBytes;
}
std::size_t Signature::length_signature() const noexcept {
    return mldsa65::kSignatureBytes;
}

Bytes Signature::generate_keypair() {
    const SecretBytes xi = random_secret(mldsa65::kSeedBytes);
    Bytes pk(mldsa65::kPublicKeyBytes);
    SecretBytes sk(mldsa65::kSecretKeyBytes);
    mldsa65::keygen_internal(std::span<const std::uint8_t, mldsa65::kSeedBytes>(xi),
                             std::span<std::uint8_t, mldsa65::kPublicKeyBytes>(pk),
                             std::span<std::uint8_t, mldsa65::kSecretKeyBytes>(sk));
    secret_key_ = std::move(sk);
    return pk;
}

SecretBytes Signature::export_secret_key() const {
    return secret_key_;
}

// Runs through a one-piece stream, so the key check, the hashing and the errors are those of
// sign_stream() and Stream::sign().
Bytes Signature::sign(ByteView message) const {
    Stream stream = sign_stream();
    stream.update(message);
    return stream.sign();
}

bool Signature::verify(ByteView message, ByteView signature, ByteView public_key) const noexcept {
    if (public_key.size() != mldsa65::kPublicKeyBytes || signature.size() != mldsa65::kSignatureBytes) {
        return false;
    }
    // The empty context here has to match the one Stream gives its hasher, or signatures from
    // sign() would not verify.
    return mldsa65::verify(public_key.first<mldsa65::kPublicKeyBytes>(), message, {}, signature);
}

// tr must hold at least kTrBytes, as both callers ensure. The hasher starts from tr and the empty
// context, and update() then adds the message. A signing stream has an empty public_key_, a
// verifying one an empty secret_key_.
Signature::Stream::Stream(ByteView tr, SecretBytes secret_key, Bytes public_key)
    : secret_key_(std::move(secret_key)),
      public_key_(std::move(public_key)),
      hasher_(std::make_unique<mldsa65::MuHasher>(tr.first<mldsa65::kTrBytes>(), ByteView{})) {}

Signature::Stream Signature::sign_stream() const {
    // This must precede the subspan below, whose offset of 64 (32 bytes of rho, 32 of K) lies
    // outside an empty key. The stream gets its own copy of the key, so it may outlive this object
    // or a new generate_keypair().
    if (secret_key_.empty()) {
        fail(ErrorKind::PqcFailure, "ML-DSA-65 signing needs a secret key");
    }
    // tr = H(pk) is stored in the secret key, after rho and K.
    return Stream(ByteView(secret_key_).subspan(64, mldsa65::kTrBytes), secret_key_, {});
}

Signature::Stream Signature::verify_stream(ByteView public_key) const {
    // For a key of the wrong length tr stays zero and the stream still takes pieces. The zeros
    // decide nothing, because Stream::verify refuses by the size of the copied key.
    std::array<std::uint8_t, mldsa65::kTrBytes> tr{};
    if (public_key.size() == mldsa65::kPublicKeyBytes)
        mldsa65::public_key_hash(public_key.first<mldsa65::kPublicKeyBytes>(), tr);
    return Stream(tr, {}, Bytes(public_key.begin(), public_key.end()));
}

Bytes Signature::Stream::sign() {
    std::array<std::uint8_t, mldsa65::kMuBytes> mu{};
    if (!hasher_->finish(mu)) fail(ErrorKind::PqcFailure, "ML-DSA-65 signing failed: hashing failed");
    // Fresh randomness goes into each signature, so signing the same message twice gives different
    // bytes, both valid.
    const SecretBytes rnd = random_secret(mldsa65::kRandomBytes);
    Bytes signature(mldsa65::kSignatureBytes);
    // The fixed-size span over secret_key_ is valid only on a stream from sign_stream(), since
    // verify_stream() leaves that key empty.
    const bool ok =
        mldsa65::sign_internal(std::span<const std::uint8_t, mldsa65::kSecretKeyBytes>(secret_key_), mu,
                               std::span<const std::uint8_t, mldsa65::kRandomBytes>(rnd),
                               std::span<std::uint8_t, mldsa65::kSignatureBytes>(signature));
    if (!ok) {
        // Whatever the failed call wrote is wiped before the throw, because unwinding frees the
        // buffer.
        secure_wipe(signature.data(), signature.size());
        fail(ErrorKind::PqcFailure, "ML-DSA-65 signing failed: the secret key is malformed");
    }
    return signature;
}

bool Signature::Stream::verify(ByteView signature) noexcept {
    std::array<std::uint8_t, mldsa65::kMuBytes> mu{};
    if (!hasher_->finish(mu)) return false;
    // Catches the wrong-length key that verify_stream() let through, before first<>() would read
    // past its end.
    if (public_key_.size() != mldsa65::kPublicKeyBytes || signature.size() != mldsa65::kSignatureBytes)
        return false;
    return mldsa65::verify_internal(ByteView(public_key_).first<mldsa65::kPublicKeyBytes>(), mu, signature);
}

}  // namespace orrelin::pqc
