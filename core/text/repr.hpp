// Python's repr() of a str, for paths in error messages and strings inside displayed values, and
// the escaping of every text from a file that is shown to a person.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orrelin::text {

// Whether a person sees the character for what it is, as Python's str.isprintable() decides for
// them: false for controls (C0, DEL, C1), separators other than the space, surrogates, private use
// (U+E000..F8FF and planes 15 and 16), and format characters (general category Cf: bidirectional
// controls U+202A..202E, U+2066..2069, U+061C, U+200E/200F, zero-width U+200B..200D, U+2060..2064,
// U+FEFF, U+00AD, U+180E, tags). Letters of every script, emoji and unassigned code points: true.
bool printable(std::uint32_t cp) noexcept;

// Single quotes unless the text holds one and no double quote; the quote and backslashes
// escaped, \t \n \r, other characters that are not printable (above) as \xNN, \uNNNN or
// \UNNNNNNNN as Python writes them; other code points shown as they are. A byte that is not UTF-8
// is shown as Python shows a path's undecodable byte: \udcNN.
void append_python_repr(std::string& out, std::string_view s);
std::string python_repr(std::string_view s);

// Text from a file as it may be shown: unquoted, every character that is not printable (above)
// written as an escape, \xNN below U+0080 (\x1b, \x0a), else \uNNNN or \UNNNNNNNN (\u009b,
// \u202e, \U000e0041), and a byte that is not UTF-8 as \xNN; everything else, backslashes
// included, as it is. Text holding no such character is returned unchanged.
void append_visible(std::string& out, std::string_view s);
std::string visible(std::string_view s);

// Cuts UTF-8 text that is to be shown to at most `limit` bytes, at the start of a code point, and
// when anything is left out (what is cut here and `left_out` bytes the caller dropped before) ends
// it with "… (N more bytes)".
void shorten(std::string& text, std::size_t limit, std::uint64_t left_out = 0);

}  // namespace orrelin::text
