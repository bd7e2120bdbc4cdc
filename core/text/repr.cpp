#include "core/text/repr.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text/utf8.hpp"

namespace orrelin::text {
namespace {

// General category Cf (format characters, Unicode 15): they change how the text around them is laid
// out or are drawn as nothing (bidirectional overrides and isolates, zero-width joiners, the
// byte-order mark, tags), so text holding them can read as something else.
constexpr std::uint32_t kFormat[][2] = {
    {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},
    {0x890, 0x891},     {0x8e2, 0x8e2},     {0x180e, 0x180e},   {0x200b, 0x200f},   {0x202a, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};

bool format_character(std::uint32_t cp) noexcept {
    const auto* it = std::upper_bound(std::begin(kFormat), std::end(kFormat), cp,
                                      [](std::uint32_t v, const std::uint32_t(&r)[2]) { return v < r[0]; });
    return it != std::begin(kFormat) && cp <= (*(it - 1))[1];
}

}  // namespace

bool printable(std::uint32_t cp) noexcept {
    // Python's str.isprintable() for every character a person could not see for what it is;
    // other code points are taken as printable (letters of every script are, and so are
    // unassigned ones, which a later Unicode may give any category).
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0xa0)) return false;  // controls, no-break space
    if (cp >= 0xd800 && cp <= 0xf8ff) return false;             // surrogates, private use
    if (cp >= 0xf0000) return false;                            // private use planes 15 and 16
    if (format_character(cp)) return false;
    // Separators other than the space, and the non-characters at the end of the first plane.
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
        cp == 0x205f || cp == 0x3000 || cp == 0x2065 || (cp >= 0xfff0 && cp <= 0xfff8) || cp == 0xfffe ||
        cp == 0xffff) {
        return false;
    }
    return true;
}

namespace {

void append_hex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += prefix;
    for (int k = (digits - 1) * 4; k >= 0; k -= 4) out += kHex[(v >> k) & 15];
}

// \xNN below `x_below`, else \uNNNN or \UNNNNNNNN.
void append_escape(std::string& out, std::uint32_t cp, std::uint32_t x_below) {
    if (cp < x_below) {
        append_hex(out, "\\x", cp, 2);
    } else if (cp < 0x10000) {
        append_hex(out, "\\u", cp, 4);
    } else {
        append_hex(out, "\\U", cp, 8);
    }
}

}  // namespace

void append_python_repr(std::string& out, std::string_view s) {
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
        } else {
            append_escape(out, cp, 0x100);  // as Python: \x9b, \xad
        }
    }
    out += quote;
}

void append_visible(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        std::uint32_t cp;
        if (!next_code_point(s, i, cp)) {
            append_hex(out, "\\x", static_cast<unsigned char>(s[at]), 2);
            i = at + 1;
        } else if (printable(cp)) {
            out.append(s, at, i - at);
        } else {
            append_escape(out, cp, 0x80);  // \x only for ASCII, so \u009b reads as a character
        }
    }
}

std::string visible(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_visible(out, s);
    return out;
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
