#include "core/text/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/base/cpu.hpp"
#include "support/test_support.hpp"

namespace orrelin::base64 {
namespace {

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(encode(as_bytes(plain)), text);
        EXPECT_EQ(decode(text), bytes_of(plain)) << text;
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
    const Bytes b = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(encode(b), "+/+/");
    EXPECT_EQ(encode_urlsafe(b), "-_-_");
    const Bytes two = {0xfb, 0xff};
    EXPECT_EQ(encode(two), "+/8=");
    EXPECT_EQ(encode_urlsafe(two), "-_8=");
}

TEST(Base64, RoundTripsAtEveryLength) {
    for (std::size_t n = 0; n <= 300; ++n) {
        const Bytes b = random_bytes(n, static_cast<std::uint32_t>(n));
        const std::string text = encode(b);
        ASSERT_EQ(text.size(), encoded_size(n));
        ASSERT_EQ(decode(text), b) << n;
        const SecretBytes s = decode_secret(text);
        ASSERT_EQ(Bytes(s.begin(), s.end()), b) << n;

        const std::string url = encode_urlsafe(b);
        ASSERT_EQ(url.find_first_of("+/"), std::string::npos);
        Bytes back;
        ASSERT_TRUE(decode_urlsafe(url, back)) << n;
        ASSERT_EQ(back, b) << n;
    }
}

// Against the definition, bit by bit, at every length around the vectorised steps' sizes and
// from unaligned addresses.
TEST(Base64, EncodingMatchesTheDefinition) {
    auto reference = [](ByteView b, const char* alphabet) {
        std::string out;
        for (std::size_t i = 0; i < b.size(); i += 3) {
            const std::size_t k = std::min<std::size_t>(3, b.size() - i);
            std::uint32_t v = 0;
            for (std::size_t j = 0; j < 3; ++j) v = v << 8 | (j < k ? b[i + j] : 0);
            for (std::size_t j = 0; j < 4; ++j) out += j <= k ? alphabet[v >> (18 - 6 * j) & 63] : '=';
        }
        return out;
    };
    const char* standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* urlsafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const Bytes all = random_bytes(70000, 99);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 130; ++n) lengths.push_back(n);
    lengths.push_back(65535);
    for (std::size_t n : lengths) {
        for (std::size_t offset : {0, 1, 7}) {
            const ByteView b = ByteView(all).subspan(offset, n);
            ASSERT_EQ(encode(b), reference(b, standard)) << n << " at " << offset;
            ASSERT_EQ(encode_urlsafe(b), reference(b, urlsafe)) << n << " at " << offset;
        }
    }
    // Every 6-bit value in every position of a group.
    Bytes ramp;
    for (int v = 0; v < 64; ++v)
        for (int pos = 0; pos < 4; ++pos) {
            const std::uint32_t w = static_cast<std::uint32_t>(v) << (18 - 6 * pos);
            ramp.insert(ramp.end(), {static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 8),
                                     static_cast<std::uint8_t>(w)});
        }
    EXPECT_EQ(encode(ramp), reference(ramp, standard));
    EXPECT_EQ(encode_urlsafe(ramp), reference(ramp, urlsafe));
}

TEST(Base64, EncodingInChunksOfThreeIsSeamless) {
    const Bytes b = random_bytes(1000, 7);
    const std::string whole = encode(b);
    for (std::size_t chunk : {3u, 12u, 15u, 300u, 999u}) {
        std::string pieced(encoded_size(b.size()), '?');
        std::size_t in = 0, out = 0;
        while (in < b.size()) {
            const std::size_t n = std::min(chunk, b.size() - in);
            encode_to(ByteView(b).subspan(in, n), pieced.data() + out);
            in += n;
            out += encoded_size(n);
        }
        EXPECT_EQ(pieced, whole) << chunk;
    }
}

// Expected results from Python's base64.b64decode (non-strict), the reader's model.
struct LenientCase {
    std::string_view text;
    std::optional<std::string_view> hex;  // nullopt: Base64Error
};

using test_support::hex;

// ---- In pieces --------------------------------------------------------------------------------

