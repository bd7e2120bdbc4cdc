/*
 * Wraps OpenSSL's EVP interface in functions that take byte views and return owned buffers, and
 * turns its failures into the program's own errors. The X25519 and Ed25519 calls import raw
 * 32-byte keys, use them for one operation and free them with the call. AES-GCM and AES-CBC share
 * one loop that cuts long input to fit OpenSSL's int lengths. The free functions keep nothing
 * between calls, while the HMAC and CBC classes hold a context that carries state from piece to
 * piece, so their input must come in message order.
 */
#include "core/crypto/openssl.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace orrelin::ossl {

namespace {

// OpenSSL's one-shot calls take int lengths; larger inputs go through in pieces of this size
// (a multiple of the AES block, so CBC can be fed without carrying partial blocks).
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// OpenSSL may refuse a null pointer even with a zero length.
const std::uint8_t* data_or_empty(ByteView v) noexcept {
    // Static, so the address is still valid after the return. The byte is never read, because the
    // length passed beside it is 0.
    static const std::uint8_t empty = 0;
    return v.empty() ? &empty : v.data();
}

// Needed before keys, nonces and IVs reach the EVP cipher init calls: those take bare pointers and
// read as many bytes as the cipher wants, so a short view would be read past its end.
void require_size(ByteView v, std::size_t n, const char* message) {
    if (v.size() != n) fail(ErrorKind::InvalidValue, message);
}

PkeyPtr generate(const char* algorithm) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    // EVP_PKEY calls can also return negative values, such as -2 for an unsupported operation, so
    // success is tested as above 0; a plain truth test would let -2 through.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0)
        fail_openssl(ErrorKind::OSError, "key generation failed");
    // Must start null: keygen then allocates the key itself, and PkeyPtr takes over ownership
    // below.
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) fail_openssl(ErrorKind::OSError, "key generation failed");
    return PkeyPtr(raw);
}

PkeyPtr import_private(const char* algorithm, ByteView key, const char* size_message) {
    require_size(key, 32, size_message);
    PkeyPtr pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, algorithm, nullptr, key.data(), key.size()));
    if (!pkey) fail_openssl(ErrorKind::InvalidValue, size_message);
    return pkey;
}

PkeyPtr import_public(const char* algorithm, ByteView key, const char* size_message) {
    require_size(key, 32, size_message);
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key_ex(nullptr, algorithm, nullptr, key.data(), key.size()));
    if (!pkey) fail_openssl(ErrorKind::InvalidValue, size_message);
    return pkey;
}

SecretBytes export_private(const EVP_PKEY* pkey) {
    SecretBytes out(32);
    // Goes in as the room in the buffer and comes back as the key's length, hence the second test.
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_private_key(pkey, out.data(), &len) <= 0 || len != 32)
        fail_openssl(ErrorKind::OSError, "raw private key export failed");
    return out;
}

Bytes export_public(const EVP_PKEY* pkey) {
    Bytes out(32);
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(pkey, out.data(), &len) <= 0 || len != 32)
        fail_openssl(ErrorKind::OSError, "raw public key export failed");
    return out;
}

constexpr const char* kX25519PrivateSize = "X25519 private key must be 32 bytes";
constexpr const char* kX25519PublicSize = "X25519 public key must be 32 bytes";
constexpr const char* kEd25519PrivateSize = "Ed25519 private key must be 32 bytes";
constexpr const char* kEd25519PublicSize = "Ed25519 public key must be 32 bytes";

// Starts a context for either direction. The caller must never use a nonce twice with one key:
// under GCM that exposes the XOR of the two plaintexts and makes forged tags possible.
CipherCtxPtr gcm_context(ByteView key, ByteView nonce, bool encrypt) {
    require_size(key, kAes256KeyBytes, "AES-256-GCM key must be 32 bytes");
    require_size(nonce, kGcmNonceBytes, "AES-GCM nonce must be 12 bytes");
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded, since the length decides how the nonce is read. The final -1 keeps the
    // direction set by the first call.
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceBytes), nullptr) !=
            1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) != 1)
        fail_openssl(ErrorKind::OSError, "AES-GCM initialisation failed");
    return ctx;
}

