// The Ed25519 signer and verifier in pieces, against OpenSSL's one-shot Ed25519 as the peer.
#include "core/crypto/ed25519.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto/openssl.hpp"
#include "support/public_keys.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

using test_support::error_of;
using Point = std::array<std::uint8_t, 32>;

// Tests compare the signer's message with this text in full, so the two must be changed together.
constexpr const char* kMismatch =
    "the data read back for the Ed25519 signature differs from the data signed; nothing was signed";

using test_support::unhex;

// The helpers cut the same bytes into random pieces, so an answer that depended on where a message
// is cut would show up as a mismatch with OpenSSL. GoogleTest makes a new fixture for each test,
// so each starts from the same state of rng_; within a test, an added draw shifts the ones after
// it.
class Ed25519Stream : public ::testing::Test {
protected:
    // sodium_init() answers 1 when the library is already initialised, as it is from the second
    // test on; only a negative answer is a failure.
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }
    // The setting belongs to the process, not to a signer, so a test that turns hedging off would
    // change the tests after it. TearDown runs even when an assertion has failed.
    void TearDown() override { ed25519::set_hedged_nonces(true); }

    Bytes random_bytes(std::size_t n) {
        Bytes out(n);
        for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
        return out;
    }

    // Hands `data` to `take` in pieces of random sizes (empty ones included), small or large.
    void in_pieces(ByteView data, const std::function<void(ByteView)>& take) {
        // Pieces are thus at most 96 or at most 299999 bytes.
        const std::size_t largest = (rng_() % 2 == 0) ? 97 : 300000;
        // The step is in the body because a draw of 0 hands over an empty piece and leaves `at`
        // where it was; the next turn draws again.
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t n = std::min<std::size_t>(data.size() - at, rng_() % largest);
            take(data.subspan(at, n));
            at += n;
        }
        // With empty data the loop never runs, so `take` gets either a single empty piece or no
        // call at all.
        if (rng_() % 4 == 0) take({});
    }

    // Two passes over `message`, cut differently each time.
    ed25519::Signature sign(ByteView seed, ByteView message) {
        ed25519::TwoPassSigner signer(seed);
        in_pieces(message, [&](ByteView p) { signer.update(p); });
        // This call has to stand between the passes: update() after it and update_second() before
        // it are both logic errors.
        signer.begin_second_pass();
        in_pieces(message, [&](ByteView p) { signer.update_second(p); });
        return signer.finish();
    }

    bool verify(ByteView public_key, ByteView message, ByteView signature) {
        // The hash of an Ed25519 signature starts with R and A, so key and signature must be known
        // before the first piece of the message. A signature of the wrong length is answered by
        // finish() with false, while a key of the wrong length throws here.
        ed25519::Verifier verifier(public_key, signature);
        in_pieces(message, [&](ByteView p) { verifier.update(p); });
        return verifier.finish();
    }

    // A fixed seed repeats the messages and cuts from run to run. Scalars from
    // crypto_core_ed25519_scalar_random and hedged nonces do not come from it and differ each
    // time.
    std::mt19937_64 rng_{20240917};
};

// ---- Wycheproof -------------------------------------------------------------------------------

TEST_F(Ed25519Stream, WycheproofCasesGiveTheExpectedResultAndOpenSSLs) {
    ORRELIN_VECTOR_FILE(path, "wycheproof/ed25519_test.json");
    std::ifstream in(path);
    const nlohmann::json j = nlohmann::json::parse(in);
    test_support::for_each_wycheproof_test(j, [&](const nlohmann::json& group, const nlohmann::json& t) {
        const Bytes pk = unhex(group["publicKey"]["pk"].get<std::string>());
        const Bytes msg = unhex(t["msg"].get<std::string>()), sig = unhex(t["sig"].get<std::string>());
        // A result other than "valid" counts as a refusal.
        const bool expected = t["result"] == "valid";
        EXPECT_EQ(verify(pk, msg, sig), expected);
        EXPECT_EQ(ossl::ed25519_verify(pk, msg, sig), expected);
    });
}

// ---- Signing ----------------------------------------------------------------------------------

