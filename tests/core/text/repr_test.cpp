/*
 * Pins the exact text that shorten, visible and python_repr produce when a value is shown to a
 * person. Each test walks a table of inputs and expected strings, so a new rule is one more row.
 * Shortening works in place on bytes but respects code points, while the two escaping functions
 * return new text and differ in how they write the same character.
 */
#include "core/text/repr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orrelin::text {
namespace {

// Shown text is cut at the start of a code point, and the marker counts every byte left out.
TEST(Shorten, CutsOnACodePointAndCountsWhatIsLeftOut) {
    // The limit is in bytes and does not cover the marker; left_out is added to whatever the cut
    // drops. "abcd" with limit 3 and left_out 7 loses one byte, so the marker says 8, and "ab"
    // gets a marker though nothing is cut. In "ab\U0001F600" the emoji fills bytes 2 to 5, so
    // limit 5 falls inside it and the cut moves back to 2, leaving out 4.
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
    // The row is const and shorten changes its argument, so each pass works on a copy and the
    // failure message can still print the input.
    for (const auto& c : cases) {
        std::string text = c.text;
        shorten(text, c.limit, c.left_out);
        EXPECT_EQ(text, c.shown) << c.text << " " << c.limit;
    }
}

// Every character a person could not see for what it is, shown as an escape both where a value is
// shown as it is (visible) and inside a Python repr; letters and emoji stay as they are.
TEST(Visible, EscapesWhatAPersonCannotSee) {
    const struct {
        const char* what;
        std::string text, visible, repr;
    } cases[] = {
        {"plain ASCII, backslash and quote", "a\\b\"c", "a\\b\"c", "'a\\\\b\"c'"},
        {"letter beyond ASCII", "\u00e9\u0436\u4e2d", "\u00e9\u0436\u4e2d", "'\u00e9\u0436\u4e2d'"},
        {"emoji", "\U0001F600", "\U0001F600", "'\U0001F600'"},
        {"combining mark", "e\u0301", "e\u0301", "'e\u0301'"},
        {"unassigned", "\U0002FFFD", "\U0002FFFD", "'\U0002FFFD'"},
        {"C0 controls", std::string("\x00\x1b\t\n\r", 5), "\\x00\\x1b\\x09\\x0a\\x0d",
         "'\\x00\\x1b\\t\\n\\r'"},
        {"DEL", "\x7f", "\\x7f", "'\\x7f'"},
        {"C1 control", "\u009b", "\\u009b", "'\\x9b'"},
        {"no-break space", "\u00a0", "\\u00a0", "'\\xa0'"},
        {"soft hyphen", "\u00ad", "\\u00ad", "'\\xad'"},
        {"Arabic letter mark", "\u061c", "\\u061c", "'\\u061c'"},
        {"Mongolian vowel separator", "\u180e", "\\u180e", "'\\u180e'"},
        {"zero-width space, non-joiner, joiner", "\u200b\u200c\u200d", "\\u200b\\u200c\\u200d",
         "'\\u200b\\u200c\\u200d'"},
        {"left-to-right and right-to-left marks", "\u200e\u200f", "\\u200e\\u200f", "'\\u200e\\u200f'"},
        {"bidi embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e",
         "\\u202a\\u202b\\u202c\\u202d\\u202e", "'\\u202a\\u202b\\u202c\\u202d\\u202e'"},
        {"bidi isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069",
         "'\\u2066\\u2067\\u2068\\u2069'"},
        {"word joiner and invisible operators", "\u2060\u2061\u2062\u2063\u2064",
         "\\u2060\\u2061\\u2062\\u2063\\u2064", "'\\u2060\\u2061\\u2062\\u2063\\u2064'"},
        {"byte-order mark", "\ufeff", "\\ufeff", "'\\ufeff'"},
        {"other format characters", "\u0600\u06dd\U000110BD\U0001D173",
         "\\u0600\\u06dd\\U000110bd\\U0001d173", "'\\u0600\\u06dd\\U000110bd\\U0001d173'"},
        {"tag characters", "\U000E0001\U000E0041\U000E007F", "\\U000e0001\\U000e0041\\U000e007f",
         "'\\U000e0001\\U000e0041\\U000e007f'"},
        {"line and paragraph separators", "\u2028\u2029", "\\u2028\\u2029", "'\\u2028\\u2029'"},
        {"private use", "\ue000\uf8ff", "\\ue000\\uf8ff", "'\\ue000\\uf8ff'"},
        {"private use planes", "\U000F0000\U0010FFFD", "\\U000f0000\\U0010fffd", "'\\U000f0000\\U0010fffd'"},
        {"lone surrogate",
         "a\xed\xa0\x80"
         "b",
         "a\\ud800b", "'a\\ud800b'"},
        {"a byte that is not UTF-8",
         "a\x9b\xff"
         "b",
         "a\\x9b\\xffb", "'a\\udc9b\\udcffb'"},
        {"one hidden among letters", "0.3.0\u202e1.0", "0.3.0\\u202e1.0", "'0.3.0\\u202e1.0'"},
    };
    for (const auto& c : cases) {
        // Backslashes pass through undoubled, so this form cannot be turned back into the input.
        EXPECT_EQ(visible(c.text), c.visible) << c.what;
        // Here backslashes are doubled, and tab, newline and carriage return take their short
        // escapes.
        EXPECT_EQ(python_repr(c.text), c.repr) << c.what;
        // Shown text holds nothing more to escape.
        EXPECT_EQ(visible(c.visible), c.visible) << c.what;
    }
}

}  // namespace
}  // namespace orrelin::text
