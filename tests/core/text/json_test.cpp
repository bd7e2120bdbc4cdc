/*
 * Pins down which texts parse() accepts, how it refuses the others, and the exact text that the
 * writers and display() give for a value. Refusals are turned into plain values by kind_of() and
 * message_of(), so that accepted and refused texts can share one table and one loop. Fixed cases
 * come first, grouped by canonical order, numbers, reading, writing and display. The last two
 * tests hand documents to a python3 process as hex or have it generate them, then compare its
 * verdicts and output line by line, and they are skipped where python3 cannot run. The tests share
 * no state, so their order does not matter.
 */
#include "core/text/json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace orrelin::json {
namespace {

// The parsed value is dropped, as only the verdict counts here. Only Error is caught, so any other
// exception escapes and fails the calling test instead of passing for a refusal.
ErrorKind kind_of(std::string_view text) {
    try {
        parse(text);
    } catch (const Error& e) {
        return e.kind();
    }
    return ErrorKind::OSError;  // stands for "accepted" in these tests
}

// The message carries the place of the error as well as its reason, so comparing it whole also
// checks the line, column and offset.
std::string message_of(std::string_view text) {
    try {
        parse(text);
    } catch (const Error& e) {
        return e.message();
    }
    return "accepted";
}

// The object inside the array has its names sorted too, while the items 3, 1 stay as written:
// order means something in an array but not in an object.
TEST(JsonCanonical, SortsNamesAtEveryDepthAndKeepsArrayOrder) {
    const Value v = parse(R"({"b": {"y": 1, "x": [3, 1, {"d": 0, "c": 0}]}, "a": "z"})");
    EXPECT_EQ(canonical(v), R"({"a":"z","b":{"x":[3,1,{"c":0,"d":0}],"y":1}})");
}

TEST(JsonCanonical, BuiltObjectsSortToo) {
    const Value v(Object{{"b", Value("x")}, {"a", Value("\xc3\xa9/")}});
    EXPECT_EQ(canonical(v), R"({"a":"\u00e9/","b":"x"})");
}

TEST(JsonCanonical, NamesSortByCodePointLoneSurrogatesIncluded) {
    // U+D7FF < lone U+D800 < U+E000 < U+FFFF < U+1F600, as Python sorts str.
    const Value v =
        parse(R"({"\ud83d\ude00": 5, "\uffff": 4, "\ue000": 3, "\ud800": 2, "\ud7ff": 1, "z": 0})");
    EXPECT_EQ(canonical(v), R"({"z":0,"\ud7ff":1,"\ud800":2,"\ue000":3,"\uffff":4,"\ud83d\ude00":5})");
}

TEST(JsonNumbers, WholeNumbersKeepEveryDigit) {
    // The first two need more than 64 bits, so passing them through a machine integer or a double
    // would lose digits.
    const Value v = parse("[1180591620717411303424, -1180591620717411303424, -0, 0, 7]");
    const Array& a = v.as_array();
    EXPECT_EQ(a[0].as_number(), (Number{"1180591620717411303424", true}));  // 2^70
    EXPECT_EQ(a[1].as_number().text, "-1180591620717411303424");
    // A whole minus zero loses its sign, as Python's int does, whereas the fraction -0.0 in the
    // next test keeps it.
    EXPECT_EQ(a[2].as_number(), (Number{"0", true}));
    EXPECT_EQ(canonical(v), "[1180591620717411303424,-1180591620717411303424,0,0,7]");
}

TEST(JsonNumbers, FractionsAndExponentsAreNeverWhole) {
    // The kept text follows Python's repr of a double. Plain notation runs from 0.0001 up to below
    // 1e16, so 1e15 gets sixteen digits and ".0" while 1e16 becomes 1e+16, and exponents have at
    // least two digits. Values beyond the largest double are kept as 1e+999, which is still JSON
    // and overflows again when read. The zero with a huge exponent must give 0.0 although that
    // exponent fits no machine integer.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"1.0", "1.0"},
        {"1e0", "1.0"},
        {"-0.0", "-0.0"},
        {"0.1", "0.1"},
        {"1E2", "100.0"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e+16"},
        {"123456789012345678.0", "1.2345678901234568e+17"},
        {"0.0001", "0.0001"},
        {"0.00001", "1e-05"},
        {"1.5e-7", "1.5e-07"},
        {"1e100", "1e+100"},
        {"5e-324", "5e-324"},
        {"1e400", "1e+999"},
        {"-1e400", "-1e+999"},
        {"1e-400", "0.0"},
        {"-1e-400", "-0.0"},
        {"0.000e99999999999999999999", "0.0"},
        {"1.7976931348623159e308", "1e+999"},
    };
    for (const auto& [text, expected] : cases) {
        const Value v = parse(text);
        EXPECT_FALSE(v.as_number().whole) << text;
        EXPECT_EQ(v.as_number().text, expected) << text;
    }
    // Canonical text keeps the two kinds of number apart even though number_equals() treats both
    // as 1.
    EXPECT_NE(canonical(parse("1.0")), canonical(parse("1")));
}

// The comparison is by value and not by spelling, so 10e-1 equals 1. Strings, booleans and
// overflowed numbers answer false instead of throwing, so a caller need not check the type first.
TEST(JsonNumbers, NumberEqualsComparesValues) {
    EXPECT_TRUE(number_equals(parse("1"), 1));
    EXPECT_TRUE(number_equals(parse("1.0"), 1));
    EXPECT_TRUE(number_equals(parse("10e-1"), 1));
    EXPECT_FALSE(number_equals(parse("2"), 1));
    EXPECT_FALSE(number_equals(parse("1.5"), 1));
    EXPECT_FALSE(number_equals(parse("\"1\""), 1));
    EXPECT_FALSE(number_equals(parse("true"), 1));
    EXPECT_FALSE(number_equals(parse("1e400"), 1));
    EXPECT_TRUE(number_equals(Value::integer(-3), -3));
}

TEST(JsonReader, RepeatedNameKeepsFirstPlaceAndLastValue) {
    const Value v = parse(R"({"a": 1, "b": 2, "a": 3})");
    const Object& o = v.as_object();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].name, "a");
    // The later 3 replaces the value in the first slot, so "a" stays ahead of "b" and the object
    // has two members, not three.
    EXPECT_EQ(o[0].value, Value::integer(3));
    EXPECT_EQ(o[1].name, "b");

    // Large objects switch to an index; the rule is the same.
    std::string big = "{";
    for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // This makes 102 written members but only 100 distinct names. The repeats hit one name in the
    // middle and the last one added, and both must land in their old slots, 5 and 99.
    big += "\"k5\": \"last\", \"k99\": null}";
    const Value w = parse(big);
    ASSERT_EQ(w.as_object().size(), 100u);
    EXPECT_EQ(w.as_object()[5].value, Value("last"));
    EXPECT_TRUE(w.as_object()[99].value.is_null());
    EXPECT_EQ(w.find("k5")->as_string(), "last");
}

