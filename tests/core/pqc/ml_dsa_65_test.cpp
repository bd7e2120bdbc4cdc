/*
 * Checks ML-DSA-65 key generation, signing and verification in three ways: against Wycheproof JSON
 * vectors, against one accumulated hash, and by round trips on random keys. Both Wycheproof
 * signing tests feed check_sign_case, one with secret keys taken from the file and one with keys
 * derived from seeds. The functions under test take fixed-size spans for keys, so vectors with
 * keys or seeds of another length are judged by their expected result and never reach them. The
 * accumulated test switches cpu::force_portable and restores it afterwards. The round-trip fixture
 * signs once in SetUp, and its tests then vary one input at a time.
 */
#include "core/pqc/ml_dsa_65.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/base/cpu.hpp"
#include "core/pqc/keccak.hpp"
#include "support/long_runs.hpp"
#include "support/test_support.hpp"

namespace orrelin::pqc::mldsa65 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

using test_support::hex;
using test_support::unhex;

// An absent or null member reads as no bytes.
Bytes field(const Json& j, const char* name) {
    // The contains check has to come first: operator[] on a const Json with a missing key is
    // undefined behaviour in nlohmann::json.
    return j.contains(name) && j[name].is_string() ? unhex(j[name].get<std::string>()) : Bytes{};
}

// Loads a Wycheproof file of ML-DSA-65.
std::unique_ptr<Json> load(const std::filesystem::path& path) {
    // A file that can't be opened gives an empty stream, and Json::parse then throws, which fails
    // the calling test.
    std::ifstream in(path);
    auto j = std::make_unique<Json>(Json::parse(in));
    EXPECT_EQ((*j)["algorithm"], "ML-DSA-65");
    return j;
}

