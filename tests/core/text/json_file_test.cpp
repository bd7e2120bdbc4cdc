/*
 * Checks the streaming JSON reader, which leaves long strings in the file and keeps their offset
 * and length, mainly by holding it against json::parse on the same text. The first tests compare
 * the byte scans with their portable twins. The fixture then writes a text to a scratch file and
 * reads it under many buffer sizes and inline limits, expecting the same value or the same error.
 * Later tests pin down what such a comparison cannot show: the memory budget, the place of strings
 * left in the file, partial reads, files that change after the read, and pipes. A Document goes
 * back to its source for long strings, so a test must leave the file in place until it has
 * finished with the document.
 */
#include "core/io/json_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <random>
#include <thread>

#include "core/base/cpu.hpp"
#include "core/io/file_sink.hpp"
#include "core/io/input.hpp"
#include "core/io/output.hpp"
#include "core/io/pending.hpp"
#include "core/io/spool_sink.hpp"
#include "core/text/json_file_differential.hpp"
#include "core/text/scan.hpp"
#include "core/text/utf8.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;
using json_file::Document;
using json_file::Options;
using test_support::error_of;

// ---- The vectorised scans and their portable twins ----

TEST(JsonFileScan, VectorisedAndPortableAgreeOnRandomBytes) {
    // The fixed seed makes each run see the same bytes, so the round number in a failure message
    // is enough to find the case again.
    std::mt19937_64 rng(11);
    // Mostly plain text, with every kind of byte a scan stops at sprinkled in.
    const std::array<char, 8> rare = {'"', '\\', '\x00', '\x1f', '\x7f', '\x80', '\xff', ' '};
    std::string data(4096, 'a');
    for (int round = 0; round < 2000; ++round) {
        // Two bytes in a thousand come from the rare set, about eight per buffer. The others are
        // 0x20 to 0x7e, a range that holds the quote and the backslash too, so a string scan stops
        // early far more often than the non-ASCII scan, which meets about two high bytes per
        // buffer.
        for (char& c : data)
            c = static_cast<char>(rng() % 1000 < 2 ? rare[rng() % rare.size()] : 0x20 + rng() % 0x5f);
        // The start is drawn first because the length depends on it. With start 99, 3997 bytes
        // remain and len is at most 3996, so the range ends inside the buffer. Odd starts and a
        // length of 0 both occur.
        const std::size_t start = rng() % 100, len = rng() % (data.size() - start);
        const char* p = data.data() + start;
        for (const bool plain : {true, false}) {
            ASSERT_EQ(text::find_string_stop(p, p + len, plain),
                      text::find_string_stop_portable(p, p + len, plain))
                << "round " << round << (plain ? " plain" : "");
        }
        ASSERT_EQ(text::find_non_ascii(p, p + len), text::find_non_ascii_portable(p, p + len))
            << "round " << round;
    }
}

TEST(JsonFileScan, PortableTwinFindsEachStopByte) {
    // Expected stops for one byte. A plain scan also stops at DEL and at bytes from 0x80 up; a
    // text scan lets these through and stops only at the quote, the backslash and control
    // characters.
    struct Case {
        char byte;
        bool plain_stop, text_stop;
    };
    const Case cases[] = {{'"', true, true},     {'\\', true, true},    {'\x00', true, true},
                          {'\x1f', true, true},  {'\x7f', true, false}, {'\x80', true, false},
                          {'\xff', true, false}, {'~', false, false}};
    // Set once for the whole test and reset at its end. The checks in between are EXPECTs, which
    // carry on after a failure; an ASSERT would return early and leave the setting on for later
    // tests.
    cpu::force_portable(true);
    for (const Case& c : cases) {
        // Trying all 70 positions puts the byte at each place of a 64-byte stretch and of the six
        // bytes after it, so whole blocks and a short tail are both covered.
        for (std::size_t at = 0; at < 70; ++at) {
            std::string s(70, 'x');
            s[at] = c.byte;
            const char* b = s.data();
            const char* e = b + s.size();
            // A scan that finds nothing returns the end pointer, not null.
            EXPECT_EQ(text::find_string_stop(b, e, true), c.plain_stop ? b + at : e)
                << int(c.byte) << " at " << at;
            EXPECT_EQ(text::find_string_stop(b, e, false), c.text_stop ? b + at : e)
                << int(c.byte) << " at " << at;
            // The cast matters where char is signed: '\x80' is then -128 and would compare as less
            // than 0x80.
            const bool high = static_cast<unsigned char>(c.byte) >= 0x80;
            EXPECT_EQ(text::find_non_ascii(b, e), high ? b + at : e);
        }
    }
    cpu::force_portable(false);
}