TEST(JsonReader, EscapesAndSurrogates) {
    // The raw string passes the backslashes on to parse() untouched, so its escapes are decoded by
    // the reader and not by the C++ compiler.
    const Value v = parse(
        R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u20ac", "\ud83d\ude00", "\uD83D\uDE00", "\ud800", "\udc00\ud800", "\ud800\u0041", "\ud800\ud800\udc00"])");
    const Array& a = v.as_array();
    EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(a[1].as_string(), "A\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(a[2].as_string(), "\xf0\x9f\x98\x80");  // a pair is the real character
    EXPECT_EQ(a[3].as_string(), "\xf0\x9f\x98\x80");
    EXPECT_EQ(a[4].as_string(), "\xed\xa0\x80");  // a lone one is kept
    // A low surrogate followed by a high one is in the wrong order to form a pair, so both are
    // kept as separate three-byte sequences.
    EXPECT_EQ(a[5].as_string(), "\xed\xb0\x80\xed\xa0\x80");
    EXPECT_EQ(a[6].as_string(),
              "\xed\xa0\x80"
              "A");
    EXPECT_EQ(a[7].as_string(), "\xed\xa0\x80\xf0\x90\x80\x80");
    EXPECT_EQ(
        canonical(v),
        R"(["\"\\/\b\f\n\r\t","A\u00e9\u20ac","\ud83d\ude00","\ud83d\ude00","\ud800","\udc00\ud800","\ud800A","\ud800\ud800\udc00"])");
    EXPECT_EQ(parse(canonical(v)), v);
}

