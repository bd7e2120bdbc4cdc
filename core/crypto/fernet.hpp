// Fernet tokens as published: 0x80, 64-bit time, IV, AES-128-CBC, HMAC-SHA256, URL-safe Base64.
//
// Raw token layout: version 0x80 (1) | big-endian creation time (8) | IV (16) |
// AES-128-CBC ciphertext with PKCS7 padding (16k, k >= 1) | HMAC-SHA256 of everything before (32).
// The key's first 16 bytes are the HMAC key, its last 16 the AES key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/types.hpp"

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

// The crelt data member's text in pieces: plaintext -> token -> URL-safe Base64 -> standard Base64.
// The same text as base64::encode(encrypt_at(...)), without ever holding more than a piece.
class DataSealer {
public:
    using TextSink = std::function<void(std::string_view text)>;  // pieces of the member's text, in order

    // InvalidValue for a key that is not 32 bytes or an IV that is not 16.
    DataSealer(ByteView key, std::uint64_t time, ByteView iv16, TextSink sink);
    DataSealer(DataSealer&&) noexcept;
    DataSealer& operator=(DataSealer&&) noexcept;
    ~DataSealer();

    void update(ByteView plaintext);
    // The last of the text. Call once; no update after it.
    void finish();
    // The member text's characters in all, for a plaintext of this many bytes.
    static std::uint64_t text_size(std::uint64_t plaintext_bytes) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The reverse, in pieces: the member's text -> standard Base64 decoding (lenient, as base64::decode)
// -> the token's text -> URL-safe decoding (as fernet::decrypt reads a token) -> the token's checks
// and AES-128-CBC decryption.
class DataOpener {
public:
    using PlainSink = std::function<void(ByteView plaintext)>;

    // `key`: 32 raw bytes; or empty when no key is known, and then the text is only decoded and
    // checked as Base64 (nothing reaches the sink). InvalidValue for a key of any other size.
    DataOpener(ByteView key, PlainSink sink);
    DataOpener(DataOpener&&) noexcept;
    DataOpener& operator=(DataOpener&&) noexcept;
    ~DataOpener();

    // Never throws for the text itself: its faults are reported by the two finishes.
    void update(std::string_view text);
    // After the last piece. Base64Error exactly as base64::decode would throw on the whole text.
    void finish_base64();
    // Then (it runs finish_base64 first if that was not called): InvalidToken with no message when
    // the token fails any check fernet::decrypt makes. Plaintext given to the sink before this is
    // not yet authenticated: the caller throws it away unless this returns. The last block (less
    // its padding) reaches the sink only here, after the HMAC holds. std::logic_error without a key.
    void finish_token();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orrelin::fernet