// ---- Against json::parse ----

class JsonFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's folder.
        // Tests within one process share the name, which works because TearDown removes the folder
        // after each of them.
        dir_ = json_file_differential::scratch_folder() / ("orrelin-json-file-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Every small buffer and inline limit, and the defaults.
    void expect_agree(std::string_view text, std::span<const std::string_view> leave_out = {},
                      std::string_view tap = {}) {
        const fs::path file = dir_ / "doc.json";
        json_file_differential::write(file, text);
        for (std::size_t buffer = 1; buffer <= 17; ++buffer) {
            for (const std::size_t limit : {0, 1, 5}) {
                const std::string diff =
                    json_file_differential::compare(file, text, Options{buffer, limit}, leave_out, tap);
                // A failed ASSERT returns from this helper only. The caller's loop goes on with
                // its next text, so one run can report several failing texts, each with its first
                // bad combination.
                ASSERT_EQ(diff, "") << "buffer " << buffer << ", inline limit " << limit
                                    << ", text: " << text;
            }
        }
        ASSERT_EQ(json_file_differential::compare(file, text, Options{}, leave_out, tap), "") << text;
    }

    fs::path dir_;
};

// Passed as the members to leave out of the canonical bytes. Texts without these names are
// unaffected, so the same list can go with each case.
const std::array<std::string_view, 2> kSignatures = {"ed25519_signature", "ml_dsa_65_signature"};

// A crelt-like document: CRLF layout, a long base64 member, signatures, numbers of every form.
const std::string kCrelt =
    "{\r\n  \"version\": \"1.0\",\r\n  \"encrypted_data\": "
    "\"Z0FBQUFBQm1hYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3"
    "ODk9PQ==\",\r\n  \"ed25519_signature\": \"c2lnbmF0dXJl\",\r\n  \"ml_dsa_65_signature\": "
    "\"bWxkc2E=\",\r\n"
    "  \"numbers\": [0, -0, 1, -12, 2.50, 1e400, -1E-400, 12345678901234567890123, 0.0001, 1e16, 1.5e-5, "
    "3E+2],\r\n"
    "  \"n\": null, \"t\": true, \"f\": false, \"nested\": {\"z\": [{}, [], \"\"], \"a\": {\"deep\": \"value "
    "here\"}}\r\n}";

// Escapes of every kind, raw UTF-8, DEL and lone surrogates, in a string long enough to leave inline.
const std::string kEscapes =
    R"({"s": "ab\"\\\/\b\f\n\r\tA\u0041\u00e9\u20ac\ud83d\ude00\uD83D\uDE00 \ud800 \udc00\ud800 \ud800\u0041 )"
    R"(\ud800\ud800\udc00 é€😀)"
    "\x7f"
    R"( end\ud800", "k\u00e9y": "\ud800", "z": "\udbff\udfff", "é": 1, "e\u0301": 2})";

TEST_F(JsonFileTest, AgreesWithParseOnValidTexts) {
    // 1000 levels is the deepest nesting expected to be read; the invalid texts below use 1001.
    const std::string deep_ok = std::string(1000, '[') + std::string(1000, ']');
    const std::string cases[] = {
        kCrelt,
        kEscapes,
        R"({"b": 1, "a": 2, "b": "a longer value", "a": {"x": []}, "c": [1, {"d": "e"}]})",
        R"([{"a": [{"b": {"c": "deep string value"}}]}, [], {}, "", "short"])",
        R"("just a string, top level")",
        " 12 ",
        "\t\r\n true \n",
        "-0.0",
        R"({"": "", "\u0000": "\u0000", "A": 4, "z": 2, "\u00e9x": 3})",
        R"({"k": "\\\\\\\\\\\\\\\\\\\\\\\\\\"})",
        deep_ok,
    };
    // The tap collects the text of a top-level string member. Where a text has no
    // "encrypted_data", the expected tapped text is empty.
    for (const std::string& text : cases) expect_agree(text, kSignatures, "encrypted_data");
    // A second pass taps the string full of escapes and lone surrogates, so the tapped text has to
    // be the decoded one, not the bytes of the file.
    expect_agree(kEscapes, {}, "s");
}

