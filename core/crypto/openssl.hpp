// The classical primitives, through OpenSSL 3.
//
// Every OpenSSL object is held by a unique_ptr with its own deleter, so no path that throws leaks
// one. Errors: InvalidValue for keys, nonces or arguments of the wrong size and for a refused
// X25519 agreement; AuthenticationFailed for an AES-GCM tag that does not verify; OSError when the
// random generator or another library call fails for reasons of its own (out of memory, no entropy).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/base/types.hpp"

namespace orrelin::ossl {

// ---- RAII -------------------------------------------------------------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct MdFree {
    void operator()(EVP_MD* p) const noexcept { EVP_MD_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* p) const noexcept { EVP_CIPHER_free(p); }
};
struct MacFree {
    void operator()(EVP_MAC* p) const noexcept { EVP_MAC_free(p); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
using MacPtr = std::unique_ptr<EVP_MAC, MacFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Throws `kind` with `what`, after clearing OpenSSL's error queue so that no stale entry
// outlives the call that left it.
[[noreturn]] void fail_openssl(ErrorKind kind, const char* what);

// ---- Random bytes -----------------------------------------------------------------------------

// From OpenSSL's CSPRNG. OSError "random number generator failed" when it cannot deliver.
void random_bytes(std::uint8_t* out, std::size_t n);
Bytes random_bytes(std::size_t n);
SecretBytes random_secret_bytes(std::size_t n);

// ---- X25519 (RFC 7748) ------------------------------------------------------------------------

inline constexpr std::size_t kX25519KeyBytes = 32;

struct X25519Keypair {
    SecretBytes private_key;  // raw 32
    Bytes public_key;         // raw 32
};
X25519Keypair x25519_generate();
// InvalidValue for keys that are not 32 bytes ("X25519 private key must be 32 bytes",
// "X25519 public key must be 32 bytes") or a refused agreement ("X25519 key agreement failed",
// e.g. the all-zero result of a low-order peer point).
SecretBytes x25519_shared_secret(ByteView private_key, ByteView peer_public_key);

// ---- Ed25519 (RFC 8032, pure) -----------------------------------------------------------------

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

struct Ed25519Keypair {
    SecretBytes private_key;  // raw 32
    Bytes public_key;         // raw 32
};
Ed25519Keypair ed25519_generate();
// InvalidValue for a private key that is not 32 bytes. The message is read in place, never
// copied, so a buffer of any size (a whole file) can be signed.
Bytes ed25519_sign(ByteView private_key, ByteView message);
// Checks the key's size: InvalidValue "Ed25519 public key must be 32 bytes" when it is not 32 bytes.
void ed25519_check_public_key(ByteView public_key);
// False for any signature that does not verify (a wrong length included). A public key that is
// not 32 bytes is InvalidValue, as in ed25519_check_public_key. The message is read in place.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// ---- AES-256-GCM ------------------------------------------------------------------------------

inline constexpr std::size_t kAes256KeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// AES-256-GCM, 12-byte nonce, no associated data, tag appended. InvalidValue for a key that is
// not 32 bytes or a nonce that is not 12.
Bytes aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext);
// AuthenticationFailed "AES-GCM authentication failed" when the tag does not verify (input
// shorter than a tag included). InvalidValue for a key or nonce of the wrong size.
// A tag that does not match is AuthenticationFailed with `failure_message`.
SecretBytes aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed,
                           std::string_view failure_message = "AES-GCM authentication failed");

// ---- PBKDF2 -----------------------------------------------------------------------------------

// PBKDF2-HMAC-SHA256 over the password's bytes as given. InvalidValue for zero iterations.
SecretBytes pbkdf2_sha256(std::string_view password, ByteView salt, unsigned iterations, std::size_t length);

// ---- HMAC-SHA256, incremental -----------------------------------------------------------------

inline constexpr std::size_t kSha256Bytes = 32;

class HmacSha256 {
public:
    explicit HmacSha256(ByteView key);
    void update(ByteView data);
    // The tag of everything passed to update. Call once.
    std::array<std::uint8_t, kSha256Bytes> finish();

private:
    MacCtxPtr ctx_;
};

// ---- AES-128-CBC ------------------------------------------------------------------------------

inline constexpr std::size_t kAes128KeyBytes = 16;
inline constexpr std::size_t kAesBlockBytes = 16;

// PKCS7-padding encryptor fed in pieces of any size. InvalidValue for a key or IV not 16 bytes.
class Aes128CbcEncryptor {
public:
    Aes128CbcEncryptor(ByteView key, ByteView iv);
    // Writes the whole blocks completed so far; `out` must hold in.size() + 15 bytes. Returns
    // the number of bytes written.
    std::size_t update(ByteView in, std::uint8_t* out);
    // Writes the final, padded block (always 16 bytes) and returns 16.
    std::size_t finish(std::uint8_t* out);

private:
    CipherCtxPtr ctx_;
};

// Decrypts whole blocks fed in pieces, without removing padding (the caller checks it).
// InvalidValue for a key or IV not 16 bytes.
class Aes128CbcDecryptor {
public:
    Aes128CbcDecryptor(ByteView key, ByteView iv);
    // `data` is whole blocks (InvalidValue otherwise), decrypted in place.
    void update_in_place(std::span<std::uint8_t> data);

private:
    CipherCtxPtr ctx_;
};

}  // namespace orrelin::ossl
