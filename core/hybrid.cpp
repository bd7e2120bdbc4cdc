#include "core/hybrid.hpp"

#include <iostream>
#include <string>

#include <openssl/crypto.h>

#include "core/base64.hpp"
#include "core/envelope.hpp"
#include "core/fernet.hpp"
#include "core/files.hpp"
#include "core/keys.hpp"
#include "core/openssl.hpp"
#include "core/pqc/oqs.hpp"

namespace orrelin {
namespace {

constexpr std::size_t kNonceBytes = 12;

#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

json::Value b64(ByteView bytes) {
    return json::Value(base64::encode(bytes));
}

const json::Value& member(const json::Value& obj, std::string_view name) {
    const json::Value* v = obj.find(name);
    if (v == nullptr) fail(ErrorKind::MissingField, std::string(name));
    return *v;
}

const std::string& string_member(const json::Value& obj, std::string_view name) {
    const json::Value& v = member(obj, name);
    if (!v.is_string()) fail(ErrorKind::WrongType, std::string(name) + " must be a string");
    return v.as_string();
}

Bytes decode_member(const json::Value& obj, std::string_view name) {
    return base64::decode(string_member(obj, name));
}

void check_format_version(const json::Value& envelope) {
    if (!envelope.is_object()) fail(ErrorKind::WrongType, "a crelt file must hold a JSON object");
    const json::Value* fmt = envelope.find("format_version");
    if (fmt != nullptr && fmt->is_number() && json::number_equals(*fmt, 1)) return;
    const json::Value* tool = envelope.find("tool_version");
    // Shown as Python's str() shows them; an absent format_version reads "None".
    fail(ErrorKind::InvalidValue,
         "Unsupported crelt format_version: " + (fmt ? json::display(*fmt) : "None") +
             " (created by tool_version: " + (tool ? json::display(*tool) : "unknown") +
             "). Please upgrade Orrelin.");
}

bool same_key(ByteView a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void announce_verified() {
    std::cout << "Signature verified successfully.\n" << std::flush;
}

}  // namespace

json::Value hybrid_encrypt_file(const std::filesystem::path& input_file,
                                const std::filesystem::path& output_file,
                                const RecipientPublicKeys& recipient_public_keys,
                                ByteView sender_ed25519_signing_private_key,
                                ByteView sender_ml_dsa_65_signing_private_key) {
    Bytes data = files::read_all(input_file);

    SecretString file_key = fernet::generate_key();
    std::string token = fernet::encrypt(file_key, data);
    secure_wipe(data.data(), data.size());
    SecretBytes raw_key = fernet::decode_key(file_key);

    ossl::X25519Keypair ephemeral = ossl::x25519_generate();
    SecretBytes classical_secret =
        ossl::x25519_shared_secret(ephemeral.private_key, recipient_public_keys.classical_public_key);

    Bytes nonce_classical = ossl::random_bytes(kNonceBytes);
    Bytes classical_wrapped_key = ossl::aes256gcm_seal(classical_secret, nonce_classical, raw_key);

    pqc::KeyEncapsulation kem("ML-KEM-768");
    pqc::KeyEncapsulation::Encapsulation enc = kem.encap_secret(recipient_public_keys.pqc_public_key);

    Bytes nonce_pqc = ossl::random_bytes(kNonceBytes);
    Bytes pqc_wrapped_key = ossl::aes256gcm_seal(enc.shared_secret, nonce_pqc, raw_key);

    json::Object env;
    env.push_back({"format_version", json::Value::integer(1)});
    env.push_back({"tool_version", json::Value(_get_version())});
    env.push_back({"encrypted_data", b64(as_bytes(token))});
    env.push_back({"classical_wrapped_key", b64(classical_wrapped_key)});
    env.push_back({"pqc_wrapped_key", b64(pqc_wrapped_key)});
    env.push_back({"pqc_ciphertext", b64(enc.ciphertext)});
    env.push_back({"ephemeral_public_key", b64(ephemeral.public_key)});
    env.push_back({"nonce_classical", b64(nonce_classical)});
    env.push_back({"nonce_pqc", b64(nonce_pqc)});
    env.push_back({"algorithm", json::Value(std::string(kEnvelopeAlgorithm))});
    env.push_back({"signing_algorithm", json::Value(std::string(kSigningAlgorithm))});
    std::string().swap(token);

    json::Value envelope(std::move(env));
    std::string to_sign = _package_to_sign(envelope);
    SignaturePair sigs = sign_data_ed25519_ml_dsa65(as_bytes(to_sign), sender_ed25519_signing_private_key,
                                                    sender_ml_dsa_65_signing_private_key);
    std::string().swap(to_sign);

    json::Object& members = envelope.as_object();
    members.push_back({"ed25519_signature", b64(sigs.ed25519_signature)});
    members.push_back({"ml_dsa_65_signature", b64(sigs.ml_dsa_65_signature)});

    std::string text = json::write_indented(members, kLineEnd);
    files::write_atomic(output_file, as_bytes(text));
    return envelope;
}

void hybrid_decrypt_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file,
                         const HybridKeypair& private_keys, ByteView sender_ed25519_signing_public_key,
                         ByteView sender_ml_dsa_65_signing_public_key) {
    json::Value envelope = json::parse(files::read_text(input_file));
    check_format_version(envelope);

    SignaturePair sigs;
    sigs.ed25519_signature = decode_member(envelope, "ed25519_signature");
    sigs.ml_dsa_65_signature = decode_member(envelope, "ml_dsa_65_signature");

    {
        std::string signed_bytes = _package_to_sign(envelope);
        if (!verify_signature_ed25519_ml_dsa65(as_bytes(signed_bytes), sigs,
                                               sender_ed25519_signing_public_key,
                                               sender_ml_dsa_65_signing_public_key))
            fail(ErrorKind::InvalidValue, "Signature verification failed!");
    }
    announce_verified();

    Bytes token = decode_member(envelope, "encrypted_data");
    Bytes classical_wrapped_key = decode_member(envelope, "classical_wrapped_key");
    Bytes pqc_wrapped_key = decode_member(envelope, "pqc_wrapped_key");
    Bytes pqc_ciphertext = decode_member(envelope, "pqc_ciphertext");
    Bytes ephemeral_public_key = decode_member(envelope, "ephemeral_public_key");
    Bytes nonce_classical = decode_member(envelope, "nonce_classical");
    Bytes nonce_pqc = decode_member(envelope, "nonce_pqc");
    envelope = json::Value();

    SecretBytes classical_secret = ossl::x25519_shared_secret(private_keys.private_key, ephemeral_public_key);
    SecretBytes classical_key =
        ossl::aes256gcm_open(classical_secret, nonce_classical, classical_wrapped_key);

    pqc::KeyEncapsulation kem("ML-KEM-768", private_keys.pqc_private_key);
    SecretBytes pqc_secret = kem.decap_secret(pqc_ciphertext);
    SecretBytes pqc_key = ossl::aes256gcm_open(pqc_secret, nonce_pqc, pqc_wrapped_key);

    if (!same_key(classical_key, pqc_key))
        fail(ErrorKind::InvalidValue, "Security Error: Key mismatch between classical and PQC!");

    SecretString file_key = fernet::encode_key(classical_key);
    SecretBytes plaintext = fernet::decrypt(file_key, as_text(token));
    files::write_atomic(output_file, plaintext);
}

}  // namespace orrelin
