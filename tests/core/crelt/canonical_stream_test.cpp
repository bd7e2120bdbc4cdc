/*
 * Checks that crelt::stream_canonical turns a JSON file into compact text with sorted names, piece
 * by piece, while a second view hands on the decoded text of one chosen member. Each test writes
 * its text to the fixture's file, opens it as a Document with a small buffer, and joins the pieces
 * that stream() has copied out. The joined text has to come out the same whatever the buffer size.
 */
#include "core/crelt/canonical.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

#include "core/text/json_file_differential.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;
using json_file::Document;
using json_file::Options;

const std::array<std::string_view, 2> kSignatures = {"ed25519_signature", "ml_dsa_65_signature"};

class CanonicalStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side from writing over each other's
        // file. Tests within one process share the name, one after another.
        file_ = json_file_differential::scratch_folder() /
                ("orrelin-canonical-" + std::to_string(::getpid()) + ".crelt");
    }
    void TearDown() override { fs::remove(file_); }

    struct Piece {
        std::string canonical, tapped;
        bool same_bytes;  // both views over the same memory
    };
    std::vector<Piece> stream(const Document& doc, std::span<const std::string_view> leave_out,
                              std::string_view tap) {
        std::vector<Piece> pieces;
        // The pieces are copied, so the tests need not rely on the views after the callback
        // returns. The addresses have to be compared in here, since the copies have their own; an
        // empty tap counts as not shared.
        crelt::stream_canonical(doc, leave_out, tap, [&](std::string_view c, std::string_view t) {
            pieces.push_back({std::string(c), std::string(t), !t.empty() && c.data() == t.data()});
        });
        return pieces;
    }

    fs::path file_;
};

// A crelt-like file: the tapped member long and plain, the signatures left out.
TEST_F(CanonicalStreamTest, PlainLongMemberIsItsOwnCanonicalText) {
    // With canonical pieces of at most 64 bytes, these 1000 characters need at least 16 pieces, so
    // the joins are really tested.
    const std::string data(1000, 'Q');
    const std::string text =
        "{\n  \"version\": \"1.0\",\n  \"encrypted_data\": \"" + data +
        "\",\n  \"ed25519_signature\": \"c2ln\",\n  \"ml_dsa_65_signature\": \"bWw=\"\n}";
    json_file_differential::write(file_, text);
    const Document doc = Document::read(file_, Options{64, 16});
    std::string canonical, tapped;
    for (const Piece& p : stream(doc, kSignatures, "encrypted_data")) {
        EXPECT_LE(p.canonical.size(), 64u);
        // The file's bytes are handed over once, as both views.
        if (!p.tapped.empty()) {
            EXPECT_TRUE(p.same_bytes);
        }
        canonical += p.canonical;
        tapped += p.tapped;
    }
    EXPECT_EQ(canonical, "{\"encrypted_data\":\"" + data + "\",\"version\":\"1.0\"}");
    EXPECT_EQ(tapped, data);
}

TEST_F(CanonicalStreamTest, TappedTextIsDecodedWhileTheCanonicalTextIsEscaped) {
    struct Case {
        std::string text;
        std::string_view tap;
        std::string tapped;  // what the tapped pieces join to
    };
    const Case cases[] = {
        {R"({"m": "line\none \u00e9\ud83d\ude00 \ud800 / \/ end", "a": 1})", "m",
         "line\none \xc3\xa9\xf0\x9f\x98\x80 \xed\xa0\x80 / / end"},
        {R"({"m": "short", "a": 1})", "m", "short"},
        {R"({"m": ["not", "a string"], "a": "long enough to stay"})", "m", ""},
        {R"({"ed25519_signature": "left out, never tapped"})", "ed25519_signature", ""},
        {R"({"other": "a long string, not the tapped one", "m": "x"})", "m", "x"},
    };
    for (const Case& c : cases) {
        json_file_differential::write(file_, c.text);
        for (const std::size_t buffer : {1, 3, 8, 64}) {
            EXPECT_EQ(json_file_differential::compare(file_, c.text, Options{buffer, 4}, kSignatures, c.tap),
                      "")
                << c.text << " buffer " << buffer;
            const Document doc = Document::read(file_, Options{buffer, 4});
            std::string tapped;
            for (const Piece& p : stream(doc, kSignatures, c.tap)) tapped += p.tapped;
            EXPECT_EQ(tapped, c.tapped) << c.text << " buffer " << buffer;
        }
    }
}

TEST_F(CanonicalStreamTest, NestedStringsInTheFileAreSortedAndStreamedAtEveryDepth) {
    const std::string text =
        R"({"z": {"b": ["a long string in an array", {"y": "another long one\t", "x": 1}], "a": null},)"
        R"( "a": [true, "long string number three"], "m": 1.50, "ml_dsa_65_signature": "long but left out"})";
    json_file_differential::write(file_, text);
    // Names are sorted inside the nested objects too, while array elements keep their order; 1.50
    // is written as 1.5.
    const std::string expected =
        R"({"a":[true,"long string number three"],"m":1.5,)"
        R"("z":{"a":null,"b":["a long string in an array",{"x":1,"y":"another long one\t"}]}})";
    for (const std::size_t buffer : {1, 2, 5, 16, 1024}) {
        const Document doc = Document::read(file_, Options{buffer, 8});
        std::string canonical;
        for (const Piece& p : stream(doc, kSignatures, "")) {
            EXPECT_LE(p.canonical.size(), buffer);
            EXPECT_TRUE(p.tapped.empty());
            canonical += p.canonical;
        }
        EXPECT_EQ(canonical, expected) << "buffer " << buffer;
    }
}

}  // namespace
}  // namespace orrelin
