// The liboqs-shaped facade: its refusals (all PqcFailure), verify's plain false, and round trips.
#include "core/pqc/oqs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orrelin::pqc {
namespace {

// Byte offsets inside the encodings, for the malformed-key cases.
constexpr std::size_t kKemHashOffset = 1152 + 1184;  // dk = dk_pke || ek || H(ek) || z
// The three leading fields put s1 at byte 128. Each ML-DSA-65 coefficient in s1 and s2 takes 4
// bits, so the five polynomials of s1 fill 5 * 128 = 640 bytes and s2 starts at 768.
constexpr std::size_t kDsaS1Offset = 32 + 32 + 64;   // sk = rho || K || tr || s1 || s2 || t0

// One keypair of each kind, made once: key generation is the slow part of these tests.
struct Keys {
    Bytes kem_public;
    SecretBytes kem_secret;
    Bytes sig_public;
    SecretBytes sig_secret;
};
// The function-local static is filled by the first caller and then shared by the whole process, so
// later calls only return the same reference. Its contents must stay constant: a test that needs a
// damaged key has to change a copy.
const Keys& make_keys() {
    static const Keys keys = [] {
        Keys k;
        KeyEncapsulation kem("ML-KEM-768");
        k.kem_public = kem.generate_keypair();
        // The generating object ends with the lambda, so the secret key is exported here for tests
        // to load into objects of their own.
        k.kem_secret = kem.export_secret_key();
        Signature sig("ML-DSA-65");
        k.sig_public = sig.generate_keypair();
        k.sig_secret = sig.export_secret_key();
        return k;
    }();
    return keys;
}

// gtest builds a new fixture for each test, but these members are references into the shared keys,
// so building one copies nothing and generates keys only the first time.
class OqsTest : public ::testing::Test {
protected:
    const Bytes& kem_public_ = make_keys().kem_public;
    const SecretBytes& kem_secret_ = make_keys().kem_secret;
    const Bytes& sig_public_ = make_keys().sig_public;
    const SecretBytes& sig_secret_ = make_keys().sig_secret;
};

// One refused call. The test body runs it inside its try block, so a constructor that throws is
// caught just like a method that throws.
struct FailureCase {
    std::string name;
    std::function<void()> run;
    std::string message_part;  // a piece of the error message
};

TEST_F(OqsTest, RefusalsArePqcFailureWithAClearMessage) {
    const Bytes& ek = kem_public_;
    const SecretBytes& dk = kem_secret_;
    const SecretBytes& sk = sig_secret_;

    Bytes bad_modulus = ek;
    // Coefficients are packed two to three bytes, low bits first. The first is byte 0 plus the low
    // nibble of byte 1 times 256, here 0xff + 0xf00 = 0xfff = 4095, against q = 3329.
    bad_modulus[0] = 0xff;  // the first 12-bit coefficient becomes 0xfff >= q
    bad_modulus[1] |= 0x0f;
    Bytes bad_modulus_last = ek;    // the last coefficient of the last polynomial, just before rho
    bad_modulus_last[1151] = 0xd0;  // top 8 bits of 0xd01 = 3329 = q exactly
    // The last coefficient is the high nibble of byte 1150 plus byte 1151 times 16: 0x1 + 0xd00 =
    // 0xd01. The low nibble belongs to the coefficient before it and is kept, so only the last one
    // is out of range.
    bad_modulus_last[1150] = (bad_modulus_last[1150] & 0x0f) | 0x10;
    SecretBytes bad_hash = dk;
    // Only the stored hash changes; the public key inside dk is intact, so the mismatch comes from
    // the hash side alone.
    bad_hash[kKemHashOffset] ^= 0x01;
    SecretBytes bad_embedded_ek = dk;
    // The opposite case: the embedded public key starts at 1152 and its byte 7 changes, while the
    // stored hash is still that of the unaltered key.
    bad_embedded_ek[1152 + 7] ^= 0x80;
    SecretBytes bad_s1 = sk;
    bad_s1[kDsaS1Offset] = 0xff;  // eta - 15 = -11, outside [-4, 4]
    SecretBytes bad_s2 = sk;
    // s2 starts 640 bytes after s1, so this is byte 100 of s2. The high nibble 8 decodes to 4 - 8
    // = -4, which is still allowed, so the refusal depends on the low nibble alone.
    bad_s2[kDsaS1Offset + 640 + 100] = 0x89;  // low nibble 9: eta - 9 = -5, just outside

    // The lambdas with [&] refer to the keys and damaged copies above, which must outlive the loop
    // below. In the malformed-key cases every other input has its proper length, so a length error
    // cannot take the place of the expected one.
    const std::vector<FailureCase> cases = {
        {"kem unknown name", [] { KeyEncapsulation k("ML-KEM-512"); }, "unknown KEM algorithm: ML-KEM-512"},
        {"kem name is case-sensitive", [] { KeyEncapsulation k("ml-kem-768"); }, "unknown KEM algorithm"},
        {"kem empty name", [] { KeyEncapsulation k(""); }, "unknown KEM algorithm"},
        {"kem given a signature name", [] { KeyEncapsulation k("ML-DSA-65"); }, "unknown KEM algorithm"},
        {"sig unknown name", [] { Signature s("ML-DSA-44"); }, "unknown signature algorithm: ML-DSA-44"},
        {"sig given a KEM name", [] { Signature s("ML-KEM-768"); }, "unknown signature algorithm"},
        {"kem secret key one byte short", [&] { KeyEncapsulation k("ML-KEM-768", ByteView(dk).first(2399)); },
         "2400"},
        {"kem secret key one byte long",
         [&] {
             // The key is copied before it grows, because dk refers to the key shared by all
             // tests.
             SecretBytes longer = dk;
             longer.push_back(0);
             KeyEncapsulation k("ML-KEM-768", longer);
         },
         "2400"},
        {"sig secret key one byte short", [&] { Signature s("ML-DSA-65", ByteView(sk).first(4031)); },
         "4032"},
        {"sig secret key one byte long",
         [&] {
             SecretBytes longer = sk;
             longer.push_back(0);
             Signature s("ML-DSA-65", longer);
         },
         "4032"},
        {"encap to an empty public key", [] { KeyEncapsulation("ML-KEM-768").encap_secret({}); }, "1184"},
        {"encap to a public key one byte short",
         [&] { KeyEncapsulation("ML-KEM-768").encap_secret(ByteView(ek).first(1183)); }, "1184"},
        {"encap to a public key one byte long",
         [&] {
             Bytes longer = ek;
             longer.push_back(0);
             KeyEncapsulation("ML-KEM-768").encap_secret(longer);
         },
         "1184"},
        {"encap to a public key with a coefficient above q",
         [&] { KeyEncapsulation("ML-KEM-768").encap_secret(bad_modulus); }, "malformed"},
        {"encap to a public key with its last coefficient equal to q",
         [&] { KeyEncapsulation("ML-KEM-768").encap_secret(bad_modulus_last); }, "malformed"},
        {"decap without a secret key", [] { KeyEncapsulation("ML-KEM-768").decap_secret(Bytes(1088)); },
         "needs a secret key"},
        {"decap of a ciphertext one byte short",
         [&] { KeyEncapsulation("ML-KEM-768", dk).decap_secret(Bytes(1087)); }, "1088"},
        {"decap of a ciphertext one byte long",
         [&] { KeyEncapsulation("ML-KEM-768", dk).decap_secret(Bytes(1089)); }, "1088"},
        {"decap with a secret key whose stored hash is wrong",
         [&] { KeyEncapsulation("ML-KEM-768", bad_hash).decap_secret(Bytes(1088)); }, "malformed"},
        {"decap with a secret key whose embedded public key is altered",
         [&] { KeyEncapsulation("ML-KEM-768", bad_embedded_ek).decap_secret(Bytes(1088)); }, "malformed"},
        {"sign without a secret key", [] { Signature("ML-DSA-65").sign(as_bytes("m")); },
         "needs a secret key"},
        {"sign with an s1 coefficient out of range",
         [&] { Signature("ML-DSA-65", bad_s1).sign(as_bytes("m")); }, "malformed"},
        {"sign with an s2 coefficient out of range",
         [&] { Signature("ML-DSA-65", bad_s2).sign(as_bytes("m")); }, "malformed"},
    };

    // All cases run even after one fails, since the checks are non-fatal and the trace names the
    // case. An exception that is not an Error passes the catch and ends the whole test as a
    // failure.
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.run();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::PqcFailure);
            // For wrong lengths the expected piece is the required size, such as 2400, so the
            // message has to tell the caller what length was wanted.
            EXPECT_NE(e.message().find(c.message_part), std::string::npos) << e.message();
        }
    }
}

