// Whatever either reader accepts, each writer writes so that it reads back as the same value, and a
// text one byte past a limit is refused however its characters were written: the limits count what
// the reader keeps, while the writers escape differently from the text that was read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/json_file.hpp"
#include "core/text/json.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

// One character as a text may hold it, and how many bytes it is once read.
struct CharClass {
    const char* what;
    std::string raw;
    std::size_t decoded;
};

const std::vector<CharClass>& classes() {
    static const std::vector<CharClass> all = {
        {"plain ASCII", "a", 1},
        {"DEL as it is", "\x7f", 1},
        {"DEL escaped", "\\u007f", 1},
        {"C0 control escaped", "\\u0001", 1},
        {"line feed escaped", "\\n", 1},
        {"quote", "\\\"", 1},
        {"backslash", "\\\\", 1},
        {"slash escaped", "\\/", 1},
        {"two-byte UTF-8", "\xc3\xa9", 2},
        {"two-byte escaped", "\\u00e9", 2},
        {"three-byte UTF-8", "\xe2\x82\xac", 3},
        {"bidi override escaped", "\\u202e", 3},
        {"four-byte UTF-8", "\xf0\x9f\x98\x80", 4},
        {"surrogate pair", "\\ud83d\\ude00", 4},
        {"lone high surrogate", "\\ud800", 3},
        {"lone low surrogate", "\\udfff", 3},
    };
    return all;
}

// Text that decodes to exactly `bytes` bytes, as many of `c` as fit and plain letters after.
std::string filled(const CharClass& c, std::size_t bytes) {
    std::string out;
    for (std::size_t n = 0; n < bytes / c.decoded; ++n) out += c.raw;
    out.append(bytes % c.decoded, 'a');
    return out;
}

std::string outcome_of(const std::function<void()>& read) {
    try {
        read();
    } catch (const Error& e) {
        return std::string(e.name()) + ": " + e.message();
    }
    return "read";
}

// The three writers' texts of a value (the two layouts of a file for an object, else the value
// as they write a member's).
std::vector<std::string> written(const json::Value& v) {
    if (!v.is_object()) {
        std::string value;
        json::append_value(value, v);
        return {json::canonical(v), value};
    }
    return {json::canonical(v), json::write_indented(v.as_object(), "\n"),
            json::write_indented(v.as_object(), "\r\n"), json::write_inline(v.as_object())};
}

// Which strings of a document stayed in its file, in order.
void file_strings(const json::Value& v, std::vector<bool>& out) {
    if (v.is_array())
        for (const json::Value& item : v.as_array()) file_strings(item, out);
    if (v.is_object())
        for (const json::Member& m : v.as_object()) file_strings(m.value, out);
    if (v.is_string() || v.is_file_string()) out.push_back(v.is_file_string());
}

class JsonRoundTrip : public ::testing::Test {
protected:
    // Reads `text` with json::parse: the outcome, and when read, checks that every writer's text
    // parses back to the same value.
    std::string parse_round_trip(const std::string& text) {
        json::Value v;
        const std::string outcome = outcome_of([&] { v = json::parse(text); });
        if (outcome != "read") return outcome;
        for (const std::string& out : written(v)) {
            json::Value back;
            EXPECT_EQ(outcome_of([&] { back = json::parse(out); }), "read") << out.substr(0, 60);
            EXPECT_EQ(json::canonical(back), json::canonical(v)) << out.substr(0, 60);
        }
        return outcome;
    }

    // The same through the file reader with `options`; what it writes must also read back with the
    // same strings left in the file.
    std::string file_round_trip(const std::string& text, json_file::Options options) {
        const fs::path file = folder_.path() / "doc.json";
        test_support::write_file(file, text);
        std::optional<json_file::Document> doc;
        const std::string outcome =
            outcome_of([&] { doc.emplace(json_file::Document::read(file, options)); });
        if (outcome != "read") return outcome;
        const json::Value v = doc->load(doc->root());
        std::vector<bool> layout;
        file_strings(doc->root(), layout);
        for (const std::string& out : written(v)) {
            const fs::path again = folder_.path() / "again.json";
            test_support::write_file(again, out);
            std::optional<json_file::Document> back;
            EXPECT_EQ(outcome_of([&] { back.emplace(json_file::Document::read(again, options)); }), "read")
                << out.substr(0, 60);
            if (!back) continue;
            EXPECT_EQ(json::canonical(back->load(back->root())), json::canonical(v)) << out.substr(0, 60);
            std::vector<bool> back_layout;
            file_strings(back->root(), back_layout);
            EXPECT_EQ(back_layout, layout) << out.substr(0, 60);
        }
        return outcome;
    }