TEST_F(Ed25519Stream, DeterministicNoncesGiveOpenSSLsSignatureByteForByte) {
    // Without hedging the nonce follows from key and message alone, so there is one right
    // signature to compare with.
    ed25519::set_hedged_nonces(false);
    // The largest message, 3 MiB, takes at least 11 pieces even under the larger bound of
    // in_pieces.
    for (const std::size_t size : {0, 1, 63, 64, 65, 1000, 3 << 20}) {
        const Bytes seed = random_bytes(32), message = random_bytes(size);
        // This signer is only asked for its public key; sign() makes its own.
        ed25519::TwoPassSigner signer(seed);
        EXPECT_EQ(Bytes(signer.public_key().begin(), signer.public_key().end()),
                  test_support::ed25519_public_from_private(seed));
        const ed25519::Signature sig = sign(seed, message);
        EXPECT_EQ(Bytes(sig.begin(), sig.end()), ossl::ed25519_sign(seed, message)) << size;
    }
}

TEST_F(Ed25519Stream, HedgedSignaturesDifferYetVerify) {
    for (const std::size_t size : {0, 1, 1000, 3 << 20}) {
        const Bytes seed = random_bytes(32), message = random_bytes(size);
        const Bytes pk = test_support::ed25519_public_from_private(seed);
        // Seed and message are the same for both, so a difference can only come from the nonce.
        const ed25519::Signature a = sign(seed, message), b = sign(seed, message);
        EXPECT_NE(a, b) << size;
        for (const auto& sig : {a, b}) {
            EXPECT_TRUE(ossl::ed25519_verify(pk, message, sig)) << size;
            EXPECT_TRUE(verify(pk, message, sig)) << size;
        }
    }
}

// The second pass must see the bytes of the first: otherwise two signatures could share r.
TEST_F(Ed25519Stream, SecondPassThatDiffersSignsNothing) {
    const Bytes seed = random_bytes(32), message = random_bytes(5000);
    // `at` lies in 1 to 4998 of indices 0 to 4999, so the edits in the middle never fall on the
    // first or last byte and stay distinct from the rows that edit the end.
    const std::size_t at = 1 + rng_() % (message.size() - 2);
    auto changed = [&](const std::function<void(Bytes&)>& edit) {
        Bytes m = message;
        edit(m);
        return m;
    };
    // The rows that drop or add a byte at the end agree with the first pass over their common
    // length, so a check of that part alone would accept them. In the last row update_second() may
    // never be called.
    const struct {
        const char* name;
        Bytes second;
    } cases[] = {
        {"one byte changed", changed([&](Bytes& m) { m[at] ^= 0x20; })},
        {"last byte changed", changed([&](Bytes& m) { m.back() ^= 1; })},
        {"one byte dropped", changed([&](Bytes& m) { m.erase(m.begin() + static_cast<long>(at)); })},
        {"last byte dropped", changed([&](Bytes& m) { m.pop_back(); })},
        {"one byte added", changed([&](Bytes& m) { m.insert(m.begin() + static_cast<long>(at), 0); })},
        {"byte added at the end", changed([&](Bytes& m) { m.push_back(0); })},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        ed25519::TwoPassSigner signer(seed);
        in_pieces(message, [&](ByteView p) { signer.update(p); });
        signer.begin_second_pass();
        in_pieces(c.second, [&](ByteView p) { signer.update_second(p); });
        const Error e = error_of([&] { signer.finish(); });
        EXPECT_EQ(e.kind(), ErrorKind::OSError) << c.name;
        EXPECT_EQ(e.message(), kMismatch) << c.name;
        // A refused finish() also uses the signer up: a second call is a logic error and not
        // another try at the comparison.
        EXPECT_THROW(signer.finish(), std::logic_error) << c.name;
    }
}

TEST_F(Ed25519Stream, CallsOutOfOrderAreLogicErrors) {
    const Bytes seed = random_bytes(32);
    using Step = std::function<void(ed25519::TwoPassSigner&)>;
    // Both passes feed the same single byte, so the finish in a row's `before` succeeds; with
    // different bytes it would throw the mismatch error before the wrong step was reached.
    const Step update = [](auto& s) { s.update(as_bytes("x")); };
    const Step begin = [](auto& s) { s.begin_second_pass(); };
    const Step second = [](auto& s) { s.update_second(as_bytes("x")); };
    const Step finish = [](auto& s) { s.finish(); };
    const struct {
        const char* name;
        std::vector<Step> before;
        Step wrong;
    } cases[] = {
        {"second-pass piece before the second pass", {update}, second},
        {"finish before the second pass", {update}, finish},
        {"second pass begun twice", {update, begin}, begin},
        {"first-pass piece in the second pass", {update, begin}, update},
        {"finish twice", {update, begin, second, finish}, finish},
        {"piece after finish", {update, begin, second, finish}, second},
    };
    for (const auto& c : cases) {
        ed25519::TwoPassSigner signer(seed);
        // These steps must be accepted: an exception here is outside EXPECT_THROW and fails the
        // test.
        for (const Step& step : c.before) step(signer);
        EXPECT_THROW(c.wrong(signer), std::logic_error) << c.name;
    }
}

