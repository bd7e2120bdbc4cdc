/*
 * Seals one file key twice, under two independently agreed secrets, and opens both seals again to
 * recover it. wrap_file_key fills the Wraps that the envelope writer encodes; unwrap_file_key
 * reads the same six members back, needs both private keys, and returns a key only if both wraps
 * open to the same bytes.
 */
#include "core/crelt/wraps.hpp"

#include <openssl/crypto.h>

#include "core/crypto/openssl.hpp"
#include "core/pqc/ml_kem_768.hpp"
#include "core/pqc/oqs.hpp"

namespace orrelin::crelt {
namespace {

constexpr std::size_t kNonceBytes = 12;
// No wrap member is this long when right, and any longer one fails alike whatever is past here,
// so no more of it is held.
constexpr std::size_t kWrapBytesKept = 4096;
static_assert(kWrapBytesKept > pqc::mlkem768::kCiphertextBytes);

bool same_key(ByteView a, ByteView b) {
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides; it
    // takes the same time wherever the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Wraps wrap_file_key(ByteView raw_key, const RecipientPublicKeys& recipient) {
    Wraps w;
    ossl::X25519Keypair ephemeral = ossl::x25519_generate();
    // The recipient reaches the same secret from its own private key and the ephemeral public key,
    // which is why that public key travels in the envelope.
    SecretBytes classical_secret =
        ossl::x25519_shared_secret(ephemeral.private_key, recipient.classical_public_key);
    w.nonce_classical = ossl::random_bytes(kNonceBytes);
    w.classical_wrapped_key = ossl::aes256gcm_seal(classical_secret, w.nonce_classical, raw_key);

    pqc::KeyEncapsulation kem("ML-KEM-768");
    pqc::KeyEncapsulation::Encapsulation enc = kem.encap_secret(recipient.pqc_public_key);
    w.pqc_ciphertext = std::move(enc.ciphertext);
    w.nonce_pqc = ossl::random_bytes(kNonceBytes);
    w.pqc_wrapped_key = ossl::aes256gcm_seal(enc.shared_secret, w.nonce_pqc, raw_key);
    w.ephemeral_public_key = std::move(ephemeral.public_key);
    return w;
}

SecretBytes unwrap_file_key(const json_file::Document& doc, const HybridKeypair& private_keys) {
    // `size` is overwritten by each call and not read; only the ciphertext's whole length is
    // needed later.
    std::uint64_t size = 0, ciphertext_size = 0;
    const auto member = [&](std::string_view name, std::uint64_t& whole) {
        return decoded_member_start(doc, name, kWrapBytesKept, whole);
    };
    // All six members are decoded before any key is used, so a missing or malformed one is
    // reported ahead of a wrong private key.
    const Bytes classical_wrapped_key = member("classical_wrapped_key", size);
    const Bytes pqc_wrapped_key = member("pqc_wrapped_key", size);
    const Bytes pqc_ciphertext = member("pqc_ciphertext", ciphertext_size);
    const Bytes ephemeral_public_key = member("ephemeral_public_key", size);
    const Bytes nonce_classical = member("nonce_classical", size);
    const Bytes nonce_pqc = member("nonce_pqc", size);

    SecretBytes classical_secret = ossl::x25519_shared_secret(private_keys.private_key, ephemeral_public_key);
    SecretBytes classical_key = ossl::aes256gcm_open(
        classical_secret, nonce_classical, classical_wrapped_key,
        "the classical wrap of the file key does not open: this file was not encrypted for this private key, "
        "or it was damaged");

    pqc::KeyEncapsulation kem("ML-KEM-768", private_keys.pqc_private_key);
    // A ciphertext cut where it was held is still reported at its whole length.
    if (ciphertext_size != pqc_ciphertext.size())
        fail(ErrorKind::PqcFailure,
             pqc::length_message("ML-KEM-768 ciphertext", pqc::mlkem768::kCiphertextBytes, ciphertext_size));
    // ML-KEM answers an altered ciphertext of the right length with an unrelated secret, not an
    // error, so such damage shows only when the AES-GCM open below fails.
    SecretBytes pqc_secret = kem.decap_secret(pqc_ciphertext);
    SecretBytes pqc_key = ossl::aes256gcm_open(pqc_secret, nonce_pqc, pqc_wrapped_key,
                                               "the post-quantum wrap of the file key does not open: this "
                                               "file was not encrypted for this private key, "
                                               "or it was damaged");

    // Each tag vouches for its own wrap alone, so two wraps can both open and still hold different
    // keys.
    if (!same_key(classical_key, pqc_key))
        fail(ErrorKind::InvalidValue, "Security Error: Key mismatch between classical and PQC!",
             Reason::KeyMismatch);
    return classical_key;
}

}  // namespace orrelin::crelt