// Piece lengths covering n: one-character pieces, small ones (with empty pieces among them), or
// large ones, drawn from `rng`.
std::vector<std::size_t> random_cuts(std::size_t n, std::mt19937& rng, int kind) {
    std::vector<std::size_t> cuts;
    for (std::size_t left = n; left > 0;) {
        std::size_t k = 1;
        if (kind == 1) k = rng() % 8;
        if (kind == 2) k = 1 + rng() % 5000;
        k = std::min(k, left);
        cuts.push_back(k);
        left -= k;
    }
    if (kind == 1) cuts.push_back(0);
    return cuts;
}

// What a reader made of a text: its bytes, or its refusal (the message for the standard reader).
struct Verdict {
    bool ok = false;
    Bytes bytes;
    std::string message;
    bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Verdict& v) {
    return os << (v.ok ? "bytes " + hex(v.bytes) : "refused: " + v.message);
}

Verdict whole_verdict(std::string_view text, bool urlsafe) {
    Verdict v;
    if (urlsafe) {
        v.ok = decode_urlsafe(text, v.bytes);
        if (!v.ok) v.bytes.clear();
        return v;
    }
    try {
        v.bytes = decode(text);
        v.ok = true;
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Base64Error);
        v.message = e.message();
    }
    return v;
}

// Each piece goes into a buffer of exactly Decoder::room() bytes, followed by guard bytes that
// must come out untouched.
Verdict pieces_verdict(std::string_view text, const std::vector<std::size_t>& cuts, bool urlsafe) {
    constexpr std::size_t kGuard = 32;
    Decoder decoder(urlsafe);
    Verdict v;
    std::size_t at = 0;
    for (const std::size_t k : cuts) {
        const std::string_view piece = text.substr(at, k);
        at += piece.size();
        Bytes out(Decoder::room(piece.size()) + kGuard, 0xa5);
        const std::size_t n = decoder.update(piece, out.data());
        EXPECT_LE(n, Decoder::room(piece.size()));
        EXPECT_TRUE(std::all_of(out.end() - kGuard, out.end(), [](std::uint8_t b) { return b == 0xa5; }))
            << "written past the room of a piece of " << piece.size();
        v.bytes.insert(v.bytes.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(decoder.decoded(), v.bytes.size());
    }
    EXPECT_EQ(at, text.size()) << "the cuts do not cover the text";
    v.ok = decoder.finish();
    if (v.ok) return v;
    v.bytes.clear();
    if (urlsafe) return v;
    try {
        decoder.throw_error();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Base64Error);
        v.message = e.message();
    }
    return v;
}

// As pieces_verdict: each piece's text goes into exactly Encoder::room() characters and guards.
std::string encode_in_pieces(ByteView in, const std::vector<std::size_t>& cuts, bool urlsafe) {
    constexpr std::size_t kGuard = 16;
    Encoder encoder(urlsafe);
    std::string text;
    auto put = [&](std::size_t room, auto&& write) {
        std::string out(room + kGuard, '?');
        const std::size_t n = write(out.data());
        EXPECT_LE(n, room);
        EXPECT_EQ(out.substr(room), std::string(kGuard, '?')) << "written past the room of a piece";
        text.append(out, 0, n);
    };
    std::size_t at = 0;
    for (const std::size_t k : cuts) {
        const ByteView piece = in.subspan(at, std::min(k, in.size() - at));
        at += piece.size();
        put(Encoder::room(piece.size()), [&](char* out) { return encoder.update(piece, out); });
    }
    put(Encoder::room(0), [&](char* out) { return encoder.finish(out); });
    return text;
}