TEST_F(Ed25519Stream, KeysOfTheWrongSizeAreInvalidValues) {
    for (const std::size_t size : {0, 31, 33, 64}) {
        const Bytes key(size, 7);
        const Error signer = error_of([&] { ed25519::TwoPassSigner s(key); });
        EXPECT_EQ(signer.kind(), ErrorKind::InvalidValue) << size;
        EXPECT_EQ(signer.message(), "Ed25519 private key must be 32 bytes") << size;
        // The signature has the right length, which leaves the key's size as the only thing to
        // object to.
        const Error verifier = error_of([&] { ed25519::Verifier v(key, Bytes(64)); });
        EXPECT_EQ(verifier.kind(), ErrorKind::InvalidValue) << size;
        EXPECT_EQ(verifier.message(), "Ed25519 public key must be 32 bytes") << size;
    }
}

// ---- Verification against OpenSSL ---------------------------------------------------------------

// L, the order of the base point, little-endian.
const Bytes kOrder = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// `sig` with `scalar` added to S as 256-bit integers (the carry out of bit 255 dropped).
Bytes add_to_s(Bytes sig, ByteView scalar) {
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // S is the second half of the signature, least significant byte first. A low byte of 0x20
        // plus L's 0xed is 0x10d: 0x0d is stored and 1 carried. As S and L are both below 2^253, a
        // valid S loses nothing at the top.
        carry += sig[32 + i] + scalar[i];
        sig[32 + i] = static_cast<std::uint8_t>(carry);
        carry >>= 8;
    }
    return sig;
}

TEST_F(Ed25519Stream, TamperedSignaturesGetOpenSSLsAnswer) {
    for (const std::size_t size : {0, 1, 200, 3 << 20}) {
        const Bytes seed = random_bytes(32), message = random_bytes(size);
        const Bytes pk = test_support::ed25519_public_from_private(seed);
        const ed25519::Signature s = sign(seed, message);
        const Bytes sig(s.begin(), s.end());
        // The signature must hold untouched, or the refusals below would prove nothing about the
        // edits.
        EXPECT_TRUE(verify(pk, message, sig)) << size;
        EXPECT_TRUE(ossl::ed25519_verify(pk, message, sig)) << size;

        auto flip = [&](Bytes b, std::size_t from, std::size_t len) {
            // Bit 19 with `from` 32, for example, is byte 34, mask 0x08. `len` must not be 0,
            // since it is part of the divisor.
            const std::size_t bit = rng_() % (8 * len);
            b[from + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            return b;
        };
        Bytes longer = sig;
        longer.push_back(0);
        // An empty message has no bit to flip and is replaced by one byte. In the "S + L" row [S +
        // L]B is the same point as [S]B, so the verification equation still holds and only a range
        // check on S can refuse it.
        const struct {
            const char* name;
            Bytes pk, message, sig;
        } cases[] = {
            {"bit of R flipped", pk, message, flip(sig, 0, 32)},
            {"bit of S flipped", pk, message, flip(sig, 32, 32)},
            {"bit of A flipped", flip(pk, 0, 32), message, sig},
            {"bit of M flipped", pk, message.empty() ? Bytes{1} : flip(message, 0, message.size()), sig},
            {"S + L", pk, message, add_to_s(sig, kOrder)},
            {"signature a byte short", pk, message, Bytes(sig.begin(), sig.end() - 1)},
            {"signature a byte long", pk, message, longer},
        };
        for (const auto& c : cases) {
            EXPECT_FALSE(ossl::ed25519_verify(c.pk, c.message, c.sig)) << c.name << " " << size;
            EXPECT_FALSE(verify(c.pk, c.message, c.sig)) << c.name << " " << size;
        }
    }
}

// k = SHA-512(R || A || M) mod L.
Point challenge(ByteView r, ByteView a, ByteView m) {
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, 64> digest{};
    EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr), 1);
    for (ByteView part : {r, a, m}) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
    EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr), 1);
    Point k;
    // The reduction matters to callers that take k modulo 8: L is 5 modulo 8, so the low three
    // bits of the raw digest are in general not those of k.
    crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
    return k;
}

