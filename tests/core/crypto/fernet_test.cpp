// Fernet tokens: the published vectors, the refusals, the streaming writer, and Python's Fernet
// (Debian's python3-cryptography) as a real peer in both directions.
#include "core/crypto/fernet.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/crypto/openssl.hpp"
#include "core/text/base64.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

// 44 characters that decode to the 32 raw bytes of a key. Its first half signs and its second half
// encrypts, as LayoutOfTheRawToken and the hand-built tokens further down rely on.
constexpr std::string_view kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

// ADD_FAILURE records the failure but does not stop the test, so after bad text the caller goes on
// with whatever `raw` holds. A caller that indexes into the result has to assert its size first,
// as LayoutOfTheRawToken does.
Bytes raw_of(std::string_view token) {
    Bytes raw;
    if (!base64::decode_urlsafe(token, raw)) ADD_FAILURE() << "not URL-safe Base64: " << token;
    return raw;
}

std::string text_of(ByteView raw) {
    return base64::encode_urlsafe(raw);
}

// Passes when `fn` throws an Error of kind InvalidToken with an empty message, so a refusal that
// names the check it failed does not pass. ADD_FAILURE does not throw, so an accepted token is
// reported once and never reaches the handler. An exception of another type is not caught here and
// fails the test through GoogleTest.
template <class Fn>
void expect_invalid_token(Fn&& fn) {
    try {
        fn();
        ADD_FAILURE() << "token accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidToken);
        EXPECT_EQ(e.message(), "");
    }
}

// "1985-10-26T01:20:00-07:00" as seconds since the epoch.
std::uint64_t parse_time(const std::string& s) {
    // The sign of the zone offset is read as a character of its own, which leaves `oh` and `om` as
    // plain magnitudes. Nine conversions are required, so a time written with "Z" in place of an
    // offset stops at seven and throws.
    int y, mo, d, h, mi, sec, oh, om;
    char sign;
    if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &sec, &sign, &oh, &om) != 9)
        throw std::runtime_error("bad time " + s);
    // Days from civil (proleptic Gregorian), after H. Hinnant.
    y -= mo <= 2;
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last. The `y - 399` makes the division round down for negative years, which keeps
    // `yoe` within 0 to 399.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    // Days since 1 March. For 26 October, (153 * 7 + 2) / 5 = 214 days lie before 1 October, and
    // 26 - 1 more give 239.
    const long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and the subtraction makes 1970-01-01 day 0. For
    // 1985-10-26, era 4 and `doe` 140857 give 584388 + 140857 - 719468 = 5777.
    const long days = era * 146097 + doe - 719468;
    // Local time is UTC plus the offset, so the offset is subtracted below. The example's -07:00
    // is -25200 and moves the result forward: 5777 * 86400 + 4800 + 25200 = 499162800.
    const long offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    return static_cast<std::uint64_t>(days * 86400 + h * 3600 + mi * 60 + sec - offset);
}

// ---- Published vectors ------------------------------------------------------------------------

class FernetVectors : public ::testing::Test {
protected:
    // A file that cannot be read or is not JSON makes parse throw, which fails the test instead of
    // passing as an empty list of cases.
    static nlohmann::json load(const fs::path& path) {
        std::ifstream in(path);
        return nlohmann::json::parse(in);
    }
};

