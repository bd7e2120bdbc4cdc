/*
 * Encodes and decodes single UTF-8 code points and checks a whole stream of text for strict
 * validity. The decoder lets encoded surrogates through, while the validator refuses them. The
 * validator keeps an unfinished sequence in its members between calls, so pieces must be fed in
 * order with matching base positions, and finish called last to catch a sequence cut off by the
 * end.
 */
#include "core/text/utf8.hpp"

#include "core/base/types.hpp"
#include "core/text/scan.hpp"

namespace orrelin::text {
namespace {

std::string byte_hex(unsigned char b) {
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("0x") + kHex[b >> 4] + kHex[b & 15];
}

// Here end is exclusive: start 5 and end 7 print "5-6". The value of first appears only when a
// single byte is reported.
[[noreturn]] void fail_utf8(unsigned char first, std::uint64_t start, std::uint64_t end, const char* reason) {
    std::string msg = "'utf-8' codec can't decode ";
    if (end - start == 1) {
        msg += "byte " + byte_hex(first) + " in position " + std::to_string(start);
    } else {
        msg += "bytes in position " + std::to_string(start) + "-" + std::to_string(end - 1);
    }
    msg += ": ";
    msg += reason;
    fail(ErrorKind::TextDecodeError, std::move(msg));
}

}  // namespace

// The value is not range-checked. For example 0x20ac takes the three-byte branch and gives e2 82
// ac.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Needs i < s.size(). On failure i is unchanged, though cp may already be overwritten, so the
// caller has to step over the bad byte itself or it would loop forever.
bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp) noexcept {
    const auto c = static_cast<unsigned char>(s[i]);
    int len;
    if (c < 0x80) {
        cp = c;
        ++i;
        return true;
    } else if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return false;
    }
    if (i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms and values past the last code point show only once decoded: e0 80 80 gives 0,
    // f4 90 80 80 gives 0x110000. Two-byte forms need no test, as lead c2 already starts at 0x80.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return false;
    i += len;
    return true;
}

void Utf8Validator::feed(const char* p, const char* end, std::uint64_t base) {
    const char* const first = p;
    while (p < end) {
        if (need_ == 0) {
            p = text::find_non_ascii(p, end);
            if (p == end) break;
            const auto c = static_cast<unsigned char>(*p);
            lo_ = 0x80;
            hi_ = 0xbf;
            if (c >= 0xc2 && c <= 0xdf) {
                need_ = 1;
            } else if (c >= 0xe0 && c <= 0xef) {
                need_ = 2;
                // Narrowing the range of the second byte rules out overlong forms (e0, f0),
                // surrogates (ed) and values above 0x10ffff (f4) before the sequence is complete.
                if (c == 0xe0) lo_ = 0xa0;
                if (c == 0xed) hi_ = 0x9f;
            } else if (c >= 0xf0 && c <= 0xf4) {
                need_ = 3;
                if (c == 0xf0) lo_ = 0x90;
                if (c == 0xf4) hi_ = 0x8f;
            } else {
                const std::uint64_t at = base + static_cast<std::uint64_t>(p - first);
                fail_utf8(c, at, at + 1, "invalid start byte");
            }
            lead_ = c;
            start_ = base + static_cast<std::uint64_t>(p - first);
            k_ = 1;
            ++p;
            continue;
        }
        const auto b = static_cast<unsigned char>(*p);
        const bool ok = k_ == 1 ? (b >= lo_ && b <= hi_) : (b >= 0x80 && b <= 0xbf);
        // The reported range stops before the offending byte: e2 82 41 at position 0 fails with k_
        // at 2 and names positions 0-1.
        if (!ok) fail_utf8(lead_, start_, start_ + k_, "invalid continuation byte");
        ++k_;
        --need_;
        ++p;
    }
}

void Utf8Validator::finish(std::uint64_t total) const {
    if (need_ != 0) fail_utf8(lead_, start_, total, "unexpected end of data");
}

}  // namespace orrelin::text
