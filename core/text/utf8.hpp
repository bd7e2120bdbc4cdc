// UTF-8 code points, in the generalised form that also carries a lone surrogate (three bytes
// ED A0..BF xx), so that JSON text holding one reads back and writes out unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orrelin::text {

// Appends the code point; a surrogate gets the three-byte generalised form.
void append_utf8(std::string& out, std::uint32_t cp);

// Reads one code point of (generalised) UTF-8 at s[i] and advances i; false when malformed.
bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp) noexcept;

// Strict UTF-8 as Python's codec reads it (no overlong forms, no encoded surrogates, nothing above
// U+10FFFF), fed in pieces of any size. The first fault is TextDecodeError with that codec's
// message and positions ("'utf-8' codec can't decode byte 0xff in position 3: invalid start byte").
class Utf8Validator {
public:
    // Bytes [p, end), the first of them at position `base` of the whole text.
    void feed(const char* p, const char* end, std::uint64_t base);
    // The text ended after `total` bytes.
    void finish(std::uint64_t total) const;

private:
    int need_ = 0;  // continuation bytes still to come
    int k_ = 0;     // the index of the next one in its sequence
    unsigned char lead_ = 0, lo_ = 0x80, hi_ = 0xbf;
    std::uint64_t start_ = 0;
};

}  // namespace orrelin::text