// Declares two names in the calling test, so `cases` also takes `cases_path`. `name` has to be a
// string literal, because it is joined to "fernet/" by literal concatenation, and `load` is found
// only inside tests of the FernetVectors fixture.
#define LOAD_OR_SKIP(var, name)                      \
    ORRELIN_VECTOR_FILE(var##_path, "fernet/" name); \
    const nlohmann::json var = load(var##_path)

// With the time and the IV fixed by the case, encryption has one possible result, so the whole
// token text can be compared.
TEST_F(FernetVectors, GenerateGivesTheExactToken) {
    LOAD_OR_SKIP(cases, "generate.json");
    // An empty array would run the loop zero times and pass without testing anything.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const Bytes iv = c["iv"].get<Bytes>();
        const std::string src = c["src"];
        const std::string secret = c["secret"];
        const std::uint64_t time = parse_time(c["now"]);
        EXPECT_EQ(fernet::encrypt_at(secret, as_bytes(src), time, iv), c["token"].get<std::string>());
    }
}

// decrypt is handed just the key and the token, so no time limit of the case can influence the
// result.
TEST_F(FernetVectors, VerifyDecryptsWithoutLookingAtTheClock) {
    LOAD_OR_SKIP(cases, "verify.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const SecretBytes plain =
            fernet::decrypt(c["secret"].get<std::string>(), c["token"].get<std::string>());
        EXPECT_EQ(as_text(plain), c["src"].get<std::string>());
    }
}

// The published invalid cases are judged at a given `now` with a 60-second TTL. Two of them are
// refused only for their time stamp: "expired TTL" is older than the TTL and "far-future TS" lies
// beyond the allowed clock skew; both are otherwise sound tokens of the empty plaintext. Tokens
// here are accepted at any age and with any creation time (a sealed key file is read years after
// it was written, and a sender's clock may run ahead), so those two must decrypt; every other case
// is a damaged token and must be InvalidToken with no message.
TEST_F(FernetVectors, InvalidCasesFailAndTimeOnlyCasesDecrypt) {
    LOAD_OR_SKIP(cases, "invalid.json");
    // Matched against `desc` character for character. A case renamed in the JSON would fall into
    // the other branch, where its successful decryption is reported as an accepted token.
    const std::set<std::string> time_only = {"expired TTL", "far-future TS (unacceptable clock skew)"};
    std::size_t decrypted = 0, refused = 0;
    for (const auto& c : cases) {
        const std::string desc = c["desc"], secret = c["secret"], token = c["token"];
        SCOPED_TRACE(desc);
        if (time_only.count(desc) != 0) {
            EXPECT_TRUE(fernet::decrypt(secret, token).empty());
            ++decrypted;
        } else {
            expect_invalid_token([&] { fernet::decrypt(secret, token); });
            ++refused;
        }
    }
    // The two counts guard the loop itself: both time-only cases have to turn up, and at least one
    // damaged token has to have been refused.
    EXPECT_EQ(decrypted, time_only.size()) << "a time-only case is missing from invalid.json";
    EXPECT_GE(refused, 1u);
}

// ---- Our own tokens ---------------------------------------------------------------------------

TEST(Fernet, RoundTripAcrossBlockBoundaries) {
    const SecretString key = fernet::generate_key();
    ASSERT_EQ(key.size(), 44u);
    // Lengths on both sides of the 16-byte block edges, where the padding changes size. Padding
    // adds 1 to 16 bytes, so 15 bytes of plaintext make one block and 16 make two. For 16, the raw
    // token is 25 + 32 + 32 = 89 bytes and its text is 120 characters.
    for (const std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 1000, 4096}) {
        SCOPED_TRACE(n);
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const std::string token = fernet::encrypt(key, plain);
        EXPECT_EQ(token.size(), fernet::token_size(n));
        EXPECT_EQ(raw_of(token).size(), fernet::raw_token_size(n));
        EXPECT_EQ(
            token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
        const SecretBytes back = fernet::decrypt(key, token);
        EXPECT_EQ(Bytes(back.begin(), back.end()), plain);
    }
}

// Takes a token apart by offset: version at 0, time at 1, IV at 9, ciphertext at 25, and the tag
// in the last 32 bytes. "hello" pads to one block, hence 73 bytes in total.
TEST(Fernet, LayoutOfTheRawToken) {
    const Bytes iv = ossl::random_bytes(16);
    // Eight different bytes, so a time stored in the wrong byte order or cut short cannot match
    // the expected 1 to 8.
    const std::uint64_t time = 0x0102030405060708ULL;
    const Bytes raw = raw_of(fernet::encrypt_at(kVectorKey, as_bytes("hello"), time, iv));
    ASSERT_EQ(raw.size(), 1u + 8 + 16 + 16 + 32);
    EXPECT_EQ(raw[0], 0x80);
    EXPECT_EQ(Bytes(raw.begin() + 1, raw.begin() + 9), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Bytes(raw.begin() + 9, raw.begin() + 25), iv);
    const SecretBytes key = fernet::decode_key(kVectorKey);
    // The tag is recomputed with the first 16 key bytes over everything before it, the version,
    // time and IV included.
    ossl::HmacSha256 mac(ByteView(key).first(16));
    mac.update(ByteView(raw).first(raw.size() - 32));
    const auto tag = mac.finish();
    EXPECT_EQ(Bytes(raw.end() - 32, raw.end()), Bytes(tag.begin(), tag.end()));
}

TEST(Fernet, AnyCreationTimeIsAccepted) {
    const SecretString key = fernet::generate_key();
    const Bytes iv(16, 9);
    // The last value fills all eight time bytes with 0xff, the largest time the field can hold.
    for (const std::uint64_t time :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{32503680000} /* 3000 */, ~std::uint64_t{0}}) {
        SCOPED_TRACE(time);
        EXPECT_EQ(as_text(fernet::decrypt(key, fernet::encrypt_at(key, as_bytes("x"), time, iv))), "x");
    }
}