// [0]P .. [7]P by repeated addition, for a point whose order divides 8.
std::array<Point, 8> small_multiples(ByteView p) {
    std::array<Point, 8> out{};
    // The identity is x = 0, y = 1, and the encoding is y in little-endian order. Entry 1 is
    // computed as identity + P and not copied, so a non-canonical P comes out in canonical form
    // and entries can be compared as bytes.
    out[0][0] = 1;  // the identity
    for (std::size_t j = 1; j < 8; ++j)
        EXPECT_EQ(crypto_core_ed25519_add(out[j].data(), out[j - 1].data(), p.data()), 0);
    return out;
}

// A torsion point of libsodium's making: Q - [8⁻¹]([8]Q) strips the prime-order part off a
// point Q that decodes.
Point torsion_point(std::mt19937_64& rng) {
    const Point eight{8};
    Point inverse_eight;
    // The inverse is modulo L. For Q = P + T, with P of prime order, [8]Q is [8]P, the inverse
    // brings back P, and Q - P leaves T.
    EXPECT_EQ(crypto_core_ed25519_scalar_invert(inverse_eight.data(), eight.data()), 0);
    for (;;) {
        Point q, q2, q4, q8, prime_part, torsion;
        for (auto& b : q) b = static_cast<std::uint8_t>(rng());
        // Clears the sign bit, leaving a 255-bit y.
        q[31] &= 0x7f;
        if (crypto_core_ed25519_add(q2.data(), q.data(), q.data()) != 0) continue;  // does not decode
        crypto_core_ed25519_add(q4.data(), q2.data(), q2.data());
        crypto_core_ed25519_add(q8.data(), q4.data(), q4.data());
        // libsodium refuses the identity here, which is what [8]Q is when Q itself has small
        // order; another Q is drawn.
        if (crypto_scalarmult_ed25519_noclamp(prime_part.data(), inverse_eight.data(), q8.data()) != 0)
            continue;
        EXPECT_EQ(crypto_core_ed25519_sub(torsion.data(), q.data(), prime_part.data()), 0);
        const auto multiples = small_multiples(torsion);
        Point back;
        crypto_core_ed25519_add(back.data(), multiples[7].data(), torsion.data());
        EXPECT_EQ(back, multiples[0]) << "[8]T is the identity";
        // The order divides 8, so [4]T other than the identity rules out 1, 2 and 4. Callers rely
        // on order 8 to get eight distinct multiples.
        if (multiples[4] != multiples[0]) return torsion;  // of order 8
    }
}

// Encodings, canonical or not, that decode to points of order dividing 8.
std::vector<Bytes> small_order_encodings(std::mt19937_64& rng) {
    std::vector<Bytes> out;
    const Point t = torsion_point(rng);
    // T has order 8, so its multiples are the whole torsion group; the encodings below add other
    // spellings of points already in it.
    for (const Point& p : small_multiples(t)) out.emplace_back(p.begin(), p.end());
    // y = 1 and y = -1 with the sign bit of x = 0 set; y = p + 1 and y = p (0), non-canonical.
    for (const char* h : {"0100000000000000000000000000000000000000000000000000000000000080",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                          "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                          "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"})
        out.push_back(unhex(h));
    return out;
}

// With A of small order, R = [S]B - [j]A makes a valid signature for every message whose k ≡ j
// modulo A's order: our multiplication must then take a point libsodium's refuses.
TEST_F(Ed25519Stream, SmallOrderPublicKeysVerifyAsInOpenSSL) {
    const std::vector<Bytes> encodings = small_order_encodings(rng_);
    for (std::size_t e = 0; e < encodings.size(); ++e) {
        const Bytes& a = encodings[e];
        SCOPED_TRACE(::testing::Message() << "encoding " << e);
        const auto multiples = small_multiples(a);
        Point s, sb;
        crypto_core_ed25519_scalar_random(s.data());
        ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), s.data()), 0);
        // j, and with it R, stays fixed for an encoding; only the message changes k.
        const std::size_t j = rng_() % 8;
        Point r;
        ASSERT_EQ(crypto_core_ed25519_sub(r.data(), sb.data(), multiples[j].data()), 0);
        Bytes sig(r.begin(), r.end());
        sig.insert(sig.end(), s.begin(), s.end());
        // For order 8, 24 tries would all miss about 4 times in 100, hence the longer limit while
        // none has held.
        int valid = 0;
        // One message in eight holds (when A has order 8): go on until one has, at least 24 tries.
        for (int attempt = 0; attempt < 24 || (valid == 0 && attempt < 1000); ++attempt) {
            const Bytes message = random_bytes(rng_() % 100);
            // The hash takes A's bytes as given: a non-canonical encoding gives another k than the
            // canonical form of the same point.
            const Point k = challenge(r, a, message);
            // The lowest byte is enough, as 8 divides 256. Points are compared, not k and j,
            // because smaller orders repeat: with A of order 2, j = 1 also matches k = 3, 5 or 7
            // modulo 8.
            const bool expected = multiples[k[0] % 8] == multiples[j];
            EXPECT_EQ(ossl::ed25519_verify(a, message, sig), expected);
            EXPECT_EQ(verify(a, message, sig), expected);
            valid += expected;
        }
        EXPECT_GT(valid, 0);
    }
}

