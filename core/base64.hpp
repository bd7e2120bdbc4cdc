// Base64: the standard alphabet (lenient reading) for JSON members, the URL-safe one for Fernet.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/types.hpp"

namespace orrelin::base64 {

inline constexpr std::size_t encoded_size(std::size_t n) noexcept {
    return (n + 2) / 3 * 4;
}

// Standard alphabet with "=" padding. The empty input gives the empty text.
std::string encode(ByteView in);
// Writes encoded_size(in.size()) characters to out. Encoding a long input in chunks whose
// sizes are multiples of 3 (all but the last) gives the same text as one call.
void encode_to(ByteView in, char* out) noexcept;
// Lenient decoding: characters outside the alphabet and "=" are skipped; a "=" that
// completes a group (after two or three data characters) ends decoding; any other "=" is
// skipped. An incomplete final group or a non-ASCII character (anywhere, even after the
// closing "=") is Base64Error. Unused low bits of the last group are ignored.
Bytes decode(std::string_view text);
SecretBytes decode_secret(std::string_view text);
// decode() in place: the decoded bytes overwrite the start of `text` (the output never overtakes
// the input) and their number is returned. The same errors as decode(); on an error the bytes of
// `text` are left partly decoded.
std::size_t decode_in_place(std::span<std::uint8_t> text);

// URL-safe alphabet with "=" padding.
std::string encode_urlsafe(ByteView in);
void encode_urlsafe_to(ByteView in, char* out) noexcept;
// URL-safe decoding as Fernet readers do it (Python's base64.urlsafe_b64decode on bytes):
// the same lenient rules as decode(), with "-" and "_" read as 62 and 63 ("+" and "/" too),
// and every other byte, non-ASCII ones included, skipped. False where that decoder raises
// (an incomplete final group); the caller reports InvalidToken. Leniency costs nothing:
// the token's HMAC covers the decoded bytes, so any garbage fails the token's own checks.
bool decode_urlsafe(std::string_view text, Bytes& out);
// decode_urlsafe() in place, as decode_in_place(): false where decode_urlsafe is false (the bytes
// of `text` are then left partly decoded and `written` is unspecified).
bool decode_urlsafe_in_place(std::span<std::uint8_t> text, std::size_t& written) noexcept;

}  // namespace orrelin::base64
