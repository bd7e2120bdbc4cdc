// Base64: the standard alphabet (lenient reading) for JSON members, the URL-safe one for Fernet.
#pragma once

#include <string>
#include <string_view>

#include "core/types.hpp"

namespace orrelin::base64 {

inline constexpr std::size_t encoded_size(std::size_t n) noexcept { return (n + 2) / 3 * 4; }

// Standard alphabet with "=" padding. The empty input gives the empty text.
std::string encode(ByteView in);
// Writes encoded_size(in.size()) characters to out.
void encode_to(ByteView in, char* out) noexcept;
// Lenient decoding: characters outside the alphabet and "=" are skipped; a "=" that
// completes a group (after two or three data characters) ends decoding; any other "=" is
// skipped. An incomplete final group or a non-ASCII character is Base64Error.
Bytes decode(std::string_view text);
SecretBytes decode_secret(std::string_view text);

// URL-safe alphabet with "=" padding.
std::string encode_urlsafe(ByteView in);
void encode_urlsafe_to(ByteView in, char* out) noexcept;
// Strict URL-safe decoding as Fernet readers do: false for any text that is not canonical
// padded URL-safe Base64 (the caller reports InvalidToken).
bool decode_urlsafe(std::string_view text, Bytes& out);

}  // namespace orrelin::base64