// A = [a]B + T: the honest signature holds, cofactorless, only when [k]T is the identity.
TEST_F(Ed25519Stream, MixedOrderPublicKeysVerifyAsInOpenSSL) {
    const Point t = torsion_point(rng_);
    const auto torsion = small_multiples(t);
    int valid = 0, invalid = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        Point secret, prime_part, a, nonce, r, k, ka, s;
        crypto_core_ed25519_scalar_random(secret.data());
        crypto_core_ed25519_scalar_random(nonce.data());
        ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(prime_part.data(), secret.data()), 0);
        ASSERT_EQ(crypto_core_ed25519_add(a.data(), prime_part.data(), t.data()), 0);
        ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.data(), nonce.data()), 0);
        // About one message in three is 1 MiB, which in_pieces cuts into at least four pieces; the
        // others are under 100 bytes.
        const Bytes message = random_bytes(rng_() % 3 == 0 ? 1 << 20 : rng_() % 100);
        k = challenge(r, a, message);
        crypto_core_ed25519_scalar_mul(ka.data(), k.data(), secret.data());
        // S = nonce + k * secret leaves T out, so [S]B - [k]A is R - [k]T.
        crypto_core_ed25519_scalar_add(s.data(), nonce.data(), ka.data());
        Bytes sig(r.begin(), r.end());
        sig.insert(sig.end(), s.begin(), s.end());
        // T has order 8, so k must be a multiple of 8: a lowest byte of 24 holds, 27 leaves [3]T
        // over and is refused. About eight of the 64 attempts should hold.
        const bool expected = torsion[k[0] % 8] == torsion[0];
        EXPECT_EQ(ossl::ed25519_verify(a, message, sig), expected);
        EXPECT_EQ(verify(a, message, sig), expected);
        ++(expected ? valid : invalid);
    }
    // Both outcomes must have occurred, or one side of the rule went untested.
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
}

// Encodings at the edges of decoding, some of points and some of none: y near 0 and near p,
// canonical or not, with either sign bit.
TEST_F(Ed25519Stream, EdgePublicKeyEncodingsGetOpenSSLsAnswer) {
    const Bytes message = random_bytes(40);
    Point s, sb;
    crypto_core_ed25519_scalar_random(s.data());
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), s.data()), 0);
    // R = [S]B verifies whenever [k]A is the identity.
    Bytes sig(sb.begin(), sb.end());
    sig.insert(sig.end(), s.begin(), s.end());
    const Bytes p = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    std::vector<Bytes> encodings;
    for (int i = 0; i < 40; ++i) {
        Bytes small(32, 0), below_p = p, above_p = p;
        small[0] = static_cast<std::uint8_t>(i);
        // The lowest value is 237 - 39 - 1 = 197, so no borrow reaches the next byte.
        below_p[0] = static_cast<std::uint8_t>(p[0] - i - 1);
        encodings.push_back(small);
        encodings.push_back(below_p);
        // p's first byte is 0xed, and adding 18 gives 0xff. Adding 19 would wrap the byte to 0,
        // and p + 19 is 2^255, which no longer fits in the 255 bits of y.
        if (i < 19) {
            above_p[0] = static_cast<std::uint8_t>(p[0] + i);  // p + i, non-canonical
            encodings.push_back(above_p);
        }
    }
    // Taken by copy, since the sign bit is rewritten for each of the two turns.
    for (Bytes a : encodings) {
        for (const std::uint8_t sign : {0x00, 0x80}) {
            a[31] = static_cast<std::uint8_t>((a[31] & 0x7f) | sign);
            SCOPED_TRACE(::testing::Message() << "A starting " << int(a[0]) << " ending " << int(a[31]));
            // No expected answer is worked out here: the two verifiers only have to agree, whether
            // the encoding is a point or not.
            EXPECT_EQ(verify(a, message, sig), ossl::ed25519_verify(a, message, sig));
        }
    }
}

}  // namespace
}  // namespace orrelin
