/*
 * Makes text fit for messages: one part quotes and escapes it, the other cuts it to a size.
 * Quoting decodes one code point at a time, copies a printable one as its original bytes and turns
 * the rest into escapes; a byte that does not decode gets its own escape, so broken UTF-8 still
 * yields a result.
 */
#include "core/text/repr.hpp"

#include <cstdint>

#include "core/text/utf8.hpp"

namespace orrelin::text {
namespace {

bool printable(std::uint32_t cp) noexcept {
    // Python's str.isprintable() for the characters likely to show up; other code points are
    // taken as printable (letters of every script are).
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad) return false;
    if (cp >= 0xd800 && cp <= 0xf8ff) return false;  // surrogates, private use
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) ||
        (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff || (cp >= 0xfff0 && cp <= 0xfffb) ||
        cp == 0xfffe || cp == 0xffff || cp >= 0xf0000) {
        return false;
    }
    return true;
}

void append_hex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += prefix;
    for (int k = (digits - 1) * 4; k >= 0; k -= 4) out += kHex[(v >> k) & 15];
}

}  // namespace

void append_python_repr(std::string& out, std::string_view s) {
    // Only the chosen quote is escaped below, so text holding both kinds gets single quotes and
    // its double quotes stay bare.
    const bool dq = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
    const char quote = dq ? '"' : '\'';
    out += quote;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        std::uint32_t cp;
        if (!next_code_point(s, i, cp)) {
            append_hex(out, "\\udc", static_cast<unsigned char>(s[at]), 2);
            i = at + 1;
            continue;
        }
        if (cp == static_cast<unsigned char>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (printable(cp)) {
            out.append(s, at, i - at);
        } else if (cp < 0x100) {
            append_hex(out, "\\x", cp, 2);
        } else if (cp < 0x10000) {
            append_hex(out, "\\u", cp, 4);
        } else {
            append_hex(out, "\\U", cp, 8);
        }
    }
    out += quote;
}

std::string python_repr(std::string_view s) {
    std::string out;
    append_python_repr(out, s);
    return out;
}

void shorten(std::string& text, std::size_t limit, std::uint64_t left_out) {
    if (text.size() > limit) {
        // text[cut] is in range because the size exceeds limit. With limit 4, "abcé" (5 bytes) has
        // a continuation byte at 4, so cut drops to 3 and 2 bytes count as left out. The ending
        // added below comes on top of limit.
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
        left_out += text.size() - cut;
        text.resize(cut);
    }
    if (left_out == 0) return;
    text += "\u2026 (" + std::to_string(left_out) + (left_out == 1 ? " more byte)" : " more bytes)");
}

}  // namespace orrelin::text