TEST_F(OqsTest, LengthsAreLiboqsLengths) {
    const KeyEncapsulation kem("ML-KEM-768");
    EXPECT_EQ(kem.method_name(), "ML-KEM-768");
    EXPECT_EQ(kem.length_public_key(), 1184u);
    EXPECT_EQ(kem.length_secret_key(), 2400u);
    EXPECT_EQ(kem.length_ciphertext(), 1088u);
    EXPECT_EQ(kem.length_shared_secret(), 32u);
    // An object made from a name alone holds no secret key, and exporting then gives empty bytes,
    // not an error.
    EXPECT_TRUE(kem.export_secret_key().empty());
    const Signature sig("ML-DSA-65");
    EXPECT_EQ(sig.method_name(), "ML-DSA-65");
    EXPECT_EQ(sig.length_public_key(), 1952u);
    EXPECT_EQ(sig.length_secret_key(), 4032u);
    EXPECT_EQ(sig.length_signature(), 3309u);
    EXPECT_TRUE(sig.export_secret_key().empty());

    EXPECT_EQ(kem_public_.size(), 1184u);
    EXPECT_EQ(kem_secret_.size(), 2400u);
    EXPECT_EQ(sig_public_.size(), 1952u);
    EXPECT_EQ(sig_secret_.size(), 4032u);
}

