// Base64: the standard alphabet (lenient reading) for JSON members, the URL-safe one for Fernet.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/types.hpp"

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

// URL-safe alphabet with "=" padding.
std::string encode_urlsafe(ByteView in);
void encode_urlsafe_to(ByteView in, char* out) noexcept;
// URL-safe decoding as Fernet readers do it (Python's base64.urlsafe_b64decode on bytes):
// the same lenient rules as decode(), with "-" and "_" read as 62 and 63 ("+" and "/" too),
// and every other byte, non-ASCII ones included, skipped. False where that decoder raises
// (an incomplete final group); the caller reports InvalidToken. Leniency costs nothing:
// the token's HMAC covers the decoded bytes, so any garbage fails the token's own checks.
bool decode_urlsafe(std::string_view text, Bytes& out);

// ---- In pieces --------------------------------------------------------------------------------
// For texts too large to hold twice: pieces of any size, the results equal to those of the
// whole-buffer functions on the concatenation.

// encode_to() or encode_urlsafe_to() in pieces; at most two bytes are held between pieces.
class Encoder {
public:
    explicit Encoder(bool urlsafe) noexcept : urlsafe_(urlsafe) {}
    // Enough room for update() of n bytes, or for finish().
    static constexpr std::size_t room(std::size_t n) noexcept { return (n + 2) / 3 * 4 + 4; }
    // Returns the characters written.
    std::size_t update(ByteView in, char* out) noexcept;
    // The held bytes with their padding; the encoder then starts afresh.
    std::size_t finish(char* out) noexcept;

private:
    bool urlsafe_;
    std::uint8_t held_[3] = {};
    std::size_t used_ = 0;
};

namespace detail {
// The lenient reader between two pieces: where it stands in a group of four.
struct DecodeState {
    int quad = 0;            // data characters read of the current group
    int pads = 0;            // "=" read since the group's last data character
    std::uint32_t left = 0;  // bits of the group not yet written
    bool ended = false;      // a "=" completed a group: nothing more is decoded
    int status = 0;          // 0, or why the text is refused (only "non-ASCII" arises before the end)
};

// Where a run of characters that lenient decoding skips ends: the first of text[from..] that is a
// data character, "=", or (when `ascii_only`) a byte above 0x7F; text.size() when none. Vectorised
// where the processor allows; the portable twin reads eight bytes at a time.
std::size_t skip_ignored(std::string_view text, std::size_t from, bool urlsafe, bool ascii_only) noexcept;
std::size_t skip_ignored_portable(std::string_view text, std::size_t from, bool urlsafe,
                                  bool ascii_only) noexcept;
}  // namespace detail

// decode() (standard) or decode_urlsafe() (URL-safe) in pieces, with the same lenient rules.
class Decoder {
public:
    explicit Decoder(bool urlsafe) noexcept : urlsafe_(urlsafe) {}
    // Enough room for update() of n characters.
    static constexpr std::size_t room(std::size_t n) noexcept { return n / 4 * 3 + 3; }
    // Returns the bytes written. After a refusal (a non-ASCII character in standard text) nothing
    // more is written.
    std::size_t update(std::string_view in, std::uint8_t* out) noexcept;
    // After the last piece: false where the whole-buffer function on the concatenation fails
    // (decode() throws Base64Error, decode_urlsafe() is false).
    bool finish() noexcept;
    // Throws exactly the Base64Error decode() would; only after finish() has returned false.
    [[noreturn]] void throw_error() const;
    std::uint64_t decoded() const noexcept { return written_; }

private:
    bool urlsafe_;
    detail::DecodeState state_;
    std::uint64_t written_ = 0;
};

}  // namespace orrelin::base64
