// Python's repr() of a str, for paths in error messages and strings inside displayed values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orrelin::text {

// Single quotes unless the text holds one and no double quote; the quote and backslashes
// escaped, \t \n \r, other non-printable characters as \xNN, \uNNNN or \UNNNNNNNN as Python's
// str.isprintable() decides (controls, DEL, C1 controls, surrogates, private use, the common
// invisible characters); other code points shown as they are. A byte that is not UTF-8 is shown
// as Python shows a path's undecodable byte: \udcNN.
void append_python_repr(std::string& out, std::string_view s);
std::string python_repr(std::string_view s);

// Cuts UTF-8 text that is to be shown to at most `limit` bytes, at the start of a code point, and
// when anything is left out (what is cut here and `left_out` bytes the caller dropped before) ends
// it with "… (N more bytes)".
void shorten(std::string& text, std::size_t limit, std::uint64_t left_out = 0);

}  // namespace orrelin::text
