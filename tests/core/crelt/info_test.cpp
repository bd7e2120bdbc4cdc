#include "core/crelt/info.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

namespace orrelin::crelt {
namespace {

// A member's value as both front ends show it (info, the desktop log, the message of a refused
// file): what a person could not see for what it is comes as an escape, whether the value is a
// string, sits inside a list, or stayed in the file for its length.
TEST(Shown, EscapesInvisibleCharactersOfAnyValue) {
    const test_support::TempFolder folder("orrelin-shown");
    const auto file = folder.path() / "f.crelt";
    const std::string tail(json_file::Options{}.inline_limit, 'x');
    test_support::write_file(file,
                             "{\"plain\": \"0.3.0 \\u00e9\\ud83d\\ude00\","
                             " \"bidi\": \"0.3.0\\u202e1.0\\u2066\\u200f\\u061c\","
                             " \"hidden\": \"a\\u200b\\ufeff\\u00ad\\u180e\\u2060b\","
                             " \"private\": \"\\ue000\\udb80\\udc00\","
                             " \"controls\": \"\\u001b[2K\\r\\u009b\","
                             " \"nested\": [\"\\u202e\", {\"k\\u2066\": 1}],"
                             " \"long\": \"\\u202e" +
                                 tail + "\"}");
    const json_file::Document doc = json_file::Document::read(file);
    ASSERT_TRUE(doc.root().find("long")->is_file_string());
    const struct {
        const char* name;
        std::string shown;
    } cases[] = {
        {"plain", "0.3.0 \u00e9\U0001F600"},
        {"bidi", "0.3.0\\u202e1.0\\u2066\\u200f\\u061c"},
        {"hidden", "a\\u200b\\ufeff\\u00ad\\u180e\\u2060b"},
        {"private", "\\ue000\\U000f0000"},
        {"controls", "\\x1b[2K\\x0d\\u009b"},
        {"nested", "['\\u202e', {'k\\u2066': 1}]"},
        {"long", "\\u202e" + std::string(json::kMaxShownBytes - 3, 'x') + "\u2026 (" +
                     std::to_string(tail.size() + 3 - json::kMaxShownBytes) + " more bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_member(doc, c.name), c.shown) << c.name;
}

}  // namespace
}  // namespace orrelin::crelt
