// Fernet tokens as published: 0x80, 64-bit time, IV, AES-128-CBC, HMAC-SHA256, URL-safe Base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/types.hpp"

namespace orrelin::fernet {

inline constexpr std::size_t kKeyBytes = 32;

// A fresh key as its 44-character URL-safe Base64 text.
SecretString generate_key();
// The 32 raw key bytes from its text; InvalidToken-free: InvalidValue when the text is not a key.
SecretBytes decode_key(std::string_view key_text);

// Encrypts with the current time and a fresh random IV.
std::string encrypt(std::string_view key_text, ByteView plaintext);
// Deterministic form for tests: explicit time and IV.
std::string encrypt_at(std::string_view key_text, ByteView plaintext, std::uint64_t time, ByteView iv16);
// Any age, any creation time. Every failure is InvalidToken with no message.
SecretBytes decrypt(std::string_view key_text, std::string_view token);

// The token's length for a plaintext of n bytes.
inline constexpr std::size_t token_size(std::size_t n) noexcept {
    return (1 + 8 + 16 + (n / 16 + 1) * 16 + 32 + 2) / 3 * 4;
}

}  // namespace orrelin::fernet