TEST(Base64, LenientReading) {
    const LenientCase cases[] = {
        {"Zm9v", "666f6f"},
        {"Zm 9v\n", "666f6f"},    // blanks and line breaks are skipped
        {"Zm9v!@#-_", "666f6f"},  // so is anything outside the alphabet
        {"=Zm9v", "666f6f"},      // "=" at the start of a group is skipped
        {"Zm=9v", "666f6f"},      // "=" after one data character too
        {"Zg==", "66"},
        {"Zg==Zm9v", "66"},  // "==" after two characters ends decoding
        {"Zm8=", "666f"},
        {"Zm8=garbage", "666f"},  // "=" after three characters ends decoding
        {"Zm9vZm8=Zm9v", "666f6f666f"},
        {"Z=g==", "66"},
        {"Z===g==", "66"},
        {"Zg=x=", "660c"},  // a lone "=" after two characters is skipped
        {"Zg=!=", "66"},    // skipped characters between the two "="
        {"QR==", "41"},     // unused low bits are ignored
        {"", ""},
        {"====", ""},
        {"Zg=", std::nullopt},  // two characters and one "=": incomplete
        {"Zg", std::nullopt},
        {"Z", std::nullopt},
        {"Zm9vZ", std::nullopt},
        {"Zm9vZg", std::nullopt},
        {"Zm9vZg=", std::nullopt},
        {"Zm9vZm8", std::nullopt},
        {"Zm9v\xc3\xa9", std::nullopt},  // non-ASCII
        {"Zg==\xc3\xa9", std::nullopt},  // non-ASCII after the end still counts
        {"\xed\xa0\x80Zm9v", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.hex) {
            EXPECT_EQ(hex(decode(c.text)), *c.hex) << c.text;
        } else {
            try {
                decode(c.text);
                ADD_FAILURE() << "accepted " << c.text;
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Base64Error) << c.text;
            }
            EXPECT_THROW(decode_secret(c.text), Error) << c.text;
        }
    }
}

TEST(Base64, ErrorMessagesNameTheFault) {
    auto message = [](std::string_view text) {
        try {
            decode(text);
        } catch (const Error& e) {
            return e.message();
        }
        return std::string("accepted");
    };
    EXPECT_EQ(
        message("Zm9vZ"),
        "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4");
    EXPECT_EQ(message("Zm9vZg"), "Incorrect padding");
    EXPECT_EQ(message("Zm9v\xff"), "string argument should contain only ASCII characters");
}

TEST(Base64, SkippedCharactersAnywhereInLongText) {
    // Line breaks at every width exercise the switch between whole groups and single characters.
    const Bytes b = random_bytes(5000, 11);
    const std::string text = encode(b);
    for (std::size_t width : {1u, 2u, 3u, 5u, 7u, 64u, 76u}) {
        std::string wrapped;
        for (std::size_t i = 0; i < text.size(); i += width) {
            wrapped += text.substr(i, width);
            wrapped += "\r\n";
        }
        EXPECT_EQ(decode(wrapped), b) << width;
    }
}

TEST(Base64, OneSkippedCharacterAtEveryPosition) {
    // Whole blocks are decoded many characters at a time; a single odd character anywhere in
    // a block must send it down the careful path without losing or shifting a byte.
    const Bytes b = random_bytes(150, 5);
    const std::string text = encode(b);
    for (std::size_t pos = 0; pos <= text.size(); ++pos) {
        for (char odd : {'!', '-', '_', ' ', '\x7f'}) {
            std::string t = text;
            t.insert(pos, 1, odd);
            ASSERT_EQ(decode(t), b) << pos << odd;
        }
        std::string t = text;
        t.insert(pos, "\xc3\xa9");
        ASSERT_THROW(decode(t), Error) << pos;
        t = encode_urlsafe(b);
        t.insert(pos, 1, '!');
        Bytes out;
        ASSERT_TRUE(decode_urlsafe(t, out));
        ASSERT_EQ(out, b) << pos;
    }
    // Characters of the other alphabet are skipped by the standard reader, however long the run.
    EXPECT_EQ(decode(std::string(100, '-') + "AAAA" + std::string(100, '_')), Bytes(3, 0));
}