TEST(JsonWriter, QuotingRules) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain / text", R"("plain / text")"},
        {"\"\\", R"("\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", R"("\u007f")"},
        {"\xc2\x80\xc3\xa9\xef\xbf\xbf", R"("\u0080\u00e9\uffff")"},
        {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
        {"", R"("")"},
    };
    for (const auto& [in, expected] : cases) {
        std::string out;
        append_quoted(out, in);
        EXPECT_EQ(out, expected);
    }
    std::string out;
    // The byte ff can never occur in UTF-8, so there is no character to write and the writer
    // throws.
    EXPECT_THROW(append_quoted(out, "\xff"), Error);
}

// A special character at every offset around the 8-byte steps of the scanners.
TEST(JsonReader, EscapesAtEveryOffset) {
    // Offsets 0 to 19 put the special character at every position of an 8-byte step at least
    // twice, and the 17 letters after it leave two full steps to scan once it has been handled.
    for (std::size_t before = 0; before < 20; ++before) {
        for (std::string_view special : {"\\\"", "\\n", "\\u00e9", "\xc3\xa9"}) {
            const std::string body = std::string(before, 'a') + std::string(special) + std::string(17, 'b');
            const Value v = parse("\"" + body + "\"");
            std::string expected = std::string(before, 'a');
            expected += special == "\\\"" ? "\"" : special == "\\n" ? "\n" : "\xc3\xa9";
            expected += std::string(17, 'b');
            ASSERT_EQ(v.as_string(), expected) << before << special;
            std::string again;
            // Quoting the decoded string sends the special character through the writer's scan at
            // the same offset, so both directions are covered.
            append_quoted(again, v.as_string());
            ASSERT_EQ(parse(again), v);
        }
    }
}

TEST(JsonReader, InvalidUtf8IsTextDecodeError) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\"\xff\"", "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
        {"\"\x80\"", "'utf-8' codec can't decode byte 0x80 in position 1: invalid start byte"},
        {"\"\xc0\xaf\"",
         "'utf-8' codec can't decode byte 0xc0 in position 1: invalid start byte"},  // overlong
        {"\"\xe0\x80\xaf\"", "'utf-8' codec can't decode byte 0xe0 in position 1: invalid continuation byte"},
        {"\"\xed\xa0\x80\"", "'utf-8' codec can't decode byte 0xed in position 1: invalid continuation byte"},
        {"\"\xf4\x90\x80\x80\"",
         "'utf-8' codec can't decode byte 0xf4 in position 1: invalid continuation byte"},
        {"\"\xf5\x80\x80\x80\"", "'utf-8' codec can't decode byte 0xf5 in position 1: invalid start byte"},
        {"\"\xe1\x80\x41\"", "'utf-8' codec can't decode bytes in position 1-2: invalid continuation byte"},
        {"[]\xe2\x82", "'utf-8' codec can't decode bytes in position 2-3: unexpected end of data"},
        {"{\"a\": 1} \xf0", "'utf-8' codec can't decode byte 0xf0 in position 9: unexpected end of data"},
        // Checked before the JSON: broken text that is also broken JSON is a decode error.
        {"[,\xff", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(kind_of(text), ErrorKind::TextDecodeError) << message;
        EXPECT_EQ(message_of(text), message);
    }
}

