#include "core/crelt/wraps.hpp"

#include <openssl/crypto.h>

#include "core/openssl.hpp"
#include "core/pqc/oqs.hpp"

namespace orrelin::crelt {
namespace {

constexpr std::size_t kNonceBytes = 12;

bool same_key(ByteView a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Wraps wrap_file_key(ByteView raw_key, const RecipientPublicKeys& recipient) {
    Wraps w;
    ossl::X25519Keypair ephemeral = ossl::x25519_generate();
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
    const Bytes classical_wrapped_key = decoded_member(doc, "classical_wrapped_key");
    const Bytes pqc_wrapped_key = decoded_member(doc, "pqc_wrapped_key");
    const Bytes pqc_ciphertext = decoded_member(doc, "pqc_ciphertext");
    const Bytes ephemeral_public_key = decoded_member(doc, "ephemeral_public_key");
    const Bytes nonce_classical = decoded_member(doc, "nonce_classical");
    const Bytes nonce_pqc = decoded_member(doc, "nonce_pqc");

    SecretBytes classical_secret = ossl::x25519_shared_secret(private_keys.private_key, ephemeral_public_key);
    SecretBytes classical_key = ossl::aes256gcm_open(
        classical_secret, nonce_classical, classical_wrapped_key,
        "the classical wrap of the file key does not open: this file was not encrypted for this private key, "
        "or it was damaged");

    pqc::KeyEncapsulation kem("ML-KEM-768", private_keys.pqc_private_key);
    SecretBytes pqc_secret = kem.decap_secret(pqc_ciphertext);
    SecretBytes pqc_key = ossl::aes256gcm_open(pqc_secret, nonce_pqc, pqc_wrapped_key,
                                               "the post-quantum wrap of the file key does not open: this "
                                               "file was not encrypted for this private key, "
                                               "or it was damaged");

    if (!same_key(classical_key, pqc_key))
        fail(ErrorKind::InvalidValue, "Security Error: Key mismatch between classical and PQC!");
    return classical_key;
}

}  // namespace orrelin::crelt