TEST_F(JsonFileTest, AgreesWithParseOnInvalidTexts) {
    const std::string deep_bad = std::string(1001, '[') + std::string(1001, ']');
    std::string deep_objects;
    // The objects are never closed, so the text is faulty at its end as well as too deep, and both
    // readers have to report the same fault.
    for (int i = 0; i < 1001; ++i) deep_objects += "{\"a\":";
    const std::string cases[] = {
        // JSON errors
        "",
        "   ",
        "{",
        R"({"a")",
        R"({"a":)",
        R"({"a":1)",
        R"({"a":1,)",
        "[1,]",
        "[1 2]",
        R"({"a" 1})",
        "{1:2}",
        "tru",
        "nul",
        "fals",
        "-",
        "-a",
        "01",
        "1.",
        "1.e5",
        "1e",
        "1e+",
        "[1.]",
        "[1e-]",
        R"("abc)",
        R"("a\)",
        R"("a\x")",
        R"("\u12")",
        R"("\u12)",
        R"("\ud800\u12")",
        R"("\ud800\u12)",
        R"("\ud800\)",
        R"("\ud800\x")",
        R"("\ud800\)",
        "\"a\tb\"",
        "\"a\nb\"",
        "\"long text then a control \x01 here\"",
        R"({"a":1}x)",
        "[1]]",
        "\xef\xbb\xbf{}",
        "NaN",
        "Infinity",
        "[1,,2]",
        R"({"a":"b",})",
        "\n\n  \"unterminated\n",
        deep_bad,
        deep_objects,
        // UTF-8 errors, which win over any JSON error wherever they are
        "\"\xff\"",
        "{\"a\xc3\":1}",
        "[1,\xe2\x82]",
        "\"abc\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xc0\xaf\"",
        "\"\xe0\x80\xaf\"",
        "\"abc\xe2\x82",
        "\"abc\xf0\x9f\x98",
        "{\"a\":1} \xff",
        "[1,,2]\xff",
        "\xc3",
        "\"a long string before the fault \xe2\x28\xa1 and after\"",
        "[1.] \x80",
        "\"\\u12\xc3\"",
    };
    for (const std::string& text : cases) expect_agree(text);
}

TEST_F(JsonFileTest, AgreesWithParseOnEveryTruncationAndOnMutations) {
    for (const std::string& doc : {kCrelt, kEscapes}) {
        // n runs from the empty text to one byte short of the whole, which the test of valid texts
        // covers. In kEscapes some cuts fall inside a multi-byte character, so the text then ends
        // in a UTF-8 error.
        for (std::size_t n = 0; n < doc.size(); ++n)
            expect_agree(doc.substr(0, n), kSignatures, "encrypted_data");
    }
    std::mt19937_64 rng(5);
    // JSON punctuation, letters that matter in escapes, numbers and literals, control bytes, and
    // then pieces of UTF-8: a lone continuation byte, lead bytes for two, three and four bytes,
    // and 0xff, which is never valid.
    const std::string bytes = std::string("\"\\{}[]:,u0aeE.-+ \n\t\x01\x7f") + "\x80\xc3\xe2\xed\xf0\xff";
    for (int round = 0; round < 200; ++round) {
        std::string doc = round % 2 ? kCrelt : kEscapes;
        // One to three bytes change: round 5 alters three bytes of kCrelt, round 6 one byte of
        // kEscapes. The result may still be valid JSON, which is fine, since compare handles both
        // outcomes.
        for (int k = 0; k < 1 + round % 3; ++k) doc[rng() % doc.size()] = bytes[rng() % bytes.size()];
        expect_agree(doc, kSignatures, "encrypted_data");
    }
}

