// The crelt data member sealed and opened in pieces: against the whole-buffer path (base64::encode
// of fernet::encrypt_at's token; base64::decode then fernet::decrypt), against Python's Fernet, and
// on damaged text, where the error must be the whole path's and no plaintext may pass as
// authenticated.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/base/cpu.hpp"
#include "core/crypto/fernet.hpp"
#include "core/crypto/openssl.hpp"
#include "core/text/base64.hpp"
#include "support/test_support.hpp"

namespace orrelin::fernet {
namespace {

namespace fs = std::filesystem;

Bytes random_bytes(std::size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Piece lengths covering n: mostly small and uneven, some empty, now and then a large one.
std::vector<std::size_t> random_cuts(std::size_t n, std::mt19937& rng) {
    std::vector<std::size_t> cuts;
    for (std::size_t left = n; left > 0;) {
        const unsigned r = rng() % 16;
        std::size_t k = r < 2 ? 0 : r < 12 ? 1 + rng() % 40 : 1 + rng() % 300000;
        k = std::min(k, left);
        cuts.push_back(k);
        left -= k;
    }
    return cuts;
}

template <class Piece, class Fn>
void in_pieces(Piece whole, const std::vector<std::size_t>& cuts, Fn&& take) {
    std::size_t at = 0;
    for (const std::size_t k : cuts) {
        take(whole.substr(at, k));
        at += k;
    }
}

std::string seal(ByteView key, std::uint64_t time, ByteView iv, ByteView plain,
                 const std::vector<std::size_t>& cuts) {
    std::string text;
    DataSealer sealer(key, time, iv, [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        text += piece;
    });
    std::size_t at = 0;
    for (const std::size_t k : cuts) {
        sealer.update(plain.subspan(at, k));
        at += k;
    }
    sealer.finish();
    return text;
}

// How a member text ends: its plaintext, or the error kind and message.
struct Outcome {
    bool ok = false;
    ErrorKind kind = ErrorKind::OSError;
    std::string message;
    Bytes plain;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    if (o.ok) return os << "plaintext of " << o.plain.size() << " bytes";
    return os << kind_name(o.kind) << " \"" << o.message << "\"";
}

Outcome failed(const Error& e) {
    Outcome o;
    o.kind = e.kind();
    o.message = e.message();
    return o;
}

// The whole-buffer path.
Outcome open_whole(ByteView key, std::string_view text) {
    Bytes token;
    try {
        token = base64::decode(text);
    } catch (const Error& e) {
        return failed(e);
    }
    try {
        const SecretBytes plain = decrypt(encode_key(key), as_text(token));
        Outcome o;
        o.ok = true;
        o.plain.assign(plain.begin(), plain.end());
        return o;
    } catch (const Error& e) {
        return failed(e);
    }
}

// The piecewise path. `before_finish` gets the plaintext the sink had before finish_token.
Outcome open_in_pieces(ByteView key, std::string_view text, const std::vector<std::size_t>& cuts,
                       std::size_t* before_finish = nullptr) {
    Bytes plain;
    std::size_t largest = 0;
    DataOpener opener(key, [&](ByteView piece) {
        plain.insert(plain.end(), piece.begin(), piece.end());
        largest = std::max(largest, piece.size());
    });
    in_pieces(text, cuts, [&](std::string_view piece) { opener.update(piece); });
    EXPECT_LE(largest, std::size_t{256} << 10) << "the sink's pieces are bounded";
    try {
        opener.finish_base64();
    } catch (const Error& e) {
        return failed(e);
    }
    if (before_finish != nullptr) *before_finish = plain.size();
    try {
        opener.finish_token();
    } catch (const Error& e) {
        return failed(e);
    }
    Outcome o;
    o.ok = true;
    o.plain = std::move(plain);
    return o;
}

// Runs each round trip on the vectorised paths and on their portable twins.
class DataStream : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { cpu::force_portable(GetParam()); }
    void TearDown() override { cpu::force_portable(false); }

    std::mt19937 rng{GetParam() ? 101u : 103u};
    Bytes key = random_bytes(32, rng);
    Bytes iv = random_bytes(16, rng);
    static constexpr std::uint64_t kTime = 1765000000;
};

INSTANTIATE_TEST_SUITE_P(Paths, DataStream, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Detected"; });

TEST_P(DataStream, SealedTextIsTheEncodedTokenAndOpensInPieces) {
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 100; ++n) sizes.push_back(n);
    for (const std::size_t m : {144u, 480u, 4080u, 65520u, 65536u, 196608u})
        for (const std::size_t d : {m - 1, m, m + 1}) sizes.push_back(d);
    sizes.push_back((3u << 20) + 7);
    for (const std::size_t n : sizes) {
        SCOPED_TRACE(n);
        const Bytes plain = random_bytes(n, rng);
        const std::string text = seal(key, kTime, iv, plain, random_cuts(n, rng));
        ASSERT_EQ(text, base64::encode(as_bytes(encrypt_at(encode_key(key), plain, kTime, iv))));
        ASSERT_EQ(text.size(), DataSealer::text_size(n));
        const Outcome opened = open_in_pieces(key, text, random_cuts(text.size(), rng));
        ASSERT_TRUE(opened.ok) << opened;
        ASSERT_EQ(opened.plain, plain);
    }
}

TEST_P(DataStream, OneCharacterAndOneBytePieces) {
    const Bytes plain = random_bytes(1000, rng);
    const std::string text = seal(key, kTime, iv, plain, std::vector<std::size_t>(plain.size(), 1));
    ASSERT_EQ(text, seal(key, kTime, iv, plain, {plain.size()}));
    const Outcome opened = open_in_pieces(key, text, std::vector<std::size_t>(text.size(), 1));
    ASSERT_TRUE(opened.ok) << opened;
    EXPECT_EQ(opened.plain, plain);
}

// ---- Damage -----------------------------------------------------------------------------------

class DamagedData : public ::testing::Test {
protected:
    // The piecewise outcome equals the whole path's under several cuttings.
    void expect_same_outcome(std::string_view text) {
        const Outcome whole = open_whole(key, text);
        for (int round = 0; round < 3; ++round) {
            const auto cuts =
                round == 0 ? std::vector<std::size_t>(text.size(), 1) : random_cuts(text.size(), rng);
            ASSERT_EQ(open_in_pieces(key, text, cuts), whole) << "round " << round;
        }
    }