TEST(Base64, UrlSafeReadingAsFernetReadersDo) {
    Bytes out;
    EXPECT_TRUE(decode_urlsafe("-_8=", out));
    EXPECT_EQ(hex(out), "fbff");
    EXPECT_TRUE(decode_urlsafe("+/8=", out));  // the standard characters are read as well
    EXPECT_EQ(hex(out), "fbff");
    EXPECT_TRUE(decode_urlsafe("\xff-_8=\xfe", out));  // bytes, so non-ASCII is skipped
    EXPECT_EQ(hex(out), "fbff");
    EXPECT_TRUE(decode_urlsafe("Zg=x=", out));
    EXPECT_EQ(hex(out), "660c");
    EXPECT_TRUE(decode_urlsafe("", out));
    EXPECT_TRUE(out.empty());

    out = {1, 2, 3};
    EXPECT_FALSE(decode_urlsafe("-_8", out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(decode_urlsafe("Z", out));
    EXPECT_FALSE(decode_urlsafe("Zm9vZg=", out));
}

// Random texts over the alphabet, "=", skipped characters and one non-ASCII letter, read by
// Python's base64.b64decode (the text as str) and urlsafe_b64decode (the text as bytes, as
// Fernet gets it) and by our two readers: same bytes or the same refusal.
TEST(Base64, RandomTextsReadAsPythonReadsThem) {
    if (std::system("python3 -c 'import base64' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not available";
    const std::string script = R"PY(
import random, base64, binascii, sys
random.seed(int(sys.argv[1]))
alpha = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
pool = list(alpha) + ['='] * 12 + [' ', '\n', '-', '_', '!', '\x00', '\u00e9']
def verdict(f, s):
    try:
        return f(s).hex() or '-'
    except ValueError:  # binascii.Error, and the non-ASCII refusal
        return 'ERR'
for i in range(4000):
    n = random.randint(0, 60) if random.random() < 0.8 else random.randint(40, 200)
    if random.random() < 0.5:
        s = base64.b64encode(random.randbytes(random.randint(0, n))).decode()
        for _ in range(random.randint(0, 3)):
            k = random.randrange(len(s) + 1)
            s = s[:k] + random.choice(pool) + s[k:]
    else:
        s = ''.join(random.choice(pool) for _ in range(n))
    b = s.encode('utf-8')
    print(b.hex() or '-', verdict(base64.b64decode, s), verdict(base64.urlsafe_b64decode, b))
)PY";
    const std::optional<std::string> printed = test_support::python_output(script, "20261215");
    ASSERT_TRUE(printed) << "python3 failed";
    const std::string& output = *printed;

    auto from_hex = [](const std::string& h) {
        std::string s;
        if (h == "-") return s;
        for (std::size_t i = 0; i + 1 < h.size(); i += 2)
            s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        return s;
    };
    std::mt19937 rng(67);
    auto verdict_std = [&](const std::string& text) -> std::string {
        EXPECT_EQ(pieces_verdict(text, random_cuts(text.size(), rng, 1), false), whole_verdict(text, false));
        try {
            const std::string h = hex(decode(text));
            return h.empty() ? "-" : h;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Base64Error);
            return "ERR";
        }
    };
    auto verdict_url = [&](const std::string& text) -> std::string {
        EXPECT_EQ(pieces_verdict(text, random_cuts(text.size(), rng, 1), true), whole_verdict(text, true));
        Bytes out;
        if (!decode_urlsafe(text, out)) return "ERR";
        const std::string h = hex(out);
        return h.empty() ? "-" : h;
    };
    int lines = 0, refused = 0;
    for (std::size_t start = 0, nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = output.substr(start, nl - start);
        const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
        const std::string text = from_hex(line.substr(0, a));
        const std::string expected_std = line.substr(a + 1, b - a - 1);
        EXPECT_EQ(verdict_std(text), expected_std) << text;
        EXPECT_EQ(verdict_url(text), line.substr(b + 1)) << text;
        ++lines;
        refused += expected_std == "ERR";
    }
    EXPECT_EQ(lines, 4000);
    EXPECT_GT(refused, 500);  // both verdicts are well represented
    EXPECT_LT(refused, 3500);
}

// ---- In pieces --------------------------------------------------------------------------------

// Both readers and both writers, cut every way, against the whole-buffer functions; on the
// vectorised paths and on their portable twins.
class Base64Pieces : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { cpu::force_portable(GetParam()); }
    void TearDown() override { cpu::force_portable(false); }

    // Every reader on every cut of `text` gives the whole reader's verdict.
    void expect_same_verdicts(std::string_view text, std::mt19937& rng) {
        for (const bool urlsafe : {false, true}) {
            const Verdict whole = whole_verdict(text, urlsafe);
            for (int kind = 0; kind < 3; ++kind)
                ASSERT_EQ(pieces_verdict(text, random_cuts(text.size(), rng, kind), urlsafe), whole)
                    << (urlsafe ? "URL-safe, " : "standard, ") << "cut kind " << kind;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, Base64Pieces, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Detected"; });

TEST_P(Base64Pieces, RandomDataCutAnywhereEncodesAndDecodesAsWhole) {
    std::mt19937 rng(41);
    for (const std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 27u, 28u, 29u, 100u, 1000u, 20000u}) {
        SCOPED_TRACE(n);
        const Bytes b = random_bytes(n, static_cast<std::uint32_t>(n + 1));
        for (const bool urlsafe : {false, true}) {
            const std::string whole = urlsafe ? encode_urlsafe(b) : encode(b);
            for (int kind = 0; kind < 3; ++kind)
                ASSERT_EQ(encode_in_pieces(b, random_cuts(n, rng, kind), urlsafe), whole) << kind;
        }
        expect_same_verdicts(encode(b), rng);
        expect_same_verdicts(encode_urlsafe(b), rng);
    }
}

// A piece that starts inside a group and is long enough for the unrolled and vectorised steps:
// the bytes completing the held group leave less room for the steps' overrun.
TEST_P(Base64Pieces, PiecesStartingInsideAGroupStayInTheirRoom) {
    const std::string text = encode(random_bytes(300, 71));
    const Verdict whole = whole_verdict(text, false);
    for (std::size_t head = 0; head < 4; ++head)
        for (std::size_t n = 1; n + head <= 120; ++n)
            ASSERT_EQ(pieces_verdict(text, {head, n, text.size() - head - n}, false), whole)
                << head << " " << n;
}

// Every text of the lenient-reading table, and each of them cut in two at every place.
TEST_P(Base64Pieces, LenientRulesHoldAcrossEveryCut) {
    const std::string_view texts[] = {"Zm9v",
                                      "Zm 9v\n",
                                      "Zm9v!@#-_",
                                      "=Zm9v",
                                      "Zm=9v",
                                      "Zg==",
                                      "Zg==Zm9v",
                                      "Zm8=",
                                      "Zm8=garbage",
                                      "Z=g==",
                                      "Z===g==",
                                      "Zg=x=",
                                      "Zg=!=",
                                      "QR==",
                                      "",
                                      "====",
                                      "Zg=",
                                      "Zg",
                                      "Z",
                                      "Zm9vZ",
                                      "Zm9vZg=",
                                      "Zm9vZm8",
                                      "Zm9v\xc3\xa9",
                                      "Zg==\xc3\xa9",
                                      "\xed\xa0\x80Zm9v",
                                      "Zm9v-_8=",
                                      "Zg==Z\xff"};
    std::mt19937 rng(43);
    for (const std::string_view text : texts) {
        SCOPED_TRACE(text);
        for (const bool urlsafe : {false, true}) {
            const Verdict whole = whole_verdict(text, urlsafe);
            for (std::size_t cut = 0; cut <= text.size(); ++cut)
                ASSERT_EQ(pieces_verdict(text, {cut, text.size() - cut}, urlsafe), whole) << cut;
        }
        expect_same_verdicts(text, rng);
    }
}

// Long texts with their fault (or their end) in the first piece, a middle one, the last one, or
// after the closing "=": the error is the whole reader's, message and all.
TEST_P(Base64Pieces, ErrorsArisingInAnyPieceAreTheWholeReadersErrors) {
    const std::string clean = encode(random_bytes(3000, 47));
    const std::string url = encode_urlsafe(random_bytes(3000, 47));
    std::mt19937 rng(53);
    std::vector<std::string> texts;
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{1}, std::size_t{37}, clean.size() / 2, clean.size()}) {
        for (const std::string_view odd : {"\xc3\xa9", "=", "A", "Zm8=", "Zg==\xff", "!", "-"}) {
            texts.push_back(clean.substr(0, at) + std::string(odd) + clean.substr(at));
            texts.push_back(url.substr(0, at) + std::string(odd) + url.substr(at));
        }
    }
    texts.push_back(clean + "Zg==" + clean + "\xe9");           // non-ASCII long after the end
    texts.push_back(clean + "Zg==" + clean);                    // decoding stops at the "=="
    texts.push_back("Zm8=" + std::string(5000, ' ') + "\x80");  // the end in the first piece
    texts.push_back(clean + "Zm9vZ");                           // 1 more than a multiple of 4
    texts.push_back(clean + "Zm9vZg");                          // incomplete padding
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        expect_same_verdicts(text, rng);
    }
}