TEST(JsonReader, MalformedTextIsMalformedJson) {
    // Among these are texts that looser readers take: NaN and Infinity, single quotes, trailing
    // commas, leading zeros, raw control characters inside strings, and form feed or no-break
    // space used as white space.
    const std::string_view cases[] = {
        "",
        "   ",
        "[1,]",
        "{\"a\": 1,}",
        "[1 2]",
        "{'a': 1}",
        "['a']",
        "01",
        "-01",
        "1.",
        ".5",
        "1e",
        "1e+",
        "+1",
        "-",
        "NaN",
        "Infinity",
        "-Infinity",
        "[1] x",
        "{} {}",
        "\"abc",
        "\"abc\\",
        "\"a\x01b\"",
        "\"a\nb\"",
        "\"\\x41\"",
        "\"\\u12\"",
        "\"\\u12g4\"",
        "\"\\ud800\\uzzzz\"",
        "{\"a\" 1}",
        "{\"a\": }",
        "{1: 2}",
        "[",
        "{",
        "{\"a\"",
        "tru",
        "True",
        "nul",
        "\xef\xbb\xbf{}",  // a byte-order mark is U+FEFF, not white space
        "\f[]",
        "\xc2\xa0[]",
    };
    for (std::string_view text : cases) EXPECT_EQ(kind_of(text), ErrorKind::MalformedJson) << text;
    EXPECT_EQ(message_of("[1,]"), "Expecting value: line 1 column 4 (char 3)");
    EXPECT_EQ(message_of("{\n  \"a\": 1 \"b\"}"), "Expecting ',' delimiter: line 2 column 10 (char 11)");
    // Offsets in these messages count characters, not bytes: the two-byte é counts once, which
    // puts x at 4 where a byte count would say 5. Decode errors count bytes instead.
    EXPECT_EQ(message_of("\"\xc3\xa9\" x"), "Extra data: line 1 column 5 (char 4)");
}

TEST(JsonReader, AcceptsAnyLayout) {
    // Space, tab, carriage return and line feed may stand around any token, before the first and
    // after the last included, and inside empty containers.
    const Value v = parse(" \r\n\t{ \"a\" :\r\n[ true , false , null ] , \"b\" : { } , \"c\" : [ ] }\r\n ");
    EXPECT_EQ(canonical(v), R"({"a":[true,false,null],"b":{},"c":[]})");
    EXPECT_EQ(parse("\"\x7f\""), Value("\x7f"));  // DEL is not a control character for the reader
    EXPECT_EQ(parse("-12"), Value::integer(-12));
}

TEST(JsonReader, DeepNestingEndsInAnErrorOrAValue) {
    // Nesting this deep could exhaust the stack of a reader that recursed without a bound.
    // Unclosed arrays, closed arrays and unclosed objects must all end in an ordinary error.
    EXPECT_EQ(kind_of(std::string(100000, '[')), ErrorKind::MalformedJson);
    EXPECT_EQ(kind_of(std::string(100000, '[') + std::string(100000, ']')), ErrorKind::MalformedJson);
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
    EXPECT_EQ(kind_of(deep), ErrorKind::MalformedJson);

    // Exactly kMaxDepth levels are read, and canonical() must manage the same depth. One more pair
    // of brackets around the same text is refused.
    const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
    const Value v = parse(ok);
    EXPECT_EQ(canonical(v), ok);
    EXPECT_EQ(kind_of("[" + ok + "]"), ErrorKind::MalformedJson);
}