// The 89 raw bytes are altered one at a time, so each field of the token gets its turn: version,
// time, IV, ciphertext and tag.
TEST(Fernet, EveryAlteredByteIsInvalidToken) {
    const SecretString key = fernet::generate_key();
    const Bytes raw = raw_of(fernet::encrypt(key, as_bytes("seventeen bytes!!")));  // two blocks
    for (std::size_t i = 0; i < raw.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes altered = raw;
        altered[i] ^= 0x01;
        // The altered bytes are encoded anew, so the text stays well-formed Base64 and the refusal
        // has to come from the token's content.
        expect_invalid_token([&] { fernet::decrypt(key, text_of(altered)); });
    }
}

TEST(Fernet, TruncatedDamagedOrForeignTokensAreInvalidToken) {
    const SecretString key = fernet::generate_key();
    const std::string token = fernet::encrypt(key, as_bytes("secret contents"));
    const Bytes raw = raw_of(token);
    struct Case {
        const char* what;
        std::string token;
    };
    // Each entry is damaged in one way and paired with the text SCOPED_TRACE prints on failure.
    // The plaintext of 15 bytes makes a single block, so the raw token is 73 bytes.
    const Case cases[] = {
        {"empty", ""},
        {"padding only", "===="},
        {"one character short", token.substr(0, token.size() - 1)},
        {"not Base64", "%%%%" + token.substr(4)},
        {"raw bytes dropped at the end", text_of(ByteView(raw).first(raw.size() - 1))},
        {"the MAC alone", text_of(ByteView(raw).last(32))},
        {"header and MAC, no ciphertext", text_of([&] {
             // The 25 header bytes followed directly by the 32-byte tag: long enough for both,
             // with an empty ciphertext between them.
             Bytes b(raw.begin(), raw.begin() + 25);
             b.insert(b.end(), raw.end() - 32, raw.end());
             return b;
         }())},
        {"a block appended", text_of([&] {
             Bytes b = raw;
             // The extra 16 bytes follow the tag, so the last 32 bytes are now half old tag and
             // half zeros. The body grows from 16 to 32 bytes, still whole blocks, so a check of
             // the length alone would let this one through.
             b.insert(b.end(), 16, 0);
             return b;
         }())},
        {"under another key", fernet::encrypt(fernet::generate_key(), as_bytes("secret contents"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_invalid_token([&] { fernet::decrypt(key, c.token); });
    }
}

// Every prefix of a token, raw or as text, down to nothing: each length reaches a different
// bounds check of the reader.
TEST(Fernet, EveryTruncationIsInvalidToken) {
    const SecretString key = fernet::generate_key();
    // 33 bytes pad to 48, so the raw token is 25 + 48 + 32 = 105 bytes and its text is 140
    // characters with no "=" at the end.
    const std::string token = fernet::encrypt(key, as_bytes("thirty-three bytes of plaintext!!"));
    const Bytes raw = raw_of(token);
    // Some prefixes still have a possible token length: 89 bytes read as a header, two blocks and
    // a tag. For these the refusal has to come from the tag.
    for (std::size_t n = 0; n < raw.size(); ++n) {
        SCOPED_TRACE(n);
        Bytes prefix(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n));
        expect_invalid_token([&] { fernet::decrypt(key, text_of(prefix)); });
    }
    // Cutting the text also leaves incomplete groups of four, which prefixes encoded anew by
    // text_of do not have.
    for (std::size_t n = 0; n < token.size(); ++n) {
        SCOPED_TRACE(n);
        expect_invalid_token([&] { fernet::decrypt(key, token.substr(0, n)); });
    }
}

// A token whose HMAC holds but whose body is wrong: only a key holder can make one, yet the reader
// must still refuse it rather than return garbage.
class WellSignedButMalformed : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so `key` has to stay ahead of
    // `key_text`, which is made from it. `iv` is shared by cbc_nopad and signed_token; if the two
    // used different IVs, the first block would not decrypt to the chosen bytes.
    SecretBytes key = ossl::random_secret_bytes(32);
    SecretString key_text = fernet::encode_key(key);
    Bytes iv = ossl::random_bytes(16);

    // Raw CBC without padding, so that the test chooses the final block's bytes.
    Bytes cbc_nopad(const Bytes& blocks) {
        // `blocks` has to be a whole number of 16-byte blocks, since without padding OpenSSL does
        // not complete a partial one. The spare 16 bytes are room for the cipher's output and are
        // trimmed by the resize below.
        Bytes out(blocks.size() + 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0, m = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data() + 16, iv.data());
        // With padding on, OpenSSL would append a valid block of its own, and the bytes chosen by
        // the test would no longer be the ones the reader checks as padding.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &n, blocks.data(), static_cast<int>(blocks.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(static_cast<std::size_t>(n + m));
        return out;
    }

    // Builds header, body and tag without checking the body. The tag is right for whatever it is
    // given, so a refusal of such a token cannot be put down to a bad HMAC. The time is 42, stored
    // big-endian.
    std::string signed_token(std::uint8_t version, const Bytes& body) {
        Bytes raw = {version, 0, 0, 0, 0, 0, 0, 0, 42};
        raw.insert(raw.end(), iv.begin(), iv.end());
        raw.insert(raw.end(), body.begin(), body.end());
        ossl::HmacSha256 mac(ByteView(key).first(16));
        mac.update(raw);
        const auto tag = mac.finish();
        raw.insert(raw.end(), tag.begin(), tag.end());
        return text_of(raw);
    }

    // One block of 'a' whose last bytes are `tail`, which may have at most 16. With {2, 2}, it is
    // valid padding after fourteen 'a', the plaintext of the baseline below.
    Bytes block_ending(std::initializer_list<std::uint8_t> tail) {
        Bytes b(16, 'a');
        std::copy(tail.begin(), tail.end(), b.end() - static_cast<std::ptrdiff_t>(tail.size()));
        return b;
    }
};

TEST_F(WellSignedButMalformed, IsInvalidToken) {
    // The baseline: correctly padded and signed, it decrypts.
    ASSERT_EQ(as_text(fernet::decrypt(key_text, signed_token(0x80, cbc_nopad(block_ending({2, 2}))))),
              "aaaaaaaaaaaaaa");
    // The body becomes 17 or 31 bytes long: it starts with a properly padded block but does not
    // end on a block edge.
    auto sound_block_and = [&](std::size_t extra) {
        Bytes body = cbc_nopad(block_ending({1}));
        body.insert(body.end(), extra, 7);
        return body;
    };
    struct Case {
        const char* what;
        std::string token;
        // Zero suits the bodies of at most one block, because the opener holds back what may be
        // the last block until finish_token.
        std::size_t shown = 0;  // plaintext DataOpener may show before its finish_token
    };
    // The padding entries each break one rule. 0 is below the range and 17 is more than a block.
    // In {3, 2, 3} the last byte claims three bytes of 3 but finds a 2 among them, and 16 claims
    // the whole block although the rest is 'a'.
    const Case cases[] = {
        {"version 0x81", signed_token(0x81, cbc_nopad(block_ending({2, 2})))},
        {"version 0x00", signed_token(0x00, cbc_nopad(block_ending({1})))},
        {"no ciphertext", signed_token(0x80, {})},
        {"ciphertext of 15 bytes", signed_token(0x80, Bytes(15, 1))},
        {"ciphertext of 17 bytes", signed_token(0x80, Bytes(17, 1))},
        {"a sound block and 1 byte more", signed_token(0x80, sound_block_and(1))},
        {"a sound block and 15 bytes more", signed_token(0x80, sound_block_and(15))},
        {"padding byte 0", signed_token(0x80, cbc_nopad(block_ending({0})))},
        {"padding byte 17", signed_token(0x80, cbc_nopad(block_ending({17})))},
        {"padding bytes disagree", signed_token(0x80, cbc_nopad(block_ending({3, 2, 3})))},
        {"padding 16 over a mixed block", signed_token(0x80, cbc_nopad(block_ending({16})))},
        {"bad padding after two blocks", signed_token(0x80, cbc_nopad([&] {
                                                          // Two full blocks of 'b' come before the bad one.
                                                          // The opener may have passed on those 32 bytes
                                                          // before it learns the end, hence the limit of 32
                                                          // for this entry.
                                                          Bytes b(32, 'b');
                                                          const Bytes last = block_ending({3, 2, 3});
                                                          b.insert(b.end(), last.begin(), last.end());
                                                          return b;
                                                      }())),
         32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_invalid_token([&] { fernet::decrypt(key_text, c.token); });
        // In pieces, as the crelt data member: refused too, and its last block never shown.
        Bytes shown;
        // The opener takes the raw key and the member's text, which is the token text encoded in
        // Base64 once more, while decrypt takes the key's text and the token itself.
        fernet::DataOpener opener(key, [&](ByteView p) { shown.insert(shown.end(), p.begin(), p.end()); });
        opener.update(base64::encode(as_bytes(c.token)));
        // Has to succeed: the outer Base64 is sound in each case, and the fault belongs to the
        // token inside.
        opener.finish_base64();
        EXPECT_LE(shown.size(), c.shown);
        expect_invalid_token([&] { opener.finish_token(); });
        // Measured again after the failure, since finish_token could otherwise hand over the
        // held-back block on its way to throwing.
        EXPECT_LE(shown.size(), c.shown);
    }
}

TEST(Fernet, KeyTextThatIsNotAKeyIsInvalidValue) {
    const std::string_view texts[] = {
        "",
        "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4",       // padding missing
        "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4==",     // too long
        "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4%=",       // not Base64
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",  // 36 bytes
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",          // 30 bytes
    };
    for (const auto text : texts) {
        SCOPED_TRACE(text);
        // The three entry points that take a key's text have to give the same error. For decrypt
        // this also separates a bad key, which is InvalidValue, from a bad token, which is
        // InvalidToken.
        for (int op = 0; op < 3; ++op) {
            try {
                if (op == 0) fernet::decode_key(text);
                if (op == 1) fernet::encrypt(text, as_bytes("x"));
                if (op == 2) fernet::decrypt(text, "gAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
                ADD_FAILURE() << "key accepted by operation " << op;
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
                EXPECT_EQ(e.message(), "Fernet key must be 32 url-safe base64-encoded bytes.");
            }
        }
    }
}

// Encoding the decoded key has to give the same 44 characters back, and two generated keys have to
// differ.
TEST(Fernet, KeyTextAndRawKeyAgree) {
    const SecretBytes raw = fernet::decode_key(kVectorKey);
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_EQ(fernet::encode_key(raw), kVectorKey);
    EXPECT_NE(fernet::generate_key(), fernet::generate_key());
}

// ---- Streaming --------------------------------------------------------------------------------

// Plaintexts of several of the writer's 64 KiB pieces: the token's text is written piece by piece,
// so a piece that broke a group of three would leave padding inside the text. Checked against a
// token built here from OpenSSL and an HMAC, and against the crelt member's text fed in uneven
// chunks, empty ones and one larger than a piece included.
TEST(FernetStreaming, TokensOfManyPiecesAreTheOneToken) {
    const SecretBytes key = ossl::random_secret_bytes(32);
    const SecretString key_text = fernet::encode_key(key);
    const Bytes iv = ossl::random_bytes(16);
    const std::uint64_t time = 1700000000;
    // 716813 bytes, which pad to 716816. Without the `i >> 9` term the data would repeat every 256
    // bytes and a piece written twice or out of turn could go unseen. With it, each byte differs
    // in its top bit from the one 64 KiB later: byte 0 is 0 and byte 65536 is 128.
    Bytes plain(700 * 1024 + 13);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i ^ (i >> 9));

    Bytes want = {0x80};
    // The time goes in with its highest byte first: shifts 56, 48 and so on down to 0.
    for (int shift = 56; shift >= 0; shift -= 8) want.push_back(static_cast<std::uint8_t>(time >> shift));
    want.insert(want.end(), iv.begin(), iv.end());
    // Padding adds at most 16 bytes, so the buffer is large enough for the cipher to write
    // straight into it after the 25 header bytes.
    want.resize(want.size() + plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data() + 16, iv.data()), 1);
    EVP_EncryptUpdate(ctx, want.data() + 25, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, want.data() + 25 + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    // Cut to what the cipher really wrote. This has to come before the HMAC, which would otherwise
    // cover unused bytes at the end.
    want.resize(25 + static_cast<std::size_t>(n + m));
    ossl::HmacSha256 mac(ByteView(key).first(16));
    mac.update(want);
    const auto tag = mac.finish();
    want.insert(want.end(), tag.begin(), tag.end());

    const std::string token = fernet::encrypt_at(key_text, plain, time, iv);
    EXPECT_EQ(token, text_of(want));

    std::string text;
    fernet::DataSealer sealer(key, time, iv, [&](std::string_view piece) { text += piece; });
    std::size_t off = 0;
    // The first chunks add up to 8 bytes, so the larger ones start off a block edge. 70000 and
    // 333333 each exceed 64 KiB. Together the chunks are 407454 bytes, and the update after the
    // loop passes the remaining 309359.
    for (const std::size_t c : {0, 1, 2, 5, 4096, 70000, 0, 333333, 17}) {
        sealer.update(ByteView(plain).subspan(off, c));
        off += c;
    }
    sealer.update(ByteView(plain).subspan(off));
    sealer.finish();
    EXPECT_EQ(text, base64::encode(as_bytes(token)));
    // A finished sealer takes neither more data nor a second finish. That is misuse by the caller,
    // so it is std::logic_error and not an Error with a kind.
    EXPECT_THROW(sealer.update(as_bytes("late")), std::logic_error);
    EXPECT_THROW(sealer.finish(), std::logic_error);
}

// ---- Python's Fernet as the peer --------------------------------------------------------------

// Python starts slowly on a busy machine, so each test hands the peer all its commands at once.
class PythonPeer : public ::testing::Test {
protected:
    // Runs once for the suite, so Python is probed a single time. Standard error is merged into
    // `out`, so even a warning beside the "ok" counts as not available.
    static void SetUpTestSuite() {
        std::string out;
        available_ = run_peer("probe", out) == 0 && out == "ok\n";
    }

    // The folder is made after both skip checks, so a skipped test creates none; TearDown's reset
    // does nothing on an empty optional.
    void SetUp() override {
        ORRELIN_SKIP_ON_WINDOWS("Python's Fernet is the peer of the Linux run (no Python under Wine)");
        if (!available_) GTEST_SKIP() << "python3 with the cryptography package is not installed";
        folder_.emplace("orrelin-fernet");
        dir_ = folder_->path();
    }
    void TearDown() override { folder_.reset(); }

    // Runs the peer script; returns its exit status and leaves its standard output in `out`.
    static int run_peer(const std::string& args, std::string& out) {
#ifdef _WIN32
        (void)args;
        (void)out;
        return -1;
#else
        const std::string script = std::string(ORRELIN_SOURCE_DIR) + "/tests/core/python/fernet_peer.py";
        const std::string command = "python3 '" + script + "' " + args + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return -1;
        char buf[4096];
        out.clear();
        // Reads until the peer closes its output. Closing earlier could cut off results, or leave
        // the peer writing to a closed pipe.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        const int status = ::pclose(pipe);
        // A peer ended by a signal has no exit status and is reported as -1, the same as one that
        // could not be started.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    }

    // Queues one command; `files` name files in the test's folder, `args` are passed as they are.
    void command(const std::string& name, std::initializer_list<std::string> files,
                 const std::string& extra = {}) {
        // Commands are joined with " + " into one argument list, each file as a quoted full path.
        // `extra` goes in unquoted, so a path inside it has to bring its own quotes.
        if (!commands_.empty()) commands_ += " + ";
        commands_ += name;
        for (const auto& f : files) commands_ += " '" + (dir_ / f).string() + "'";
        if (!extra.empty()) commands_ += " " + extra;
    }
    // Runs the queued commands; one result line ("ok" or "InvalidToken") per command.
    std::vector<std::string> run() {
        std::string out;
        const int rc = run_peer(commands_, out);
        // Cleared before the checks, so a second run() in the same test starts with an empty
        // queue.
        commands_.clear();
        EXPECT_EQ(rc, 0) << out;
        std::vector<std::string> lines;
        // A line counts only once its newline is there. Error output is mixed in as lines too, so
        // callers compare the number or the whole list of results before relying on positions.
        for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(out.substr(start, nl - start));
        return lines;
    }

    void put(const std::string& name, ByteView data) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a later run() lets the peer read it.
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    Bytes get(const std::string& name) {
        // A file that does not exist reads as empty, so an output the peer never wrote shows up as
        // a mismatch with nonempty expected data.
        std::ifstream in(dir_ / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Static because SetUpTestSuite sets it before there is any fixture object, and the suite's
    // tests share the answer.
    static inline bool available_ = false;
    std::optional<test_support::TempFolder> folder_;
    fs::path dir_;
    std::string commands_;
};

TEST_F(PythonPeer, PythonDecryptsOurTokensAndRefusesADamagedOne) {
    const SecretString key = fernet::generate_key();
    put("key", as_bytes(key));
    const std::size_t sizes[] = {0, 1, 16, 1000, 300001};
    std::vector<Bytes> plains;
    for (const std::size_t n : sizes) {
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + n);
        const std::string id = std::to_string(n);
        put("token" + id, as_bytes(fernet::encrypt(key, plain)));
        command("decrypt", {"key", "token" + id, "plain" + id});
        plains.push_back(std::move(plain));
    }
    Bytes damaged = raw_of(fernet::encrypt(key, as_bytes("abc")));
    // One bit of the tag's last byte is flipped, so Python has to reject the token at the
    // signature.
    damaged.back() ^= 1;
    put("damaged", as_bytes(text_of(damaged)));
    command("decrypt", {"key", "damaged", "nothing"});

    const std::vector<std::string> results = run();
    // Has to be an ASSERT: the loop below indexes `results` and would run past its end if a line
    // were missing.
    ASSERT_EQ(results.size(), std::size(sizes) + 1);
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(results[i], "ok");
        EXPECT_EQ(get("plain" + std::to_string(sizes[i])), plains[i]);
    }
    EXPECT_EQ(results.back(), "InvalidToken");
}

TEST_F(PythonPeer, WeDecryptPythonsTokensOfAnyTime) {
    const SecretString key = fernet::generate_key();
    put("key", as_bytes(key));
    Bytes plain(70000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i % 251);
    put("plain", plain);
    const std::string times[] = {"0", "1700000000", "99999999999"};
    // The peer expects the time between the plaintext and the output file, so both go through
    // `extra`, with the path quoted here.
    for (const auto& t : times)
        command("encrypt", {"key", "plain"}, t + " '" + (dir_ / ("token" + t)).string() + "'");
    const std::vector<std::string> results = run();
    ASSERT_EQ(results, std::vector<std::string>(std::size(times), "ok"));
    for (const auto& t : times) {
        SCOPED_TRACE(t);
        const Bytes token = get("token" + t);
        const SecretBytes back = fernet::decrypt(key, as_text(token));
        EXPECT_EQ(Bytes(back.begin(), back.end()), plain);
    }
}

// A sealed key file is a 16-byte salt and a token under urlsafe_b64encode(PBKDF2-HMAC-SHA256(
// password, salt, 100000, 32)); built here from the primitives and opened by Python, and back.
TEST_F(PythonPeer, SealedKeyFileBytesAgreeWithPython) {
    const std::string password =
        "correct horse \xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x91 ";  // UTF-8, trailing blank kept
    const std::string json = R"({"private_key": "", "algorithm": "X25519+ML-KEM-768"})";
    put("password", as_bytes(password));
    // The same password without its trailing blank. If either side trimmed passwords, the second
    // command below would open the file instead of giving InvalidToken.
    put("wrong", as_bytes(password.substr(0, password.size() - 1)));
    put("json", as_bytes(json));

    const Bytes salt = ossl::random_bytes(16);
    const SecretBytes derived = ossl::pbkdf2_sha256(password, salt, 100000, 32);
    Bytes sealed = salt;
    const std::string token = fernet::encrypt(fernet::encode_key(derived), as_bytes(json));
    // The token is appended as its Base64 text, not as raw bytes, directly after the 16 bytes of
    // salt.
    sealed.insert(sealed.end(), token.begin(), token.end());
    put("sealed", sealed);

    command("unseal", {"password", "sealed", "opened"});
    command("unseal", {"wrong", "sealed", "nothing"});
    command("seal", {"password", "json", "python-sealed"});
    // Results come in the order the commands were queued: the right password, the shortened one,
    // then Python's own sealing.
    EXPECT_EQ(run(), std::vector<std::string>({"ok", "InvalidToken", "ok"}));
    EXPECT_EQ(as_text(get("opened")), json);

    const Bytes theirs = get("python-sealed");
    // The salt is split off at 16 bytes below, which needs at least that many; a missing file
    // would read as empty and stop here.
    ASSERT_GT(theirs.size(), 16u);
    // Python chose its own salt, so the key is derived again from the first 16 bytes of its file
    // and cannot be the one used above.
    const SecretBytes their_key = ossl::pbkdf2_sha256(password, ByteView(theirs).first(16), 100000, 32);
    const SecretBytes opened =
        fernet::decrypt(fernet::encode_key(their_key), as_text(ByteView(theirs).subspan(16)));
    EXPECT_EQ(as_text(opened), json);
}

}  // namespace
}  // namespace orrelin