// Texts long enough for the block paths, with odd characters and padding anywhere: every cut
// of them reads as the whole text does.
TEST_P(Base64Pieces, NoisyTextsAroundTheBlockSizes) {
    std::mt19937 rng(23);
    std::vector<std::string> texts;
    for (const std::size_t n : {1u, 2u, 3u, 11u, 12u, 13u, 30u, 31u, 32u, 33u, 100u, 1000u, 5000u}) {
        const Bytes b = random_bytes(n, static_cast<std::uint32_t>(n));
        for (int k = 0; k < 6; ++k) {
            std::string t = k % 2 ? encode(b) : encode_urlsafe(b);
            const char odd[] = {'!', '=', ' ', '\xc3', '-', 'A'};
            for (int j = 0; j < 1 + k; ++j) t.insert(rng() % (t.size() + 1), 1, odd[(k + j) % 6]);
            texts.push_back(t);
        }
    }
    for (const std::string& t : texts) {
        SCOPED_TRACE(t.substr(0, 40));
        expect_same_verdicts(t, rng);
    }
}

TEST(Base64Decoder, ThrowErrorIsDecodesError) {
    Decoder decoder(false);
    std::uint8_t out[8];
    EXPECT_EQ(decoder.update("Zm9v", out), 3u);
    EXPECT_EQ(decoder.update("Z", out), 0u);
    ASSERT_FALSE(decoder.finish());
    try {
        decoder.throw_error();
        ADD_FAILURE() << "no throw";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Base64Error);
        EXPECT_EQ(e.message(),
                  "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a "
                  "multiple of 4");
    }
}