    std::mt19937 rng{107};
    Bytes key = random_bytes(32, rng);
    Bytes iv = random_bytes(16, rng);
    Bytes plain = random_bytes(40, rng);  // three blocks
    std::string token = encrypt_at(encode_key(key), plain, 7, iv);
};

TEST_F(DamagedData, EveryAlteredOrCutTokenByteIsTheWholePathsError) {
    Bytes raw;
    ASSERT_TRUE(base64::decode_urlsafe(token, raw));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes altered = raw;
        altered[i] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        const std::string text = base64::encode(as_bytes(base64::encode_urlsafe(altered)));
        ASSERT_EQ(open_whole(key, text).kind, ErrorKind::InvalidToken);
        expect_same_outcome(text);
    }
    for (std::size_t n = 0; n < raw.size(); ++n) {
        SCOPED_TRACE(n);
        expect_same_outcome(base64::encode(as_bytes(base64::encode_urlsafe(ByteView(raw).first(n)))));
    }
    for (std::size_t n = 0; n < token.size(); ++n) {
        SCOPED_TRACE(n);
        expect_same_outcome(base64::encode(as_bytes(token).first(n)));
    }
    // Characters after a sound token's text: an incomplete group refuses it, skipped ones do not.
    for (const std::string_view tail : {"A", "AB", "ABC", "AB==", "=", "!", "\xe9", "==", "A=A"}) {
        SCOPED_TRACE(tail);
        expect_same_outcome(base64::encode(as_bytes(token + std::string(tail))));
    }
}

// Short tokens of every length from 0 to 56 bytes (the header, a block and most of a tag), behind
// every number of leading characters of each kind the URL-safe reader meets: skipped ones, "=",
// and data characters that shift its groups. The outer text too gets leading junk.
TEST_F(DamagedData, ShortTokensBehindLeadingJunk) {
    Bytes raw;
    ASSERT_TRUE(base64::decode_urlsafe(token, raw));
    for (std::size_t n = 0; n <= 56; ++n) {
        const std::string short_token = base64::encode_urlsafe(ByteView(raw).first(n));
        for (const char junk : {'!', '=', 'A', '\xe9'}) {
            for (std::size_t j = 0; j <= 5; ++j) {
                SCOPED_TRACE(::testing::Message() << n << " bytes, " << j << " x " << int(junk));
                const std::string token_text = std::string(j, junk) + short_token;
                const std::string text = base64::encode(as_bytes(token_text));
                ASSERT_EQ(open_whole(key, text).kind, ErrorKind::InvalidToken);
                expect_same_outcome(text);
                expect_same_outcome(std::string(j, ' ') + "=" + text);
            }
        }
    }
}

TEST_F(DamagedData, OuterTextFaultsAreDecodesBase64Errors) {
    const std::string text = base64::encode(as_bytes(token));
    const std::string cases[] = {
        text.substr(0, text.size() - 1),                       // incomplete final group
        text.substr(0, text.size() - 3),                       // 1 more than a multiple of 4
        text.substr(0, 40) + "\xc3\xa9" + text.substr(40),     // non-ASCII in the middle
        "\xff" + text,                                         // at the start
        text + "\x80",                                         // after the closing "="
        text.substr(0, 8) + "Zg==" + text.substr(8) + "\xe9",  // after an early end
    };
    for (const std::string& t : cases) {
        SCOPED_TRACE(t.size());
        const Outcome whole = open_whole(key, t);
        ASSERT_EQ(whole.kind, ErrorKind::Base64Error);
        expect_same_outcome(t);
    }
    // Leniency that is no fault: the same text wrapped, with junk, and cut short by an early "=".
    std::string wrapped;
    for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
    expect_same_outcome(wrapped);
    expect_same_outcome(text.substr(0, 8) + "Zg==" + text.substr(8));
}

// Before finish_token the sink has had no byte of the last block, and a token that fails gives
// it nothing more: only the blocks before the last could have been shown, unauthenticated.
TEST_F(DamagedData, NothingOfAFailedTokenIsAuthenticated) {
    Bytes raw;
    ASSERT_TRUE(base64::decode_urlsafe(token, raw));
    const std::size_t early =
        plain.size() / 16 * 16 - 16 * (plain.size() % 16 == 0);  // blocks before the last
    for (const std::size_t i : {std::size_t{0}, std::size_t{30}, raw.size() - 40, raw.size() - 1}) {
        SCOPED_TRACE(i);
        Bytes altered = raw;
        altered[i] ^= 0x40;
        const std::string text = base64::encode(as_bytes(base64::encode_urlsafe(altered)));
        std::size_t before = 0;
        const Outcome o = open_in_pieces(key, text, {text.size()}, &before);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.kind, ErrorKind::InvalidToken);
        EXPECT_LE(before, early);
    }
    std::size_t before = 0;
    const std::string text = base64::encode(as_bytes(token));
    const Outcome o = open_in_pieces(key, text, {text.size()}, &before);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(before, early);
    EXPECT_EQ(o.plain, plain);
}