// Expands to several statements that declare `var` and `var_path`, so it belongs directly in a
// test body, not under an unbraced if. `name` must be a string literal, because it is joined to
// the folder prefix by literal concatenation.
#define LOAD_OR_SKIP(var, name)                          \
    ORRELIN_VECTOR_FILE(var##_path, "wycheproof/" name); \
    const auto var = load(var##_path)

// Runs one signing case from a Wycheproof file against a well-sized secret key; `pk` verifies
// the result. Cases without a message carry only mu (NIST's M' vectors) and go through
// Sign_internal.
void check_sign_case(const Json& t, std::span<const std::uint8_t, kSecretKeyBytes> sk,
                     std::span<const std::uint8_t, kPublicKeyBytes> pk) {
    SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ": " + t["comment"].get<std::string>());
    const bool valid = t["result"] == "valid";
    const Bytes expected = field(t, "sig");
    // Stays all zero when the vector has no rnd, which is the deterministic variant of signing.
    std::array<std::uint8_t, kRandomBytes> rnd{};
    if (t.contains("rnd")) {
        const Bytes r = field(t, "rnd");
        // Guards the copy below from overrunning rnd. A failed ASSERT leaves only this helper; the
        // caller's loop goes on with the next case.
        ASSERT_EQ(r.size(), rnd.size());
        std::copy(r.begin(), r.end(), rnd.begin());
    }
    std::array<std::uint8_t, kSignatureBytes> sig{};

    if (!t.contains("msg")) {
        const Bytes mu = field(t, "mu");
        // A fixed-extent span built from a pointer doesn't check how many bytes are behind it, so
        // the length is settled here first.
        ASSERT_EQ(mu.size(), kMuBytes);
        const std::span<const std::uint8_t, kMuBytes> mu_span(mu.data(), kMuBytes);
        ASSERT_EQ(sign_internal(sk, mu_span, rnd, sig), valid);
        // An invalid case ends once signing has refused it, so `pk` is read only for valid ones.
        if (!valid) return;
        EXPECT_EQ(hex(sig), hex(expected));
        EXPECT_TRUE(verify_internal(pk, mu_span, sig));
        return;
    }

    const Bytes msg = field(t, "msg");
    const Bytes ctx = field(t, "ctx");
    // The vectors give mu wherever the context is valid; ours must match.
    std::array<std::uint8_t, kMuBytes> mu{};
    // The secret key starts with two 32-byte fields, rho and K, so the 64-byte tr occupies bytes
    // 64 to 127.
    const std::span<const std::uint8_t, kTrBytes> tr(sk.data() + 64, kTrBytes);
    EXPECT_EQ(message_representative(tr, msg, ctx, mu), t.contains("mu"));
    if (t.contains("mu")) {
        EXPECT_EQ(hex(mu), t["mu"].get<std::string>());
    }

    ASSERT_EQ(sign(sk, msg, ctx, rnd, sig), valid);
    if (!valid) return;
    EXPECT_EQ(hex(sig), hex(expected));
    EXPECT_TRUE(verify(pk, msg, ctx, sig));
}

TEST(MlDsa65Wycheproof, SignWithSemiExpandedKey) {
    LOAD_OR_SKIP(j, "mldsa_65_sign_noseed_test.json");
    int cases = 0;
    for (const auto& group : (*j)["testGroups"]) {
        const Bytes sk = field(group, "privateKey");
        const Bytes pk = field(group, "publicKey");
        for (const auto& t : group["tests"]) {
            // Counted before the length check, so cases with an unusable key are still part of the
            // total compared with numberOfTests at the end.
            ++cases;
            if (sk.size() != kSecretKeyBytes) {
                // A key of the wrong length cannot be passed to sign at all.
                EXPECT_EQ(t["result"], "invalid") << "tcId " << t["tcId"];
                continue;
            }
            // The groups of malformed keys come without a usable public key; any is fine there.
            std::array<std::uint8_t, kPublicKeyBytes> pk_fixed{};
            // With any other length the key stays all zero, and a case that signs successfully
            // would then fail in the verification step.
            if (pk.size() == kPublicKeyBytes) std::copy(pk.begin(), pk.end(), pk_fixed.begin());
            check_sign_case(t, std::span<const std::uint8_t, kSecretKeyBytes>(sk.data(), kSecretKeyBytes),
                            pk_fixed);
        }
    }
    EXPECT_EQ(cases, (*j)["numberOfTests"].get<int>());
}

TEST(MlDsa65Wycheproof, KeygenFromSeedThenSign) {
    LOAD_OR_SKIP(j, "mldsa_65_sign_seed_test.json");
    int cases = 0;
    for (const auto& group : (*j)["testGroups"]) {
        const Bytes seed = field(group, "privateSeed");
        const Bytes expected_pk = field(group, "publicKey");
        // The seed belongs to the whole group, so a wrong length must make every case in it
        // invalid.
        if (seed.size() != kSeedBytes) {
            for (const auto& t : group["tests"]) {
                ++cases;
                EXPECT_EQ(t["result"], "invalid") << "tcId " << t["tcId"];
            }
            continue;
        }
        std::array<std::uint8_t, kPublicKeyBytes> pk{};
        std::array<std::uint8_t, kSecretKeyBytes> sk{};
        // The derived secret key isn't compared with the file directly; an error in it shows when
        // the signatures made with it are compared.
        keygen_internal(std::span<const std::uint8_t, kSeedBytes>(seed.data(), kSeedBytes), pk, sk);
        EXPECT_EQ(hex(pk), hex(expected_pk));
        for (const auto& t : group["tests"]) {
            ++cases;
            check_sign_case(t, sk, pk);
        }
    }
    EXPECT_EQ(cases, (*j)["numberOfTests"].get<int>());
}

TEST(MlDsa65Wycheproof, Verify) {
    LOAD_OR_SKIP(j, "mldsa_65_verify_test.json");
    test_support::for_each_wycheproof_test(*j, [&](const Json& group, const Json& t) {
        const Bytes pk = field(group, "publicKey");
        const bool valid = t["result"] == "valid";
        if (pk.size() != kPublicKeyBytes) {
            EXPECT_FALSE(valid);
            return;
        }
        const Bytes msg = field(t, "msg");
        const Bytes ctx = field(t, "ctx");
        // Passed on at whatever length the vector has, since verify takes a signature of any size
        // and must itself return false for a wrong one.
        const Bytes sig = field(t, "sig");
        EXPECT_EQ(
            verify(std::span<const std::uint8_t, kPublicKeyBytes>(pk.data(), kPublicKeyBytes), msg, ctx, sig),
            valid);
    });
}

// C2SP CCTV accumulated test: keygen from a SHAKE-128 stream of seeds, deterministic signature
// of the empty message, everything hashed into a second SHAKE-128. Run on the vectorised code
// (AVX2 NTT and sampling, AVX2/AVX-512 Keccak) where the CPU has it and on the portable code,
// forced through cpu::force_portable.
class MlDsa65Accumulated : public ::testing::TestWithParam<bool> {
protected:
    // The parameter true means portable here. With false the CPU's own features decide, so without
    // vector support both instances run the same code and neither is skipped.
    void SetUp() override { cpu::force_portable(GetParam()); }
    void TearDown() override { cpu::force_portable(false); }
};

TEST_P(MlDsa65Accumulated, MatchesCctv) {
    const bool long_run = test_support::long_runs();
    const int iterations = long_run ? 10000 : 100;
    // The digest covers all iterations, so each count has its own expected value and neither can
    // change alone.
    const std::string expected = long_run
                                     ? "5ff5e196f0b830c3b10a9eb5358e7c98a3a20136cb677f3ae3b90175c3ace329"
                                     : "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199";
    // Nothing is absorbed, so this is the SHAKE-128 output for empty input. Each iteration takes
    // the next 32 bytes: iteration 2 gets bytes 64 to 95.
    Shake128 seeds;
    Shake128 acc;
    const std::array<std::uint8_t, kRandomBytes> zero_rnd{};
    for (int i = 0; i < iterations; ++i) {
        std::array<std::uint8_t, kSeedBytes> seed;
        seeds.squeeze(seed);
        std::array<std::uint8_t, kPublicKeyBytes> pk;
        std::array<std::uint8_t, kSecretKeyBytes> sk;
        keygen_internal(seed, pk, sk);
        // The digest depends on this order, public key first and then signature, in every
        // iteration.
        acc.absorb(pk);
        std::array<std::uint8_t, kSignatureBytes> sig;
        ASSERT_TRUE(sign(sk, {}, {}, zero_rnd, sig));
        acc.absorb(sig);
        ASSERT_TRUE(verify(pk, {}, {}, sig)) << "iteration " << i;
    }
    std::array<std::uint8_t, 32> out;
    acc.squeeze(out);
    EXPECT_EQ(hex(out), expected);
}

INSTANTIATE_TEST_SUITE_P(Arithmetic, MlDsa65Accumulated, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Default"; });

// Gives each test a fresh random key pair and a signature over a fixed message and context. The
// seed comes from std::random_device, so the tests must hold for any key, not just a chosen one.
// If signing fails in SetUp, googletest doesn't run the test body.
class MlDsa65RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        std::array<std::uint8_t, kSeedBytes> seed;
        fill(seed);
        keygen_internal(seed, pk, sk);
        fill(rnd);
        ASSERT_TRUE(sign(sk, message, context, rnd, sig));
    }
    template <class C>
    void fill(C& c) {
        for (auto& b : c) b = static_cast<std::uint8_t>(rng());
    }

    std::mt19937 rng{std::random_device{}()};
    std::array<std::uint8_t, kPublicKeyBytes> pk;
    std::array<std::uint8_t, kSecretKeyBytes> sk;
    std::array<std::uint8_t, kRandomBytes> rnd;
    std::array<std::uint8_t, kSignatureBytes> sig;
    const Bytes message{'e', 'n', 'v', 'e', 'l', 'o', 'p', 'e'};
    const Bytes context{'c', 't', 'x'};
};