// Each limit of the reader's budget: text at the limit is read, one byte or value more is refused
// with a message naming the limit and the place where it was passed.
TEST(JsonReader, BudgetLimitsAreRefusedWhereTheyArePassed) {
    const std::string name(kMaxNameBytes, 'n');
    const std::string digits(kMaxNumberBytes, '7');
    // "[0" already holds two values, the array and its first item, which is why the loop starts at
    // 2 and the total comes to exactly kMaxValues.
    std::string values = "[0";  // the array and its items: kMaxValues values
    for (std::size_t i = 2; i < kMaxValues; ++i) values += ",0";
    std::string repeats = "{\"a\":0";  // replaced values count too
    // The object and its first member make two values, so the count again reaches kMaxValues,
    // though the object ends up with a single member. Names are not counted as values.
    for (std::size_t i = 2; i < kMaxValues; ++i) repeats += ",\"a\":0";
    std::string escaped_name;  // six bytes of text each, one byte once read: the limit counts those
    for (std::size_t i = 0; i < kMaxNameBytes; ++i) escaped_name += "\\u0041";
    const std::string name_at = " bytes starting at: line 1 column 2 (char 1)";
    // The text at the limit is 2 * kMaxValues - 2 characters long without its bracket. The comma
    // of the extra item takes that offset and the item the next one, 2 * kMaxValues - 1, which is
    // column 2 * kMaxValues.
    const std::string values_at = " values at: line 1 column " + std::to_string(2 * kMaxValues) + " (char " +
                                  std::to_string(2 * kMaxValues - 1) + ")";
    struct Case {
        std::string text, message;
    };
    // Long names and numbers are reported where they start, too many values at the first value
    // over the limit. Signs, points and exponents count toward a number's length. The name that is
    // never closed must be refused for its length, so the limit applies before the closing quote
    // is found. With repeated members of six characters each, the value over the limit sits at
    // offset 6 * kMaxValues - 1.
    const Case cases[] = {
        {"{\"" + name + "\": 1}", "accepted"},
        {"{\"" + name + "n\": 1}", "Name longer than " + std::to_string(kMaxNameBytes) + name_at},
        {"{\"" + escaped_name + "\": 1}", "accepted"},
        {"{\"" + escaped_name + "\\u0041\": 1}",
         "Name longer than " + std::to_string(kMaxNameBytes) + name_at},
        {"{\"" + name + "n", "Name longer than " + std::to_string(kMaxNameBytes) + name_at},  // never closed
        {"[" + digits + "]", "accepted"},
        {"[-" + digits.substr(1) + "]", "accepted"},
        {"[" + digits + "7]", "Number longer than " + std::to_string(kMaxNumberBytes) +
                                  " bytes starting at: line 1 column 2 (char 1)"},
        {"[1, " + digits.substr(2) + ".5e+1]", "Number longer than " + std::to_string(kMaxNumberBytes) +
                                                   " bytes starting at: line 1 column 5 (char 4)"},
        {values + "]", "accepted"},
        {values + ",0]", "More than " + std::to_string(kMaxValues) + values_at},
        {values + ",[]]", "More than " + std::to_string(kMaxValues) + values_at},
        {repeats + "}", "accepted"},
        {repeats + ",\"a\":0}", "More than " + std::to_string(kMaxValues) + " values at: line 1 column " +
                                    std::to_string(6 * kMaxValues) + " (char " +
                                    std::to_string(6 * kMaxValues - 1) + ")"},
        // An error before the limit is passed is the one reported.
        {"[1,,[" + digits + "7]]", "Expecting value: line 1 column 4 (char 3)"},
    };
    // Only the first 40 characters go into the failure note, since the texts at the limits can be
    // very long.
    for (const Case& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text.substr(0, 40);
    // Six bytes of escape give one byte of name, so the text is far longer than the limit while
    // the name kept is exactly at it.
    EXPECT_EQ(parse("{\"" + escaped_name + "\": 1}").as_object()[0].name, std::string(kMaxNameBytes, 'A'));
}

// json::parse reads a text its caller holds already: the strings it keeps are bounded by it, and
// any number of them is read.
TEST(JsonReader, ParseKeepsStringsBeyondTheFileReadersBudget) {
    // With its quotes an item takes 60002 bytes, and 60003 with the comma that separates it from
    // the next.
    const std::string item = "\"" + std::string(60000, 's') + "\"";
    std::string text = "[" + item;
    while (text.size() <= kMaxHeldBytes + item.size()) text += "," + item;
    text += "]";
    // For k items the text is k * 60003 + 1 bytes long: two brackets but one comma fewer than
    // items. The integer division drops the odd byte and gives k.
    EXPECT_EQ(parse(text).as_array().size(), text.size() / (item.size() + 1));
}

TEST(JsonWriter, PlainKeyFileLayout) {
    const Object obj{
        {"private_key", Value("")}, {"public_key", Value("AAAA")}, {"algorithm", Value("X\xc3\xa9")}};
    // Unlike canonical(), this writer keeps the members in the order they were given and puts a
    // space after commas and colons. Non-ASCII characters are still escaped.
    EXPECT_EQ(write_inline(obj), R"({"private_key": "", "public_key": "AAAA", "algorithm": "X\u00e9"})");
    EXPECT_EQ(write_inline(Object{}), "{}");
}

TEST(JsonWriter, CreltLayout) {
    const Object obj{
        {"format_version", Value::integer(1)},
        {"tool_version", Value("0.3.0")},
        {"extra", Value(Object{{"z", Value(Array{Value(true), Value(nullptr)})}, {"a", Value("/")}})}};
    // Only the outermost members get lines of their own; nested values stay inline, with "z"
    // before "a" as built. No line end follows the closing brace, so comparing the whole text
    // would catch one being added.
    EXPECT_EQ(write_indented(obj, "\n"),
              "{\n  \"format_version\": 1,\n  \"tool_version\": \"0.3.0\",\n"
              "  \"extra\": {\"z\": [true, null], \"a\": \"/\"}\n}");
    EXPECT_EQ(write_indented(obj, "\r\n"),
              "{\r\n  \"format_version\": 1,\r\n  \"tool_version\": \"0.3.0\",\r\n"
              "  \"extra\": {\"z\": [true, null], \"a\": \"/\"}\r\n}");
    // The carriage returns are only layout between tokens, so the value read back equals the one
    // written.
    EXPECT_EQ(parse(write_indented(obj, "\r\n")), Value(obj));
    // Starting from a string that is not empty shows that append_value() adds to its target and
    // leaves what is already there.
    std::string out = "x=";
    append_value(out, obj[2].value);
    EXPECT_EQ(out, R"(x={"z": [true, null], "a": "/"})");
}

TEST(JsonDisplay, ShowsValuesAsPythonStrDoes) {
    // A string on its own is shown bare, but inside a container it is quoted as Python's repr
    // does: single quotes by default, double quotes if it holds only an apostrophe, and single
    // quotes with \' if it holds both kinds. Printable é stays as it is, while DEL, the no-break
    // space and a lone surrogate are escaped.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\"0.3.0\"", "0.3.0"},
        {"\"it's \\\"x\\\"\"", "it's \"x\""},
        {"2", "2"},
        {"1.0", "1.0"},
        {"1e400", "inf"},
        {"-1e400", "-inf"},
        {"true", "True"},
        {"false", "False"},
        {"null", "None"},
        {"[]", "[]"},
        {"{}", "{}"},
        {R"([1, "a", null, [true], {"k": 1.5}])", "[1, 'a', None, [True], {'k': 1.5}]"},
        {R"(["it's", "a'\"b", "\\", "\n\t\u0001\u007f\u00e9\u00a0\ud800"])",
         R"(["it's", 'a\'"b', '\\', '\n\t\x01\x7f)"
         "\xc3\xa9"
         R"(\xa0\ud800'])"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(display(parse(text)), shown) << text;
}