TEST_F(OqsTest, KemRoundTripThroughAnExportedSecretKey) {
    const KeyEncapsulation sender("ML-KEM-768");
    // The sender is built without a secret key: encapsulation uses only the public key passed in.
    const auto enc = sender.encap_secret(kem_public_);
    ASSERT_EQ(enc.ciphertext.size(), 1088u);
    ASSERT_EQ(enc.shared_secret.size(), 32u);

    const KeyEncapsulation receiver("ML-KEM-768", kem_secret_);
    EXPECT_EQ(receiver.decap_secret(enc.ciphertext), enc.shared_secret);

    // Each encapsulation draws a fresh m: new ciphertext, new secret.
    const auto again = sender.encap_secret(kem_public_);
    EXPECT_NE(again.ciphertext, enc.ciphertext);
    EXPECT_NE(again.shared_secret, enc.shared_secret);
    // The same receiver opens the second ciphertext too, so decapsulating once does not use up or
    // alter its key.
    EXPECT_EQ(receiver.decap_secret(again.ciphertext), again.shared_secret);
}

TEST_F(OqsTest, KemTamperedCiphertextOrOtherKeyGivesAnotherSecretWithoutError) {
    const auto enc = KeyEncapsulation("ML-KEM-768").encap_secret(kem_public_);
    Bytes tampered = enc.ciphertext;
    // One flipped bit keeps the length at 1088, so the ciphertext passes the length check and
    // reaches decapsulation itself.
    tampered[500] ^= 0x04;
    const KeyEncapsulation receiver("ML-KEM-768", kem_secret_);
    const SecretBytes rejected = receiver.decap_secret(tampered);
    EXPECT_EQ(rejected.size(), 32u);
    EXPECT_NE(rejected, enc.shared_secret);
    EXPECT_EQ(receiver.decap_secret(tampered), rejected);  // implicit rejection is deterministic

    KeyEncapsulation other("ML-KEM-768");
    other.generate_keypair();
    // A well-formed ciphertext made for another key is also answered with a secret that doesn't
    // match, and nothing in the result says so.
    EXPECT_NE(other.decap_secret(enc.ciphertext), enc.shared_secret);
}