// The AVX2 blocks and their portable twins give the same text and bytes on random inputs, at
// sizes and offsets around the blocks' steps.
TEST(Base64Twins, VectorisedAndPortablePathsAgree) {
    std::mt19937 rng(59);
    const Bytes all = random_bytes(9000, 61);
    for (int round = 0; round < 200; ++round) {
        const std::size_t off = rng() % 32, n = rng() % (all.size() - off);
        const ByteView b = ByteView(all).subspan(off, n);
        cpu::force_portable(true);
        const std::string text = encode(b), url = encode_urlsafe(b);
        cpu::force_portable(false);
        ASSERT_EQ(encode(b), text) << n;
        ASSERT_EQ(encode_urlsafe(b), url) << n;
        std::string noisy = round % 2 ? text : url;
        for (int k = round % 4; k > 0; --k) noisy.insert(rng() % (noisy.size() + 1), 1, "!=A\n"[k]);
        cpu::force_portable(true);
        const Verdict portable_std = whole_verdict(noisy, false), portable_url = whole_verdict(noisy, true);
        cpu::force_portable(false);
        ASSERT_EQ(whole_verdict(noisy, false), portable_std) << n;
        ASSERT_EQ(whole_verdict(noisy, true), portable_url) << n;
    }
}

}  // namespace
}  // namespace orrelin::base64