    test_support::TempFolder folder_{"orrelin-json-round-trip"};
};

const std::string kNameTooLong = "MalformedJson: Name longer than " + std::to_string(json::kMaxNameBytes) +
                                 " bytes starting at: line 1 column 2 (char 1)";

// A name of every class at the limit and either side of it, through both readers (the file reader
// with a buffer that cuts escapes anywhere).
TEST_F(JsonRoundTrip, NamesAtTheirLimitReadBackFromEveryWriter) {
    for (const CharClass& c : classes()) {
        for (const std::size_t bytes :
             {json::kMaxNameBytes - 1, json::kMaxNameBytes, json::kMaxNameBytes + 1}) {
            const std::string text = "{\"" + filled(c, bytes) + "\": 1, \"b\": [\"" + filled(c, 10) + "\"]}";
            const std::string expected = bytes <= json::kMaxNameBytes ? "read" : kNameTooLong;
            EXPECT_EQ(parse_round_trip(text), expected) << c.what << ", " << bytes << " bytes";
            EXPECT_EQ(file_round_trip(text, json_file::Options{7, 64}), expected)
                << c.what << ", " << bytes << " bytes";
        }
    }
}

// The file reader keeps strings of up to the inline limit in memory and leaves longer ones in the
// file; what its budget counts is what it keeps.
TEST_F(JsonRoundTrip, StringsAtTheFileReadersLimitsReadBackFromEveryWriter) {
    constexpr std::size_t kInline = 16, kHeld = 40;
    const std::string over_held = "MalformedJson: More than " + std::to_string(kHeld) +
                                  " bytes of names, numbers and short strings at: line 1 column 2 (char 1)";
    for (const CharClass& c : classes()) {
        for (const std::size_t bytes : {kInline - 1, kInline, kInline + 1}) {
            const std::string text = "{\"s\": \"" + filled(c, bytes) + "\"}";
            EXPECT_EQ(file_round_trip(text, json_file::Options{5, kInline}), "read")
                << c.what << ", " << bytes;
            const fs::path file = folder_.path() / "doc.json";
            const json_file::Document doc = json_file::Document::read(file, json_file::Options{5, kInline});
            EXPECT_EQ(doc.root().find("s")->is_file_string(), bytes > kInline) << c.what << ", " << bytes;
        }
        // The held budget: a kept string alone, at it and either side of it.
        for (const std::size_t bytes : {kHeld - 1, kHeld, kHeld + 1}) {
            const std::string text = "[\"" + filled(c, bytes) + "\"]";
            EXPECT_EQ(file_round_trip(text, json_file::Options{5, 64, kHeld}),
                      bytes <= kHeld ? "read" : over_held)
                << c.what << ", " << bytes;
        }
    }
}

// Numbers are held as they are kept: a number written shorter than it is kept counts its kept text.
TEST_F(JsonRoundTrip, NumbersAtTheirLimitsReadBackFromEveryWriter) {
    const std::string digits(json::kMaxNumberBytes, '7');
    const std::string too_long = "MalformedJson: Number longer than " +
                                 std::to_string(json::kMaxNumberBytes) +
                                 " bytes starting at: line 1 column 7 (char 6)";
    const struct {
        std::string number, outcome;
    } cases[] = {
        {digits.substr(1), "read"},
        {digits, "read"},
        {digits + "7", too_long},
        {"-" + digits.substr(2), "read"},
        {"-" + digits.substr(1), "read"},
        {"-" + digits, too_long},
        {"0." + digits.substr(2), "read"},
        {"0." + digits.substr(1), too_long},
        {"1e" + digits.substr(2), "read"},  // infinity, kept as 1e+999
        {"-0", "read"},
        {"1e15", "read"},
        {"1E-400", "read"},
    };
    for (const auto& c : cases) {
        const std::string text = "{\"n\": " + c.number + "}";
        EXPECT_EQ(parse_round_trip(text), c.outcome) << c.number.substr(0, 20);
        EXPECT_EQ(file_round_trip(text, json_file::Options{7, 64}), c.outcome) << c.number.substr(0, 20);
    }
    // "1e15" is kept as "1000000000000000.0": 19 bytes with the name, within 19 and beyond 18.
    const std::string text = "{\"n\": 1e15}";
    EXPECT_EQ(file_round_trip(text, json_file::Options{7, 64, 19}), "read");
    EXPECT_EQ(
        file_round_trip(text, json_file::Options{7, 64, 18}),
        "MalformedJson: More than 18 bytes of names, numbers and short strings at: line 1 column 7 (char 6)");
}

}  // namespace
}  // namespace orrelin