TEST_F(OqsTest, GenerateKeypairReplacesTheHeldKey) {
    // The object starts with the shared key loaded, so the checks below can tell a replaced key
    // from one that was kept.
    KeyEncapsulation kem("ML-KEM-768", kem_secret_);
    const Bytes ek = kem.generate_keypair();
    EXPECT_NE(ek, kem_public_);
    EXPECT_NE(kem.export_secret_key(), kem_secret_);
    const auto enc = KeyEncapsulation("ML-KEM-768").encap_secret(ek);
    // The returned public key and the secret key now held must belong together; comparing them
    // with the old keys alone would not show that.
    EXPECT_EQ(kem.decap_secret(enc.ciphertext), enc.shared_secret);
}

TEST_F(OqsTest, SignatureRoundTripsOverMessagesOfSeveralSizes) {
    const Signature signer("ML-DSA-65", sig_secret_);
    const Signature verifier("ML-DSA-65");  // verification needs no secret key
    Bytes large(100000);
    // The cast keeps the value modulo 256: i = 0 gives 7, and i = 9 gives 286 - 256 = 30.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (const Bytes& message : {Bytes{}, Bytes{0x00}, large}) {
        SCOPED_TRACE(message.size());
        const Bytes signature = signer.sign(message);
        ASSERT_EQ(signature.size(), 3309u);
        EXPECT_TRUE(verifier.verify(message, signature, sig_public_));
    }
}

// A message given in pieces signs and verifies as the pieces joined, whatever the split.
TEST_F(OqsTest, StreamsAgreeWithWholeMessages) {
    const Signature signer("ML-DSA-65", sig_secret_);
    Bytes message(70000);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 13 + 1);
    // Each list gives the sizes of the first updates; feed sends the rest as one last piece. {} is
    // a single update, {0} begins with an empty one, and the last list sends 30272 bytes, leaving
    // 39728 of the 70000.
    const std::vector<std::vector<std::size_t>> splits = {
        {}, {0}, {1}, {4096, 4096}, {135, 1, 0, 136, 30000}};
    for (const auto& cuts : splits) {
        SCOPED_TRACE(::testing::PrintToString(cuts));
        auto feed = [&](Signature::Stream& s, const Bytes& m) {
            std::size_t at = 0;
            for (std::size_t n : cuts) {
                // Clamping to what is left keeps subspan within the message, should a list ever
                // add up to more than its size.
                const std::size_t take = std::min(n, m.size() - at);
                s.update(ByteView(m).subspan(at, take));
                at += take;
            }
            s.update(ByteView(m).subspan(at));
        };
        Signature::Stream sign = signer.sign_stream();
        feed(sign, message);
        const Bytes streamed = sign.sign();
        // Signatures are randomized, so streamed and whole ones can't be compared byte for byte.
        // Each is checked by the other path instead: the streamed one by verify here, the whole
        // one by a verifying stream below.
        EXPECT_TRUE(signer.verify(message, streamed, sig_public_));

        const Bytes whole = signer.sign(message);
        Signature::Stream good = signer.verify_stream(sig_public_);
        feed(good, message);
        EXPECT_TRUE(good.verify(whole));

        Bytes changed = message;
        // Only the final byte differs, so the false answer depends on the stream taking in its
        // last piece to the end.
        changed.back() ^= 1;
        Signature::Stream bad = signer.verify_stream(sig_public_);
        feed(bad, changed);
        EXPECT_FALSE(bad.verify(whole));
    }
    // A public key of the wrong length doesn't fail when the stream is opened or fed; it shows up
    // as a false answer at the end. A missing secret key, by contrast, throws.
    Signature::Stream short_key = signer.verify_stream(ByteView(sig_public_).first(1951));
    short_key.update(message);
    EXPECT_FALSE(short_key.verify(signer.sign(message)));
    EXPECT_THROW(Signature("ML-DSA-65").sign_stream(), Error);
}