// ---- Keys and the key-less opener ------------------------------------------------------------

TEST(DataStreamKeys, WrongSizesAreInvalidValue) {
    const Bytes iv(16, 1);
    auto message = [](auto&& fn) {
        try {
            fn();
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
            return e.message();
        }
        return std::string("accepted");
    };
    const std::string bad_key = "Fernet key must be 32 url-safe base64-encoded bytes.";
    for (const std::size_t n : {0u, 16u, 31u, 33u, 64u}) {
        SCOPED_TRACE(n);
        const Bytes key(n, 2);
        EXPECT_EQ(message([&] { DataSealer(key, 0, iv, [](std::string_view) {}); }), bad_key);
        if (n != 0) {
            EXPECT_EQ(message([&] { DataOpener(key, [](ByteView) {}); }), bad_key);
        }
    }
    for (const std::size_t n : {0u, 15u, 17u}) {
        EXPECT_EQ(message([&] { DataSealer(Bytes(32, 2), 0, Bytes(n, 1), [](std::string_view) {}); }),
                  "AES-CBC IV must be 16 bytes");
    }
}

TEST(DataStreamKeys, WithoutAKeyOnlyTheBase64IsChecked) {
    const Bytes key(32, 5), iv(16, 6);
    const std::string text = seal(key, 1, iv, as_bytes(std::string_view("no key, no plaintext")), {20});
    bool called = false;
    DataOpener opener({}, [&](ByteView) { called = true; });
    opener.update(text);
    opener.finish_base64();
    EXPECT_THROW(opener.finish_token(), std::logic_error);
    EXPECT_FALSE(called);

    DataOpener refusing({}, [](ByteView) {});
    refusing.update(text.substr(0, text.size() - 1));
    EXPECT_EQ(open_whole(key, text.substr(0, text.size() - 1)).kind, ErrorKind::Base64Error);
    EXPECT_THROW(refusing.finish_base64(), Error);
}