TEST(JsonValue, FindLooksUpMembers) {
    Value v = parse(R"({"a": 1, "b": "x"})");
    ASSERT_NE(v.find("b"), nullptr);
    EXPECT_EQ(v.find("b")->as_string(), "x");
    EXPECT_EQ(v.find("c"), nullptr);
    // Asking something other than an object for a member gives null, the same answer as for a name
    // that is absent.
    EXPECT_EQ(parse("[1]").find("a"), nullptr);
    // On a value that is not const, find() points into the value itself, so the assignment shows
    // up in the canonical text below.
    v.find("b")->as_string() = "y";
    EXPECT_EQ(canonical(v), R"({"a":1,"b":"y"})");
}

// Texts cross to Python as the hex of their bytes.
std::string to_hex(std::string_view s) {
    // Hex contains no comma, space, line feed or zero byte, so the scripts can use the first three
    // as separators and a command-line argument can carry any text.
    return test_support::hex(as_bytes(s));
}
std::string from_hex(std::string_view h) {
    return std::string(as_text(test_support::unhex(h)));
}

bool have_python() {
    // Zero means that python3 started and could import json. If it is missing, the shell returns
    // another status, and the redirection keeps its complaint out of the test output.
    return std::system("python3 -c 'import json' >/dev/null 2>&1") == 0;
}