// Runs EVP_CipherUpdate over `in` in pieces; returns the bytes written to `out`.
std::size_t cipher_update(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out, const char* what) {
    // Counted apart from the input offset, because OpenSSL may write fewer or more bytes than a
    // piece holds when CBC encryption carries a partial block over.
    std::size_t written = 0;
    for (std::size_t off = 0; off < in.size();) {
        // An input of 2^30 + 100 bytes goes through as 2^30 and then 100. Both the piece and its
        // output, even with a carried block, fit in an int.
        const std::size_t piece = std::min(kMaxPiece, in.size() - off);
        int n = 0;
        if (EVP_CipherUpdate(ctx, out + written, &n, in.data() + off, static_cast<int>(piece)) != 1)
            fail_openssl(ErrorKind::OSError, what);
        written += static_cast<std::size_t>(n);
        off += piece;
    }
    return written;
}

}  // namespace

// The error queue belongs to the thread and outlives the failed call, so it is emptied first;
// fail() does not return, and stale entries could be taken for the result of a later OpenSSL call.
void fail_openssl(ErrorKind kind, const char* what) {
    ERR_clear_error();
    fail(kind, what);
}

// ---- Random bytes -----------------------------------------------------------------------------

void random_bytes(std::uint8_t* out, std::size_t n) {
    for (std::size_t off = 0; off < n;) {
        const std::size_t piece = std::min(kMaxPiece, n - off);
        // Only 1 means success; RAND_bytes can also return 0 or -1, and the buffer must not be
        // used then.
        if (RAND_bytes(out + off, static_cast<int>(piece)) != 1)
            fail_openssl(ErrorKind::OSError, "random number generator failed");
        off += piece;
    }
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    random_bytes(out.data(), n);
    return out;
}

SecretBytes random_secret_bytes(std::size_t n) {
    SecretBytes out(n);
    random_bytes(out.data(), n);
    return out;
}

// ---- X25519 -----------------------------------------------------------------------------------

X25519Keypair x25519_generate() {
    PkeyPtr pkey = generate("X25519");
    return {export_private(pkey.get()), export_public(pkey.get())};
}

SecretBytes x25519_shared_secret(ByteView private_key, ByteView peer_public_key) {
    PkeyPtr own = import_private("X25519", private_key, kX25519PrivateSize);
    PkeyPtr peer = import_public("X25519", peer_public_key, kX25519PublicSize);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0)
        fail_openssl(ErrorKind::OSError, "X25519 key agreement could not start");
    SecretBytes secret(kX25519KeyBytes);
    // Room on the way in, bytes written on the way out; any length but 32 counts as a failed
    // agreement.
    std::size_t len = secret.size();
    // OpenSSL refuses a peer point of small order, whose shared secret is all zeros.
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &len) <= 0 || len != kX25519KeyBytes)
        fail_openssl(ErrorKind::InvalidValue, "X25519 key agreement failed");
    return secret;
}

// ---- Ed25519 ----------------------------------------------------------------------------------

Ed25519Keypair ed25519_generate() {
    PkeyPtr pkey = generate("ED25519");
    return {export_private(pkey.get()), export_public(pkey.get())};
}

// Takes the whole message at once because Ed25519 reads it twice, first for the nonce and then for
// the challenge hash. The nonce comes from key and message, so the same inputs give the same
// signature.
Bytes ed25519_sign(ByteView private_key, ByteView message) {
    PkeyPtr pkey = import_private("ED25519", private_key, kEd25519PrivateSize);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // The digest name stays null because Ed25519 has SHA-512 built in and OpenSSL refuses a
    // separate digest for it.
    if (!ctx ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) != 1)
        fail_openssl(ErrorKind::OSError, "Ed25519 signing could not start");
    Bytes signature(kEd25519SignatureBytes);
    std::size_t len = signature.size();
    if (EVP_DigestSign(ctx.get(), signature.data(), &len, data_or_empty(message), message.size()) != 1 ||
        len != kEd25519SignatureBytes)
        fail_openssl(ErrorKind::OSError, "Ed25519 signing failed");
    return signature;
}