// ---- Python's Fernet --------------------------------------------------------------------------

// Tokens made by Python's Fernet (tests/core/python/fernet_peer.py), wrapped once more in standard
// Base64 as the member holds them, open in pieces.
TEST(DataStreamPython, PythonsTokensOpen) {
    ORRELIN_SKIP_ON_WINDOWS("Python's Fernet is the peer of the Linux run (no Python under Wine)");
#ifndef _WIN32
    const test_support::TempFolder folder("orrelin-fernet-stream");
    const fs::path& dir = folder.path();
    std::mt19937 rng(109);
    const Bytes key = random_bytes(32, rng);
    std::ofstream(dir / "key", std::ios::binary) << encode_key(key);
    const std::size_t sizes[] = {0, 15, 16, 17, 100, 70001};
    std::string command =
        "python3 '" + std::string(ORRELIN_SOURCE_DIR) + "/tests/core/python/fernet_peer.py'";
    std::vector<Bytes> plains;
    for (const std::size_t n : sizes) {
        plains.push_back(random_bytes(n, rng));
        const std::string id = std::to_string(n);
        std::ofstream(dir / ("plain" + id), std::ios::binary)
            .write(reinterpret_cast<const char*>(plains.back().data()), static_cast<std::streamsize>(n));
        if (n != sizes[0]) command += " +";
        command += " encrypt '" + (dir / "key").string() + "' '" + (dir / ("plain" + id)).string() + "' " +
                   std::to_string(1600000000 + n) + " '" + (dir / ("token" + id)).string() + "'";
    }
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        GTEST_SKIP() << "python3 with the cryptography package is not available";
    }
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        std::ifstream in(dir / ("token" + std::to_string(sizes[i])), std::ios::binary);
        const std::string token(std::istreambuf_iterator<char>(in), {});
        ASSERT_FALSE(token.empty());
        const std::string text = base64::encode(as_bytes(token));
        const Outcome o = open_in_pieces(key, text, random_cuts(text.size(), rng));
        ASSERT_TRUE(o.ok) << o;
        EXPECT_EQ(o.plain, plains[i]);
    }
#endif
}

}  // namespace
}  // namespace orrelin::fernet