namespace orrelin::base64 {
namespace {

// Whether lenient reading stops at `c` (rather than skip it), by definition.
bool kept_by_definition(unsigned char c, bool urlsafe, bool ascii_only) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || (urlsafe && (c == '-' || c == '_')) || (ascii_only && c >= 0x80);
}

std::size_t skip_by_definition(std::string_view text, std::size_t from, bool urlsafe, bool ascii_only) {
    while (from < text.size() &&
           !kept_by_definition(static_cast<unsigned char>(text[from]), urlsafe, ascii_only))
        ++from;
    return from;
}

// The scan over a run of skipped characters stops where the definition does, on both paths: every
// byte value at places around the vector and word steps, and random runs of skipped characters.
TEST(Base64Twins, SkipIgnoredStopsWhereTheDefinitionDoes) {
    const std::string fillers = " \r\n\t!#$%&()*,.:;<>?@[]^`{|}~\x7f\x01";
    std::mt19937 rng(71);
    for (const bool portable : {false, true}) {
        cpu::force_portable(portable);
        for (const bool urlsafe : {false, true}) {
            for (const bool ascii_only : {false, true}) {
                for (int b = 0; b < 256; ++b) {
                    for (const std::size_t at :
                         {0u, 1u, 7u, 8u, 9u, 31u, 32u, 63u, 64u, 65u, 127u, 128u, 150u}) {
                        std::string text(160, ' ');
                        for (char& c : text) c = fillers[rng() % fillers.size()];
                        text[at] = static_cast<char>(b);
                        for (const std::size_t from : {std::size_t{0}, at / 2, at}) {
                            const std::size_t want = skip_by_definition(text, from, urlsafe, ascii_only);
                            ASSERT_EQ(detail::skip_ignored(text, from, urlsafe, ascii_only), want)
                                << b << " at " << at << " from " << from;
                            ASSERT_EQ(detail::skip_ignored_portable(text, from, urlsafe, ascii_only), want)
                                << b << " at " << at << " from " << from;
                        }
                    }
                }
                for (int round = 0; round < 300; ++round) {
                    std::string text(rng() % 600, ' ');
                    for (char& c : text)
                        c = rng() % 50 == 0 ? static_cast<char>(rng()) : fillers[rng() % fillers.size()];
                    const std::size_t from = text.empty() ? 0 : rng() % text.size();
                    const std::size_t want = skip_by_definition(text, from, urlsafe, ascii_only);
                    ASSERT_EQ(detail::skip_ignored(text, from, urlsafe, ascii_only), want) << round;
                    ASSERT_EQ(detail::skip_ignored_portable(text, from, urlsafe, ascii_only), want) << round;
                }
            }
        }
    }
    cpu::force_portable(false);
}

// Long runs of skipped characters anywhere, inside a group too, change nothing read, whole or in
// pieces, on both paths; a non-ASCII byte deep in a run is still refused by the standard reader.
TEST(Base64, LongRunsOfSkippedCharactersAnywhere) {
    const Bytes b = random_bytes(300, 17);
    for (const bool portable : {false, true}) {
        cpu::force_portable(portable);
        for (const bool urlsafe : {false, true}) {
            const std::string text = urlsafe ? encode_urlsafe(b) : encode(b);
            for (const std::size_t pos : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                                          std::size_t{41}, std::size_t{200}, text.size() - 1, text.size()}) {
                for (const std::size_t len : {1u, 63u, 64u, 65u, 1000u, 100000u}) {
                    std::string noisy = text;
                    std::string run(len, ' ');
                    for (std::size_t k = 0; k < len; k += 7) run[k] = "\r\n\t !.~"[k / 7 % 7];
                    noisy.insert(pos, run);
                    Bytes whole;
                    if (urlsafe) {
                        ASSERT_TRUE(decode_urlsafe(noisy, whole)) << pos << " " << len;
                    } else {
                        whole = decode(noisy);
                    }
                    ASSERT_EQ(whole, b) << pos << " " << len;
                    Decoder decoder(urlsafe);
                    Bytes pieces;
                    for (std::size_t at = 0; at < noisy.size(); at += 4097) {
                        const std::string_view piece = std::string_view(noisy).substr(at, 4097);
                        Bytes out(Decoder::room(piece.size()));
                        out.resize(decoder.update(piece, out.data()));
                        pieces.insert(pieces.end(), out.begin(), out.end());
                    }
                    ASSERT_TRUE(decoder.finish()) << pos << " " << len;
                    ASSERT_EQ(pieces, b) << pos << " " << len;
                }
            }
        }
        const std::string blanks(5000, ' ');
        for (const std::string& text :
             {"Zm9v" + blanks + "\xc3\xa9" + blanks + "YmFy", "Zm8=" + blanks + "\xff" + blanks,
              "Zm8" + blanks + "=" + blanks + "\x80"}) {
            try {
                decode(text);
                ADD_FAILURE() << "accepted, portable " << portable;
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "string argument should contain only ASCII characters");
            }
        }
    }
    cpu::force_portable(false);
}

}  // namespace
}  // namespace orrelin::base64