// Runs a Python script with one argument; its standard output split into lines.
std::vector<std::string> run_python(const std::string& script, const std::string& arg) {
    const std::optional<std::string> printed = test_support::python_output(script, arg);
    // An empty result makes the caller's check of the line count fail, so a script that could not
    // run is not taken for a match.
    if (!printed) return {};
    const std::string& output = *printed;
    std::vector<std::string> lines;
    // Only text ended by a line feed counts as a line, and print() always ends with one. Empty
    // lines are kept, so the lines stay at the positions the callers expect.
    for (std::size_t start = 0, nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(output.substr(start, nl - start));
    }
    return lines;
}

// Python's json module is the model for the canonical text and its str() for display(); the
// one difference is an overflowed number, which Python writes as Infinity (not JSON).
TEST(JsonCrossCheck, MatchesPython) {
    if (!have_python()) GTEST_SKIP() << "python3 not available";
    const std::vector<std::string> docs = {
        R"({"b": 1, "a": 2})",
        R"({"ml_dsa_65_signature": "", "format_version": 1, "tool_version": "0.3.0", "algorithm": "hybrid"})",
        R"({"x": [1.0, 2.5e10, 1e22, -0.0, 0.001, 3.14159, 1e-7, 123456789.123456789, 9007199254740993.0]})",
        R"({"n": 123456789012345678901234567890, "m": -0, "o": {"q": {"p": [{}]}}})",
        R"({"s": "\u00e9\u20ac\ud83d\ude00\ud800\udc00\ud800 /\\\"\b\f\n\r\t\u0000\u001f\u007f\u0080"})",
        R"({"\u00e9": 1, "e": 2, "\ud83d\ude00": 3, "\uffff": 4, "\ud800": 5, "": 6, "E": 7})",
        R"([true, false, null, "", [], {}, "it's", "a'\"b", 1E400])",
        R"({"a": 1, "a": 2, "b": {"c": 1, "c": [3]}})",
    };
    std::string arg;
    // Joining the documents lets one Python process handle them all. No document is empty, so
    // testing whether arg is empty tells the first from the rest.
    for (const auto& d : docs) arg += (arg.empty() ? "" : ",") + to_hex(d);
    // Two lines are printed per document, the canonical text and then the hex of str(). Infinity
    // is replaced only in the first, because display() shows an overflowed number as inf just as
    // Python does.
    const std::vector<std::string> lines = run_python(
        "import json,sys\n"
        "for h in sys.argv[1].split(','):\n"
        "    o = json.loads(bytes.fromhex(h).decode())\n"
        "    print(json.dumps(o, sort_keys=True, separators=(',', ':'), "
        "ensure_ascii=True).replace('Infinity', '1e+999'))\n"
        "    print(str(o).encode('utf-8', 'surrogatepass').hex())\n",
        arg);
    // This must stop the test rather than merely record a failure, since the loop below indexes up
    // to 2 * docs.size() - 1.
    ASSERT_EQ(lines.size(), 2 * docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const Value v = parse(docs[i]);
        EXPECT_EQ(canonical(v), lines[2 * i]) << docs[i];
        EXPECT_EQ(to_hex(display(v)), lines[2 * i + 1]) << docs[i];
    }
}