// The limits on names and numbers hold through every buffer, a name's escape cut anywhere.
TEST_F(JsonFileTest, BudgetLimitsAreThoseOfParse) {
    const std::string n(json::kMaxNameBytes, 'n'), digits(json::kMaxNumberBytes, '5');
    const std::string cases[] = {
        "{\"" + n + "\": 1}",
        "{\"" + n + "n\": 1}",
        "{\"" + n.substr(6) + "\\u0041\": 1}",
        "{\"" + n.substr(3) + "\\u0041\": 1}",
        "{\"" + n.substr(3) + "\\ud800\\udc00\": 1}",
        // A waiting surrogate counts: the limit is passed at "c", before the control character.
        "{\"" + n.substr(5) + "\\ud800abc\x01\": 1}",
        "{\"" + n.substr(5) + "\\ud800\\x\": 1}",
        "{\"" + n,
        "[" + digits + "]",
        "[" + digits + "5]",
        "[0." + digits + "]",
    };
    for (const std::string& text : cases) expect_agree(text);
    std::string values = "[0";
    // Gives kMaxValues zeros, and the array itself is one value more. The second text below drops
    // the last ",0", which brings zeros and array together to exactly kMaxValues.
    for (std::size_t i = 1; i < json::kMaxValues; ++i) values += ",0";
    const fs::path file = dir_ / "doc.json";
    for (const std::string& text : {values + "]", values.substr(0, values.size() - 2) + "]"}) {
        json_file_differential::write(file, text);
        // These texts are long, so they are compared under one set of options instead of going
        // through expect_agree and its 52 reads.
        ASSERT_EQ(json_file_differential::compare(file, text, Options{7, 4}), "");
    }
}

// What a file's reader keeps in memory has a budget: names, numbers and short strings count, strings
// left in the file do not.
TEST_F(JsonFileTest, HeldBytesHaveABudget) {
    // The budget is the third option, 10 bytes here, with an inline limit of 4. "abc", "def" and
    // "ghij" use exactly 10 and pass; "k" makes 11, and the error points at its opening quote,
    // char 23. The two "abcdefgh" strings stay in the file and cost nothing. In the object, 5 for
    // the first name, 1 for its number and 5 for the second name make 11, so the error points at
    // the second name.
    const std::string over = "More than 10 bytes of names, numbers and short strings at: ";
    const struct {
        std::string text, outcome;
    } cases[] = {
        {R"(["abc", "def", "ghij"])", "read"},
        {R"(["abc", "def", "ghij", "k"])", "MalformedJson: " + over + "line 1 column 24 (char 23)"},
        {R"(["abcdefgh", "abcdefgh", "abc", "def", "ghij"])", "read"},
        {R"({"abcde": 1, "fghij": 2})", "MalformedJson: " + over + "line 1 column 14 (char 13)"},
        {R"([12345, 67890, 1])", "MalformedJson: " + over + "line 1 column 16 (char 15)"},
    };
    const fs::path file = dir_ / "doc.json";
    for (const auto& c : cases) {
        test_support::write_file(file, c.text);
        std::string outcome = "read";
        try {
            Document::read(file, Options{7, 4, 10});
        } catch (const Error& e) {
            outcome = json_file_differential::describe(e);
        }
        EXPECT_EQ(outcome, c.outcome) << c.text;
        // The same texts are read without complaint under the default options, so it is the small
        // budget that refuses them.
        EXPECT_NO_THROW(Document::read(file)) << c.text;
    }
}

TEST_F(JsonFileTest, LongStringsStayInTheFileWithTheirPlace) {
    const fs::path file = dir_ / "doc.json";
    test_support::write_file(file,
                             R"({"plain": "abcdef", "escaped": "ab\ncde", "utf8": "é-é-é", "short": "abc", )"
                             R"("short_escaped": "\u0041\ud83d\ude00", "lone": "abc\ud800"})");
    const Document doc = Document::read(file, Options{4, 5});
    const json::Value& root = doc.root();
    struct Case {
        const char* name;
        // The offset is that of the first byte after the opening quote, and the length counts
        // bytes in the file, without the quotes. "ab\ncde" has length 7 because its escape takes
        // two bytes, though it decodes to 6, still over the limit of 5. Any change to the text
        // above shifts these numbers.
        std::uint64_t offset, length;
        bool plain;
    };
    for (const Case& c : {Case{"plain", 11, 6, true}, Case{"escaped", 32, 7, false},
                          Case{"utf8", 51, 8, false}, Case{"lone", 126, 9, false}}) {
        const json::Value& v = *root.find(c.name);
        ASSERT_TRUE(v.is_file_string()) << c.name;
        EXPECT_EQ(v.as_file_string().offset, c.offset) << c.name;
        EXPECT_EQ(v.as_file_string().length, c.length) << c.name;
        EXPECT_EQ(v.as_file_string().plain, c.plain) << c.name;
    }
    // The limit counts decoded bytes: an escaped text longer than the limit stays in memory when
    // it decodes to no more (5 bytes from 18), and a lone surrogate at the end counts its 3 bytes.
    EXPECT_TRUE(root.find("short")->is_string());
    EXPECT_EQ(*root.find("short_escaped"), json::Value("A\xf0\x9f\x98\x80"));
    EXPECT_EQ(doc.string(*root.find("escaped")), "ab\ncde");
    EXPECT_EQ(doc.string(*root.find("lone")), "abc\xed\xa0\x80");
    // A plain string comes in the file's own pieces, none larger than the buffer.
    std::vector<std::string> pieces;
    // With a buffer of 4, the six bytes come as 4 and 2.
    doc.for_each_piece(*root.find("plain"), [&](std::string_view p) { pieces.emplace_back(p); });
    EXPECT_EQ(pieces, (std::vector<std::string>{"abcd", "ef"}));
    // Any other ends each piece on a whole character.
    doc.for_each_piece(*root.find("utf8"), [&](std::string_view p) {
        // Four bytes from the start of this string would end on the first half of the second é, so
        // a plain cut at the buffer size would fail here.
        std::size_t i = 0;
        std::uint32_t cp;
        while (i < p.size()) ASSERT_TRUE(text::next_code_point(p, i, cp)) << p;
    });
}

