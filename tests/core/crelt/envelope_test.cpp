/*
 * Tests the bytes that get signed and the pair of signatures over them. The first tests pin the
 * canonical JSON text and the removal of the signature members, because signer and verifier must
 * arrive at identical bytes. The fixture then signs and verifies with shared key pairs, and
 * separates two kinds of failure: a signature that does not hold gives false, while a key that
 * cannot be used mostly throws an Error of a definite kind.
 */
#include "core/crelt/envelope.hpp"

#include <gtest/gtest.h>

#include "core/keys.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

template <class F>
ErrorKind kind_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.kind();
    }
    // Reached when nothing was thrown. The tests here expect InvalidValue or PqcFailure, so a call
    // that wrongly succeeds still fails its check; an expected OSError could not be told from
    // success.
    return ErrorKind::OSError;
}

TEST(GetVersion, IsTheBuiltInVersionWithoutAnInstallationRecord) {
#ifndef ORRELIN_PACKAGE_VERSION
    // A build that does not define the macro expects this literal, so it has to change together
    // with the built-in version.
    EXPECT_EQ(_get_version(), "0.3.0");
#else
    EXPECT_EQ(_get_version(), ORRELIN_PACKAGE_VERSION);
#endif
}

TEST(CanonicalBytes, SortsNamesAndEscapesAsTheWriterDoes) {
    json::Object inner{{"z", json::Value::integer(-3)},
                       {"y", json::Value(json::Array{true, false, nullptr})}};
    json::Object obj{{"b", json::Value("\xc3\xa9/x")}, {"a", json::Value(std::move(inner))}};
    EXPECT_EQ(_canonical_bytes(json::Value(obj)), R"({"a":{"y":[true,false,null],"z":-3},"b":"\u00e9/x"})");
}

TEST(CanonicalBytes, NumberWithAFractionIsNotTheWholeNumber) {
    // The two are equal as numbers, but their text differs, and a signature covers the text.
    EXPECT_NE(_canonical_bytes(json::parse(R"({"format_version": 1.0})")),
              _canonical_bytes(json::parse(R"({"format_version": 1})")));
    EXPECT_EQ(_canonical_bytes(json::parse(R"({"format_version": 1})")), R"({"format_version":1})");
}

TEST(PackageToSign, DropsOnlyTheSignaturesAndLeavesItsArgumentUnchanged) {
    const json::Value package = json::parse(
        R"({"tool_version": "0.3.0", "ed25519_signature": "AA==", "unknown": {"k": "\u0041"},
            "format_version": 1, "ml_dsa_65_signature": "AA==", "algorithm": "a"})");
    const json::Value before = package;
    EXPECT_EQ(_package_to_sign(package),
              R"({"algorithm":"a","format_version":1,"tool_version":"0.3.0","unknown":{"k":"A"}})");
    EXPECT_EQ(package, before);

    // The same text as the canonical form of a copy without the two members.
    json::Value copy = package;
    json::Object& m = copy.as_object();
    // In this package the suffix matches exactly the two signature members, so the copy can be
    // stripped without naming them.
    std::erase_if(m, [](const json::Member& x) { return x.name.ends_with("_signature"); });
    EXPECT_EQ(_package_to_sign(package), _canonical_bytes(copy));
}

class DualSignatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once before the suite's tests. The pointers only borrow the key pairs, which
        // nothing here frees.
        sender_ = &test_support::two_keypairs().sender;
        other_ = &test_support::two_keypairs().recipient;
    }
    static const HybridKeypair* sender_;
    static const HybridKeypair* other_;

    SignaturePair sign(ByteView data) const {
        return sign_data_ed25519_ml_dsa65(data, sender_->signing_private_key, sender_->ml_dsa_65_private_key);
    }
    // Checks against the sender's public keys, the counterpart of sign(), so a signature made with
    // the other pair must fail here.
    bool verify(ByteView data, const SignaturePair& sigs) const {
        return verify_signature_ed25519_ml_dsa65(data, sigs, sender_->signing_public_key,
                                                 sender_->ml_dsa_65_public_key);
    }
};
const HybridKeypair* DualSignatureTest::sender_ = nullptr;
const HybridKeypair* DualSignatureTest::other_ = nullptr;

TEST_F(DualSignatureTest, SignsAndVerifiesSmallAndLargeMessages) {
    // Large messages take the two-thread path.
    for (std::size_t n : {std::size_t{0}, std::size_t{33}, std::size_t{1} << 20}) {
        SCOPED_TRACE(n);
        Bytes data(n, 0x42);
        SignaturePair sigs = sign(data);
        EXPECT_EQ(sigs.ed25519_signature.size(), 64u);
        EXPECT_EQ(sigs.ml_dsa_65_signature.size(), 3309u);
        EXPECT_TRUE(verify(data, sigs));
        // The signatures stay as they were while the message grows by one zero byte; for the first
        // size this tells an empty message from a single zero.
        data.push_back(0);
        EXPECT_FALSE(verify(data, sigs));
    }
}