TEST_F(MlDsa65RoundTrip, HedgedSignatureVerifiesAndVariesWithRnd) {
    EXPECT_TRUE(verify(pk, message, context, sig));
    std::array<std::uint8_t, kRandomBytes> other_rnd = rnd;
    // The signer's randomness feeds the masking vector, so one changed bit gives another
    // signature. Verification takes no rnd, so both must pass.
    other_rnd[0] ^= 1;
    std::array<std::uint8_t, kSignatureBytes> other{};
    ASSERT_TRUE(sign(sk, message, context, other_rnd, other));
    EXPECT_NE(other, sig);
    EXPECT_TRUE(verify(pk, message, context, other));
}

TEST_F(MlDsa65RoundTrip, DeterministicSigningRepeats) {
    const std::array<std::uint8_t, kRandomBytes> zero{};
    std::array<std::uint8_t, kSignatureBytes> a{}, b{};
    ASSERT_TRUE(sign(sk, message, context, zero, a));
    ASSERT_TRUE(sign(sk, message, context, zero, b));
    EXPECT_EQ(a, b);
    EXPECT_TRUE(verify(pk, message, context, a));
}

TEST_F(MlDsa65RoundTrip, TamperedSignatureIsRefused) {
    // One flipped bit in c-tilde, in z (first and last polynomial) and in the hint bytes.
    for (std::size_t pos : {std::size_t{0}, std::size_t{47}, std::size_t{48}, std::size_t{3247},
                            std::size_t{3250}, kSignatureBytes - 1}) {
        // A fresh copy each time keeps it to one flipped bit. C-tilde fills bytes 0 to 47, z the
        // next 5 * 640 = 3200 bytes up to 3247, and the hint the rest.
        auto bad = sig;
        bad[pos] ^= 0x01;
        EXPECT_FALSE(verify(pk, message, context, bad)) << "byte " << pos;
    }
    EXPECT_FALSE(verify(pk, message, context, std::span<const std::uint8_t>(sig.data(), sig.size() - 1)));
}