// read_around: the text around one long member read, the member taken as a plain string up to
// the first quote of the last bytes. Where the layout allows it, the document is read()'s once the
// member has been read whole; a byte a plain string cannot hold shows as NotAsRead on reading it.
TEST_F(JsonFileTest, ReadAroundTakesOneMemberOnTrustUntilItIsRead) {
    const std::string data(200, 'A');
    // Same: the member reads through and the document equals read()'s. NotAsRead: a document is
    // returned, but reading the member throws. None: no document is returned at all, and nothing
    // is thrown.
    enum class Outcome { Same, NotAsRead, None };
    struct Case {
        const char* what;
        std::string text;
        Outcome outcome;
    };
    // In "a long member after it", the first quote among the last bytes is the one closing "z", so
    // "d" is taken to run that far. The quotes in between then show up when it is read. "short"
    // gives None because 4 bytes are under the inline limit of 64.
    const Case cases[] = {
        {"members before and after", R"({"a": 1, "d": ")" + data + R"(", "z": [true]})", Outcome::Same},
        {"an escape inside", R"({"d": ")" + data + R"(\n)" + data + R"("})", Outcome::NotAsRead},
        {"non-ASCII inside", R"({"d": ")" + data + "\xc3\xa9" + data + R"("})", Outcome::NotAsRead},
        {"a long member after it", R"({"d": ")" + data + R"(", "z": ")" + data + R"("})", Outcome::NotAsRead},
        {"only nested", R"({"o": {"d": ")" + data + R"("}})", Outcome::None},
        {"repeated after it", R"({"d": ")" + data + R"(", "d": "x"})", Outcome::None},
        {"short", R"({"d": "AAAA", "z": 1})", Outcome::None},
        {"not JSON around it", R"({"d": ")" + data + R"(" "z": 1})", Outcome::None},
    };
    const Options options{16, 64};
    const fs::path file = dir_ / "around.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::write_file(file, c.text);
        const std::optional<Document> around = Document::read_around(file, "d", options);
        if (c.outcome == Outcome::None) {
            EXPECT_FALSE(around.has_value());
            continue;
        }
        ASSERT_TRUE(around.has_value());
        EXPECT_FALSE(around->confirmed());
        const json::Value& v = *around->root().find("d");
        if (c.outcome == Outcome::NotAsRead) {
            // A failed read must leave the document unconfirmed, so a caller cannot mistake the
            // rest of it for checked content.
            EXPECT_THROW(around->for_each_piece(v, [](std::string_view) {}), json_file::NotAsRead);
            EXPECT_FALSE(around->confirmed());
            continue;
        }
        const Document whole = Document::read(file, options);
        // Reading the member to its end is what confirms the document, so this call has to come
        // before the two checks below it.
        EXPECT_EQ(around->string(v), whole.string(*whole.root().find("d")));
        EXPECT_TRUE(around->confirmed());
        EXPECT_EQ(around->load(around->root()), whole.load(whole.root()));
    }
}

TEST_F(JsonFileTest, WritersRefuseAStringLeftInTheFile) {
    const fs::path file = dir_ / "doc.json";
    test_support::write_file(file, R"({"a": ["a long string"]})");
    // The string sits inside an array within the object, so the writers have to notice it at
    // depth, not just among the top-level members. load puts the text in memory, after which the
    // same value can be written.
    const Document doc = Document::read(file, Options{64, 4});
    EXPECT_THROW(json::canonical(doc.root()), std::logic_error);
    EXPECT_THROW(json::display(doc.root()), std::logic_error);
    EXPECT_THROW(json::write_inline(doc.root().as_object()), std::logic_error);
    EXPECT_EQ(json::canonical(doc.load(doc.root())), R"({"a":["a long string"]})");
}