// Random documents, half of them damaged by inserting, dropping or repeating bytes, read by
// Python (decode as UTF-8, then json.loads) and by parse(): same verdict, same canonical text.
// Python's reader also takes NaN and Infinity, which are not JSON; those cases are left out.
TEST(JsonCrossCheck, RandomTextsReadAsPythonReadsThem) {
    if (!have_python()) GTEST_SKIP() << "python3 not available";
    const char* script = R"PY(
import random, json, sys
random.seed(int(sys.argv[1]))
atoms = ['0', '-0', '1', '-1', '1.0', '1e5', '1E-5', '-0.0', '12345678901234567890123', '0.1', '1.5e300',
         '1e400', 'true', 'false', 'null', '""', '"a"', '"\\u00e9"', '"\\ud800"', '"\\udc00\\ud800"',
         '"\\ud83d\\ude00"', '"\\n\\t\\"\\\\\\/"', '"\u00e9"', '"\U0001F600"']
keys = ['"a"', '"b"', '"A"', '"\u00e9"', '"\\ud800"', '"\U0001F600"', '"\\uffff"', '""', '"a"']
def gen(d=0):
    r = random.random()
    if d > 4 or r < 0.4:
        return random.choice(atoms)
    if r < 0.7:
        return '[' + ', '.join(gen(d + 1) for _ in range(random.randint(0, 4))) + ']'
    return '{' + ','.join(random.choice(keys) + ':' + gen(d + 1) for _ in range(random.randint(0, 4))) + '}'
noise = [b' ', b',', b'[', b']', b'{', b'}', b':', b'"', b'\\', b'0', b'-', b'.', b'e', b'\x01', b'\xff',
         b'\xed\xa0\x80', b'\xc3', b'\xef\xbb\xbf', b'u', b'x']
for i in range(3000):
    s = gen().encode('utf-8')
    if random.random() < 0.5:
        for _ in range(random.randint(1, 3)):
            k = random.randrange(len(s) + 1)
            op = random.random()
            if op < 0.4:
                s = s[:k] + random.choice(noise) + s[k:]
            elif op < 0.8:
                s = s[:k] + s[k + 1:]
            else:
                s = s[:k] + s[k:k + random.randint(1, 3)] * 2 + s[k + 3:]
    try:
        t = s.decode('utf-8')
        try:
            # Python writes an overflowed number as Infinity, which is not JSON; we write 1e+999.
            r = 'OK ' + json.dumps(json.loads(t), sort_keys=True, separators=(',', ':'),
                                   ensure_ascii=True).replace('Infinity', '1e+999')
        except json.JSONDecodeError:
            r = 'MalformedJson'
    except UnicodeDecodeError:
        r = 'TextDecodeError'
    print(s.hex(), r)
)PY";
    // The argument seeds Python's generator, so running again with the same Python gives the same
    // texts and a failure can be reproduced.
    const std::vector<std::string> lines = run_python(script, "20261215");
    ASSERT_EQ(lines.size(), 3000u);
    int accepted = 0;
    for (const std::string& line : lines) {
        // The first space ends the hex; later ones belong to the canonical text. If the damage
        // removed every byte, the line begins with the space, sp is 0 and the empty text is
        // compared like the others.
        const std::size_t sp = line.find(' ');
        const std::string text = from_hex(line.substr(0, sp));
        const std::string expected = line.substr(sp + 1);
        std::string got;
        try {
            // Counting comes after canonical() has returned, so a text that is read but cannot be
            // written is not counted as accepted.
            got = "OK " + canonical(parse(text));
            ++accepted;
        } catch (const Error& e) {
            // The names of the errors are what the script prints for its two kinds of refusal, so
            // one string comparison covers both the verdict and the text.
            got = std::string(e.name());
        }
        EXPECT_EQ(got, expected) << text;
    }
    EXPECT_GT(accepted, 1000);  // the damage leaves enough valid texts to compare
}

}  // namespace
}  // namespace orrelin::json