TEST_F(DualSignatureTest, EitherBadSignatureMakesTheAnswerFalse) {
    const Bytes data(100, 7);
    const SignaturePair good = sign(data);
    // Genuine signatures over the same data by another pair: well formed, with only the key wrong.
    // Mixing one half of each shows that one good signature cannot make up for the other.
    const SignaturePair other =
        sign_data_ed25519_ml_dsa65(data, other_->signing_private_key, other_->ml_dsa_65_private_key);
    struct Case {
        const char* name;
        SignaturePair sigs;
    };
    SignaturePair flipped_ed = good;
    flipped_ed.ed25519_signature[10] ^= 1;
    SignaturePair flipped_ml = good;
    flipped_ml.ml_dsa_65_signature[100] ^= 1;
    const Case cases[] = {
        {"bad Ed25519, good ML-DSA", {other.ed25519_signature, good.ml_dsa_65_signature}},
        {"good Ed25519, bad ML-DSA", {good.ed25519_signature, other.ml_dsa_65_signature}},
        {"flipped Ed25519 bit", flipped_ed},
        {"flipped ML-DSA bit", flipped_ml},
        {"short Ed25519 signature", {Bytes(63, 0), good.ml_dsa_65_signature}},
        {"empty ML-DSA signature", {good.ed25519_signature, Bytes{}}},
        {"both empty", {Bytes{}, Bytes{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(verify(data, c.sigs));
    }
}

TEST_F(DualSignatureTest, KeyFailures) {
    const Bytes data(10, 1);
    const SignaturePair sigs = sign(data);
    // Wrong-size Ed25519 keys are errors; a malformed ML-DSA public key is only false.
    EXPECT_EQ(kind_of([&] {
                  verify_signature_ed25519_ml_dsa65(data, sigs, Bytes(31, 1), sender_->ml_dsa_65_public_key);
              }),
              ErrorKind::InvalidValue);
    EXPECT_EQ(kind_of([&] {
                  verify_signature_ed25519_ml_dsa65(data, sigs, Bytes{}, sender_->ml_dsa_65_public_key);
              }),
              ErrorKind::InvalidValue);
    // One byte below the 1952 of an ML-DSA-65 public key.
    Bytes short_pk(sender_->ml_dsa_65_public_key.begin(), sender_->ml_dsa_65_public_key.end() - 1);
    EXPECT_FALSE(verify_signature_ed25519_ml_dsa65(data, sigs, sender_->signing_public_key, short_pk));
    EXPECT_FALSE(verify_signature_ed25519_ml_dsa65(data, sigs, sender_->signing_public_key, Bytes{}));

    EXPECT_EQ(kind_of([&] { sign_data_ed25519_ml_dsa65(data, Bytes{}, sender_->ml_dsa_65_private_key); }),
              ErrorKind::InvalidValue);
    EXPECT_EQ(
        kind_of([&] { sign_data_ed25519_ml_dsa65(data, Bytes(33, 1), sender_->ml_dsa_65_private_key); }),
        ErrorKind::InvalidValue);
    // The Ed25519 key is refused before the malformed ML-DSA key is looked at.
    EXPECT_EQ(kind_of([&] { sign_data_ed25519_ml_dsa65(data, Bytes{}, Bytes(5, 0)); }),
              ErrorKind::InvalidValue);
    // The same five-byte key as above, now with a usable Ed25519 key, gives the other kind of
    // error; the kind thus shows which key was refused.
    EXPECT_EQ(kind_of([&] { sign_data_ed25519_ml_dsa65(data, sender_->signing_private_key, Bytes(5, 0)); }),
              ErrorKind::PqcFailure);
    // An ML-DSA secret key of the right length whose s1 coefficients are out of range.
    EXPECT_EQ(
        kind_of([&] { sign_data_ed25519_ml_dsa65(data, sender_->signing_private_key, Bytes(4032, 0xff)); }),
        ErrorKind::PqcFailure);
    // The same unusable key with a message of 1048576 bytes, the size used above for the
    // two-thread path. An exception that escaped a std::thread would end the process, so the
    // failure has to reach the caller as the same error.
    EXPECT_EQ(kind_of([&] {
                  sign_data_ed25519_ml_dsa65(Bytes(1 << 20, 0), sender_->signing_private_key,
                                             Bytes(4032, 0xff));
              }),
              ErrorKind::PqcFailure);
}

}  // namespace
}  // namespace orrelin