TEST_F(MlDsa65RoundTrip, OtherMessageOrContextIsRefused) {
    Bytes other_message = message;
    other_message.back() ^= 0x80;
    EXPECT_FALSE(verify(pk, other_message, context, sig));
    EXPECT_FALSE(verify(pk, message, {}, sig));
    Bytes other_context = context;
    // Even a trailing zero byte must matter: the context length, hashed ahead of the context, goes
    // from 3 to 4.
    other_context.push_back(0);
    EXPECT_FALSE(verify(pk, message, other_context, sig));
    auto other_pk = pk;
    // Byte 100 lies past the 32-byte rho, so this alters t1, and with it the hash of the public
    // key that enters mu.
    other_pk[100] ^= 0x04;
    EXPECT_FALSE(verify(other_pk, message, context, sig));
}

TEST_F(MlDsa65RoundTrip, ContextLengthLimit) {
    // The length is encoded in a single byte, so 255 is the largest that fits; 256 would wrap to
    // 0, and both functions must refuse it instead.
    const Bytes longest(255, 0x5a);
    const Bytes too_long(256, 0x5a);
    std::array<std::uint8_t, kSignatureBytes> s{};
    ASSERT_TRUE(sign(sk, message, longest, rnd, s));
    EXPECT_TRUE(verify(pk, message, longest, s));
    EXPECT_FALSE(sign(sk, message, too_long, rnd, s));
    EXPECT_FALSE(verify(pk, message, too_long, s));
}

// Long messages are hashed by OpenSSL's SHAKE256; the result must be the same H(tr || M').
TEST_F(MlDsa65RoundTrip, LongMessageRepresentativeMatchesOwnShake) {
    Bytes big(100000);
    fill(big);
    const std::span<const std::uint8_t, kTrBytes> tr(sk.data() + 64, kTrBytes);
    std::array<std::uint8_t, kMuBytes> mu{};
    ASSERT_TRUE(message_representative(tr, big, context, mu));
    Shake256 h;
    h.absorb(tr);
    // The zero marks pure ML-DSA, as opposed to the pre-hash form, and the second byte is the
    // context length, so the prefix here is {0, 3}.
    const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
    h.absorb(prefix);
    h.absorb(context);
    h.absorb(big);
    std::array<std::uint8_t, kMuBytes> expected{};
    h.squeeze(expected);
    EXPECT_EQ(mu, expected);

    std::array<std::uint8_t, kSignatureBytes> s{};
    ASSERT_TRUE(sign(sk, big, context, rnd, s));
    EXPECT_TRUE(verify(pk, big, context, s));
    // Changes byte 50000, deep inside the message, to show that the long-message path hashes more
    // than its beginning.
    big[big.size() / 2] ^= 1;
    EXPECT_FALSE(verify(pk, big, context, s));
}

}  // namespace
}  // namespace orrelin::pqc::mldsa65