TEST_F(JsonFileTest, FileErrorsAreThoseOfReadText) {
    for (const fs::path& p : {dir_ / "missing.json", dir_, dir_ / "missing" / "x.json"}) {
        // The expected error comes from read_text itself, so the two stay the same even if the
        // wording changes.
        const Error expected = error_of([&] { io::read_text(p); });
        const Error got = error_of([&] { Document::read(p); });
        EXPECT_EQ(got.kind(), expected.kind()) << p;
        EXPECT_EQ(got.message(), expected.message()) << p;
    }
}

TEST_F(JsonFileTest, AFileChangedSinceTheReadIsReportedAfterTheLastPiece) {
    const fs::path file = dir_ / "doc.json";
    struct Case {
        const char* text;
        std::size_t at;  // a byte inside the long string, replaced by another of the same kind
        char with;
    };
    // Each change keeps the file's length, so the size alone cannot give it away. The text of "s"
    // starts at byte 7: byte 10 is the backslash in the escaped text and "d" in the plain one,
    // where a quote leaves just "abc".
    const Case cases[] = {
        {R"({"s": "abcdefghijklmnop"})", 12, 'X'},    // plain
        {R"({"s": "abc\ndefghijklmnop"})", 14, 'X'},  // escaped
        {R"({"s": "abc\ndefghijklmnop"})", 10, 'q'},  // an escape no longer one
        {R"({"s": "abcdefghijklmnop"})", 10, '"'},    // the string ends early
    };
    for (const Case& c : cases) {
        test_support::write_file(file, c.text);
        const Document doc = Document::read(file, Options{4, 2});
        std::string text = c.text;
        text[c.at] = c.with;
        test_support::write_file(file, text);
        std::string seen;
        // The error leaves for_each_piece after pieces may already have gone to the callback, so
        // whatever a caller collects is provisional until the call returns.
        const Error e = error_of(
            [&] { doc.for_each_piece(*doc.root().find("s"), [&](std::string_view p) { seen += p; }); });
        EXPECT_EQ(e.kind(), ErrorKind::OSError) << c.text;
        EXPECT_EQ(e.message(), "'" + file.string() + "' changed while it was being read") << c.text;
    }
    // Cut short: the same.
    test_support::write_file(file, R"({"s": "abcdefghijklmnop"})");
    const Document doc = Document::read(file, Options{4, 2});
    // Ten bytes leave {"s": "abc, so the file ends inside the string.
    fs::resize_file(file, 10);
    const Error e = error_of([&] { doc.string(*doc.root().find("s")); });
    EXPECT_EQ(e.kind(), ErrorKind::OSError);
}

TEST_F(JsonFileTest, APipeReadsLikeAFile) {
    const std::string text = kCrelt;
    const json::Value expected = json::parse(text);
    const auto feed = [&](int fd) {
        std::size_t done = 0;
        while (done < text.size()) {
            // A write may take fewer bytes than asked, hence the loop. An error ends it, and
            // closing the descriptor afterwards is what lets the reader see the end of the input.
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    };
    // A FIFO by name.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until someone opens it for reading, so the open has to
    // happen on the writer's thread; on this one it would wait forever.
    std::thread writer([&] { feed(::open(fifo.c_str(), O_WRONLY)); });
    const Document from_fifo = Document::read(fifo, Options{7, 3});
    writer.join();
    // The writer is done and a pipe cannot be read twice, so the long strings have to come from
    // bytes the document kept.
    EXPECT_EQ(from_fifo.load(from_fifo.root()), expected);
    // A pipe's descriptor path.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer2([&] { feed(fds[1]); });
    const Document from_pipe = Document::read("/dev/fd/" + std::to_string(fds[0]), Options{5, 3});
    writer2.join();
    ::close(fds[0]);
    EXPECT_EQ(from_pipe.load(from_pipe.root()), expected);
    // Shows that the check above did cover a string left out of memory: the member is longer than
    // the inline limit of 3.
    EXPECT_TRUE(from_pipe.root().find("encrypted_data")->is_file_string());
}

}  // namespace
}  // namespace orrelin
