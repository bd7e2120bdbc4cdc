#include "core/text/repr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orrelin::text {
namespace {

// Shown text is cut at the start of a code point, and the marker counts every byte left out.
TEST(Shorten, CutsOnACodePointAndCountsWhatIsLeftOut) {
    const struct {
        std::string text;
        std::size_t limit;
        std::uint64_t left_out;
        std::string shown;
    } cases[] = {
        {"abc", 5, 0, "abc"},
        {"abc", 3, 0, "abc"},
        {"abcd", 3, 0, "abc\u2026 (1 more byte)"},
        {"abcdef", 3, 0, "abc\u2026 (3 more bytes)"},
        {"ab", 3, 7, "ab\u2026 (7 more bytes)"},
        {"abcd", 3, 7, "abc\u2026 (8 more bytes)"},
        {"a\u00e9", 2, 0, "a\u2026 (2 more bytes)"},
        {"ab\U0001F600", 3, 0, "ab\u2026 (4 more bytes)"},
        {"ab\U0001F600", 5, 0, "ab\u2026 (4 more bytes)"},
        {"ab\U0001F600", 6, 0, "ab\U0001F600"},
        {"", 0, 5, "\u2026 (5 more bytes)"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        shorten(text, c.limit, c.left_out);
        EXPECT_EQ(text, c.shown) << c.text << " " << c.limit;
    }
}

}  // namespace
}  // namespace orrelin::text