// Checks the length alone: 32 bytes that decode to no curve point pass here and make
// ed25519_verify return false.
void ed25519_check_public_key(ByteView public_key) {
    require_size(public_key, kEd25519KeyBytes, kEd25519PublicSize);
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
    PkeyPtr pkey = import_public("ED25519", public_key, kEd25519PublicSize);
    // Comes after the key import, so a key of the wrong size throws even when the signature is
    // also the wrong size.
    if (signature.size() != kEd25519SignatureBytes) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx ||
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) != 1)
        fail_openssl(ErrorKind::OSError, "Ed25519 verification could not start");
    const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data_or_empty(message),
                                    message.size());
    // A refused signature is an ordinary answer here, not an exception, so whatever it left in the
    // error queue is dropped. Every result other than 1, negative ones included, reads as false.
    ERR_clear_error();
    return rc == 1;
}

// ---- AES-256-GCM ------------------------------------------------------------------------------

Bytes aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext) {
    CipherCtxPtr ctx = gcm_context(key, nonce, true);
    // Ciphertext followed by the tag. GCM does not pad, so 5 bytes of plaintext give 5 + 16 = 21.
    Bytes out(plaintext.size() + kGcmTagBytes);
    std::size_t n = cipher_update(ctx.get(), plaintext, out.data(), "AES-GCM encryption failed");
    int last = 0;
    // Adds no bytes for GCM but completes the tag, so it has to run before the tag is fetched.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &last) != 1)
        fail_openssl(ErrorKind::OSError, "AES-GCM encryption failed");
    n += static_cast<std::size_t>(last);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                            out.data() + n) != 1)
        fail_openssl(ErrorKind::OSError, "AES-GCM encryption failed");
    out.resize(n + kGcmTagBytes);
    return out;
}

// Input too short to hold a tag and a tag that does not match give the same error kind and
// message. Key and nonce sizes are checked first and give InvalidValue.
SecretBytes aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed, std::string_view failure_message) {
    CipherCtxPtr ctx = gcm_context(key, nonce, false);
    if (sealed.size() < kGcmTagBytes) fail(ErrorKind::AuthenticationFailed, std::string(failure_message));
    const ByteView body = sealed.first(sealed.size() - kGcmTagBytes);
    // Copied out because the control call below takes a non-const pointer, while the sealed view
    // is read-only.
    std::array<std::uint8_t, kGcmTagBytes> tag{};
    std::copy(sealed.end() - kGcmTagBytes, sealed.end(), tag.begin());
    // One block more than GCM needs, trimmed by the resize at the end: 20 sealed bytes leave a
    // body of 4, a buffer of 20 and a result of 4.
    SecretBytes out(body.size() + kAesBlockBytes);
    std::size_t n = cipher_update(ctx.get(), body, out.data(), "AES-GCM decryption failed");
    // The expected tag must be in place before the final call, which does the comparison. Until
    // that succeeds the buffer holds unauthenticated plaintext, so it is not returned on failure.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
        fail_openssl(ErrorKind::OSError, "AES-GCM decryption failed");
    int last = 0;
    // The message is copied to a string because a view need not end in a null character; the
    // temporary lives until the call has ended.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &last) != 1)
        fail_openssl(ErrorKind::AuthenticationFailed, std::string(failure_message).c_str());
    out.resize(n + static_cast<std::size_t>(last));
    return out;
}

// ---- PBKDF2 -----------------------------------------------------------------------------------

SecretBytes pbkdf2_sha256(std::string_view password, ByteView salt, unsigned iterations, std::size_t length) {
    // These limits guard the casts to int below: 3,000,000,000 iterations fit in unsigned but
    // would not fit in int.
    if (iterations == 0 || iterations > INT_MAX)
        fail(ErrorKind::InvalidValue, "PBKDF2 iteration count out of range");
    if (length == 0 || length > INT_MAX) fail(ErrorKind::InvalidValue, "PBKDF2 output length out of range");
    if (password.size() > INT_MAX || salt.size() > INT_MAX)
        fail(ErrorKind::InvalidValue, "PBKDF2 input too long");
    SecretBytes out(length);
    if (PKCS5_PBKDF2_HMAC(password.empty() ? "" : password.data(), static_cast<int>(password.size()),
                          data_or_empty(salt), static_cast<int>(salt.size()), static_cast<int>(iterations),
                          EVP_sha256(), static_cast<int>(length), out.data()) != 1)
        fail_openssl(ErrorKind::OSError, "PBKDF2 failed");
    return out;
}

