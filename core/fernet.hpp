// Fernet tokens as published: 0x80, 64-bit time, IV, AES-128-CBC, HMAC-SHA256, URL-safe Base64.
//
// Raw token layout: version 0x80 (1) | big-endian creation time (8) | IV (16) |
// AES-128-CBC ciphertext with PKCS7 padding (16k, k >= 1) | HMAC-SHA256 of everything before (32).
// The key's first 16 bytes are the HMAC key, its last 16 the AES key.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/openssl.hpp"
#include "core/types.hpp"

namespace orrelin::fernet {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kKeyTextChars = 44;
inline constexpr std::uint8_t kVersion = 0x80;
inline constexpr std::size_t kIvBytes = 16;
inline constexpr std::size_t kHeaderBytes = 1 + 8 + kIvBytes;
inline constexpr std::size_t kMacBytes = 32;

// A fresh key as its 44-character URL-safe Base64 text.
SecretString generate_key();
// The 32 raw key bytes from its text; InvalidToken-free: InvalidValue
// "Fernet key must be 32 url-safe base64-encoded bytes." when the text is not a key.
SecretBytes decode_key(std::string_view key_text);
// The key text of 32 raw bytes; InvalidValue (same message) for any other size.
SecretString encode_key(ByteView key);

// Encrypts with the current time and a fresh random IV.
std::string encrypt(std::string_view key_text, ByteView plaintext);
// Deterministic form for tests: explicit time and IV.
std::string encrypt_at(std::string_view key_text, ByteView plaintext, std::uint64_t time, ByteView iv16);
// Any age, any creation time. Every failure is InvalidToken with no message.
SecretBytes decrypt(std::string_view key_text, std::string_view token);

// The raw (Base64-decoded) token's length for a plaintext of n bytes.
inline constexpr std::size_t raw_token_size(std::size_t n) noexcept {
    return kHeaderBytes + (n / 16 + 1) * 16 + kMacBytes;
}
// The token's length for a plaintext of n bytes.
inline constexpr std::size_t token_size(std::size_t n) noexcept {
    return (1 + 8 + 16 + (n / 16 + 1) * 16 + 32 + 2) / 3 * 4;
}
static_assert(token_size(0) == (raw_token_size(0) + 2) / 3 * 4);
static_assert(token_size(0) == 100);

// Writes one token's raw bytes in pieces, for plaintexts too large to hold twice.
//
// Every piece passed to the sink before the last one has a length that is a multiple of 3, so
// the caller can URL-safe-Base64-encode each piece on its own and concatenate the results into
// the token text. Pieces are at most a few hundred KiB; the last is emitted by finish().
class TokenWriter {
public:
    using Sink = std::function<void(ByteView raw)>;

    // InvalidValue for a key text that is not a key or an IV that is not 16 bytes.
    TokenWriter(std::string_view key_text, std::uint64_t time, ByteView iv16, Sink sink);
    // The same with the key's 32 raw bytes.
    TokenWriter(ByteView key, std::uint64_t time, ByteView iv16, Sink sink);

    void update(ByteView plaintext);
    // Emits the padding block, the HMAC and everything still held. Call once; no update after it.
    void finish();

private:
    void absorb(std::size_t n);  // the n bytes just appended to buf_ join the HMAC
    void flush_thirds();

    ossl::HmacSha256 hmac_;
    ossl::Aes128CbcEncryptor cipher_;
    Sink sink_;
    std::vector<std::uint8_t> buf_;  // ciphertext waiting to be emitted
    std::size_t used_ = 0;
    bool finished_ = false;
};

// Checks the HMAC of a raw token and decrypts it in place: the plaintext is the returned span,
// which lies inside `raw` (the bytes around it are left as they are). Any age, any creation time.
// Every failure of the token is InvalidToken with no message; a key text that is not a key is
// InvalidValue. A token refused for its padding has its decrypted blocks wiped before the throw.
std::span<std::uint8_t> decrypt_in_place(std::string_view key_text, std::span<std::uint8_t> raw);
std::span<std::uint8_t> decrypt_in_place(ByteView key, std::span<std::uint8_t> raw);

}  // namespace orrelin::fernet