TEST_F(OqsTest, SigningIsHedged) {
    const Signature signer("ML-DSA-65", sig_secret_);
    const Bytes a = signer.sign(as_bytes("same message"));
    const Bytes b = signer.sign(as_bytes("same message"));
    // ML-DSA's hedged mode mixes fresh randomness into each signature, so equal messages give
    // different signatures, and both must verify.
    EXPECT_NE(a, b);
    EXPECT_TRUE(signer.verify(as_bytes("same message"), a, sig_public_));
    EXPECT_TRUE(signer.verify(as_bytes("same message"), b, sig_public_));
}

TEST_F(OqsTest, VerifyAnswersFalseForEveryBadInput) {
    const Signature sig("ML-DSA-65", sig_secret_);
    const Bytes message(as_bytes("the envelope").begin(), as_bytes("the envelope").end());
    const Bytes good = sig.sign(message);
    const Bytes& pk = sig_public_;
    // The untouched triple must verify first; otherwise the false answers below would prove
    // nothing, so a failure here stops the test.
    ASSERT_TRUE(sig.verify(message, good, pk));

    Signature other("ML-DSA-65");
    const Bytes other_pk = other.generate_keypair();

    // Both helpers take their bytes by value, so good, pk and message stay intact for the other
    // cases.
    auto flipped = [](Bytes b, std::size_t at) {
        b[at] ^= 0x01;
        return b;
    };
    auto resized = [](Bytes b, std::size_t n) {
        // Shrinking drops the tail, and growing appends zero bytes: 3310 gives the good signature
        // followed by one 0x00.
        b.resize(n);
        return b;
    };
    struct Case {
        const char* name;
        Bytes message, signature, public_key;
    };
    // An ML-DSA-65 signature is a 48-byte challenge hash, 3200 bytes of z and 61 of hint, so
    // offsets 0, 1000 and 3308 touch each part once. Byte 40 of the public key lies past the
    // 32-byte rho, in t1.
    const std::vector<Case> cases = {
        {"empty signature", message, {}, pk},
        {"signature one byte short", message, resized(good, 3308), pk},
        {"signature one byte long", message, resized(good, 3310), pk},
        {"empty public key", message, good, {}},
        {"public key one byte short", message, good, resized(pk, 1951)},
        {"public key one byte long", message, good, resized(pk, 1953)},
        {"first byte of the signature flipped", message, flipped(good, 0), pk},
        {"a byte of z flipped", message, flipped(good, 1000), pk},
        {"last byte of the hint flipped", message, flipped(good, 3308), pk},
        {"a byte of the message flipped", flipped(message, 3), good, pk},
        {"message with a byte appended", resized(message, message.size() + 1), good, pk},
        {"empty message", {}, good, pk},
        {"another signer's public key", message, good, other_pk},
        {"a byte of the public key flipped", message, good, flipped(pk, 40)},
        {"all-zero signature", message, Bytes(3309), pk},
        {"all-ones signature", message, Bytes(3309, 0xff), pk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An exception would fail the test as well, so this also checks that bad input is
        // answered, not thrown.
        EXPECT_FALSE(sig.verify(c.message, c.signature, c.public_key));
    }
}

}  // namespace
}  // namespace orrelin::pqc