// ---- HMAC-SHA256 ------------------------------------------------------------------------------

HmacSha256::HmacSha256(ByteView key) {
    MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (mac) ctx_.reset(EVP_MAC_CTX_new(mac.get()));  // the context keeps its own reference
    // A local array because the parameter constructor takes a non-const char pointer; the 0 makes
    // it measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // An empty key still goes in as a non-null pointer, since a null one tells EVP_MAC_init that
    // the key was set earlier. The context test also covers a failed fetch.
    if (!ctx_ || EVP_MAC_init(ctx_.get(), data_or_empty(key), key.size(), params) != 1)
        fail_openssl(ErrorKind::OSError, "HMAC-SHA256 initialisation failed");
}

void HmacSha256::update(ByteView data) {
    if (!data.empty() && EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1)
        fail_openssl(ErrorKind::OSError, "HMAC-SHA256 failed");
}

// Ends the computation. Nothing here starts the context again, so one object yields one tag.
std::array<std::uint8_t, kSha256Bytes> HmacSha256::finish() {
    std::array<std::uint8_t, kSha256Bytes> tag{};
    std::size_t len = 0;
    if (EVP_MAC_final(ctx_.get(), tag.data(), &len, tag.size()) != 1 || len != tag.size())
        fail_openssl(ErrorKind::OSError, "HMAC-SHA256 failed");
    return tag;
}

// ---- AES-128-CBC ------------------------------------------------------------------------------

Aes128CbcEncryptor::Aes128CbcEncryptor(ByteView key, ByteView iv) : ctx_(EVP_CIPHER_CTX_new()) {
    // Padding is left at OpenSSL's default, PKCS7, which finish() relies on.
    require_size(key, kAes128KeyBytes, "AES-128 key must be 16 bytes");
    require_size(iv, kAesBlockBytes, "AES-CBC IV must be 16 bytes");
    if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1)
        fail_openssl(ErrorKind::OSError, "AES-CBC initialisation failed");
}

// Returns the bytes written, which can differ from the input size: 20 bytes into a fresh context
// give 16 and hold 4, and 12 more then give another 16. The output needs room for the input plus
// up to 15 held bytes.
std::size_t Aes128CbcEncryptor::update(ByteView in, std::uint8_t* out) {
    return cipher_update(ctx_.get(), in, out, "AES-CBC encryption failed");
}

// PKCS7 adds 1 to 16 bytes, so exactly one block comes out: 4 held bytes gain 12 of value 12, and
// a message of whole blocks gains 16 of value 16.
std::size_t Aes128CbcEncryptor::finish(std::uint8_t* out) {
    int n = 0;
    if (EVP_EncryptFinal_ex(ctx_.get(), out, &n) != 1 || n != static_cast<int>(kAesBlockBytes))
        fail_openssl(ErrorKind::OSError, "AES-CBC encryption failed");
    return kAesBlockBytes;
}

Aes128CbcDecryptor::Aes128CbcDecryptor(ByteView key, ByteView iv) : ctx_(EVP_CIPHER_CTX_new()) {
    require_size(key, kAes128KeyBytes, "AES-128 key must be 16 bytes");
    require_size(iv, kAesBlockBytes, "AES-CBC IV must be 16 bytes");
    // With padding off, the last block comes out like the others, padding included, and the caller
    // has to check and strip it.
    if (!ctx_ || EVP_DecryptInit_ex(ctx_.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1)
        fail_openssl(ErrorKind::OSError, "AES-CBC initialisation failed");
}

// Calls continue one CBC chain, so pieces must come in ciphertext order. 32 bytes are accepted, 20
// are refused before any is decrypted, and an empty span does nothing.
void Aes128CbcDecryptor::update_in_place(std::span<std::uint8_t> data) {
    if (data.size() % kAesBlockBytes != 0) fail(ErrorKind::InvalidValue, "AES-CBC input is not whole blocks");
    // Without padding OpenSSL holds nothing back, so output and input stay at the same offset.
    const std::size_t n = cipher_update(ctx_.get(), data, data.data(), "AES-CBC decryption failed");
    // A lower count would mean that part of the span still holds ciphertext.
    if (n != data.size()) fail_openssl(ErrorKind::OSError, "AES-CBC decryption failed");
}

}  // namespace orrelin::ossl
