// The classical primitives against published vectors, and their refusals.
#include "core/crypto/openssl.hpp"
#include "support/public_keys.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace orrelin {
namespace {

using test_support::hex;
using test_support::unhex;

using test_support::error_of;

// ---- X25519 -----------------------------------------------------------------------------------

// RFC 7748, section 6.1.
constexpr std::string_view kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
// The test derives this key from the private one above, so the two constants must change as a
// pair.
constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
// Both directions of the exchange are compared with this one value: Alice's private key with Bob's
// public key, and the reverse.
constexpr std::string_view kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// The public keys are checked before the shared secret, so a fault in the key constants or the
// derivation shows up on its own lines and is not mistaken for a fault in the agreement.
TEST(X25519, Rfc7748AliceAndBob) {
    EXPECT_EQ(hex(test_support::x25519_public_from_private(unhex(kAlicePrivate))), kAlicePublic);
    EXPECT_EQ(hex(test_support::x25519_public_from_private(unhex(kBobPrivate))), kBobPublic);
    EXPECT_EQ(hex(ossl::x25519_shared_secret(unhex(kAlicePrivate), unhex(kBobPublic))), kShared);
    EXPECT_EQ(hex(ossl::x25519_shared_secret(unhex(kBobPrivate), unhex(kAlicePublic))), kShared);
}

TEST(X25519, GeneratedKeysAgree) {
    const auto a = ossl::x25519_generate();
    const auto b = ossl::x25519_generate();
    ASSERT_EQ(a.private_key.size(), 32u);
    ASSERT_EQ(a.public_key.size(), 32u);
    // If both calls returned the same pair, the agreement check below would hold trivially. This
    // line rules that out.
    EXPECT_NE(hex(a.private_key), hex(b.private_key));
    // Recomputing the public half from the private one shows that the two halves of a generated
    // pair belong together.
    EXPECT_EQ(test_support::x25519_public_from_private(a.private_key), a.public_key);
    EXPECT_EQ(ossl::x25519_shared_secret(a.private_key, b.public_key),
              ossl::x25519_shared_secret(b.private_key, a.public_key));
}

// Points of small order (and their non-canonical encodings) give the all-zero shared secret,
// which must be refused rather than used as a key.
TEST(X25519, LowOrderPeerPointsAreRefused) {
    // Encodings are little-endian with p = 2^255 - 19, so the first byte is the lowest. For p - 1
    // = 2^255 - 20 the low byte is 256 - 20 = 0xec and the top byte is 0x7f. The rows for p and p
    // + 1 reduce to 0 and 1, which makes them second spellings of the first two rows.
    const std::string_view points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // 0
        "0100000000000000000000000000000000000000000000000000000000000000",  // 1
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
    };
    for (const auto point : points) {
        SCOPED_TRACE(point);
        // Each point is a full 32 bytes, so the length check lets it through and the refusal has
        // to come from the agreement itself. The message below proves this, because a wrong length
        // reports a different text under the same kind.
        const Error e = error_of([&] { ossl::x25519_shared_secret(unhex(kAlicePrivate), unhex(point)); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
        EXPECT_EQ(e.message(), "X25519 key agreement failed");
    }
}

// ---- Ed25519 ----------------------------------------------------------------------------------

struct Ed25519Vector {
    // All fields are hex. The secret is the 32-byte seed, and the signature is 64 bytes: R in the
    // first half, S in the second.
    std::string_view secret, public_key, message, signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
constexpr Ed25519Vector kEd25519Vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Ed25519 signing is deterministic, so the produced signature can be compared byte for byte and
// not just verified. The messages are 0, 1 and 2 bytes long, which also covers signing an empty
// input.
TEST(Ed25519, Rfc8032Vectors) {
    for (const auto& v : kEd25519Vectors) {
        SCOPED_TRACE(v.public_key);
        EXPECT_EQ(hex(test_support::ed25519_public_from_private(unhex(v.secret))), v.public_key);
        EXPECT_EQ(hex(ossl::ed25519_sign(unhex(v.secret), unhex(v.message))), v.signature);
        EXPECT_TRUE(ossl::ed25519_verify(unhex(v.public_key), unhex(v.message), unhex(v.signature)));
    }
}

// A bad signature is an ordinary false result, whatever its length. An exception from verify would
// fail this test.
TEST(Ed25519, EveryAlteredSignatureIsFalse) {
    // The third vector has the two-byte message af82, from which the altered (af83) and extended
    // (af8200) messages below are made.
    const auto& v = kEd25519Vectors[2];
    const Bytes pk = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);

    // Each row changes one of the three inputs and keeps the other two valid, so a wrongly
    // accepted row points at a single check.
    struct Case {
        const char* what;
        Bytes public_key, message, signature;
    };
    std::vector<Case> cases = {
        {"empty signature", pk, msg, {}},
        {"63 bytes", pk, msg, Bytes(sig.begin(), sig.end() - 1)},
        {"65 bytes", pk, msg,
         [&] {
             // The first 64 bytes are still a valid signature here, so a verifier that ignored the
             // surplus byte would accept it.
             Bytes s = sig;
             s.push_back(0);
             return s;
         }()},
        {"R altered", pk, msg,
         [&] {
             Bytes s = sig;
             s[0] ^= 1;
             return s;
         }()},
        {"S altered", pk, msg,
         [&] {
             Bytes s = sig;
             // Byte 40 is byte 8 of S. It goes from 0xae to 0x2e, which makes S smaller, so S
             // stays below the group order and the row fails on the signature equation, not on the
             // range check.
             s[40] ^= 0x80;
             return s;
         }()},
        {"S + L (malleated)", pk, msg,
         [&] {
             // Adding the group order L to S gives a non-canonical S, which RFC 8032 rejects.
             const Bytes order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
             Bytes s = sig;
             unsigned carry = 0;
             // Adds two little-endian 32-byte numbers, lowest byte first. In the first step 0x18 +
             // 0xed = 0x105, so 0x05 is stored and 1 is carried. In the last step 0x0a + 0x10 =
             // 0x1a, so the sum still fits in 32 bytes and no carry is lost. The top three bits
             // also stay clear, so a check of those bits alone would not catch this S.
             for (int i = 0; i < 32; ++i) {
                 const unsigned t = s[32 + i] + order[i] + carry;
                 s[32 + i] = static_cast<std::uint8_t>(t);
                 carry = t >> 8;
             }
             return s;
         }()},
        {"message altered", pk, unhex("af83"), sig},
        {"message extended", pk, unhex("af8200"), sig},
        {"other key", unhex(kEd25519Vectors[0].public_key), msg, sig},
        {"key not a point", unhex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), msg,
         sig},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last row has a key of the right length that does not decode to a point, and that
        // counts as false. A key of the wrong length is an error instead, as
        // WrongSizesAreInvalidValue expects.
        EXPECT_FALSE(ossl::ed25519_verify(c.public_key, c.message, c.signature));
    }
}

TEST(Ed25519, GeneratedKeySignsLargeBuffer) {
    const auto kp = ossl::ed25519_generate();
    ASSERT_EQ(kp.private_key.size(), 32u);
    EXPECT_EQ(test_support::ed25519_public_from_private(kp.private_key), kp.public_key);
    // 3145735 bytes: large, and the extra 7 keep the length off any block boundary.
    Bytes big(3 * 1024 * 1024 + 7);
    // Since 31 is odd, the pattern runs through all 256 byte values before it repeats.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
    const Bytes sig = ossl::ed25519_sign(kp.private_key, big);
    EXPECT_TRUE(ossl::ed25519_verify(kp.public_key, big, sig));
    // One bit changes in the middle, at index 1572867, so a digest that covered only the start or
    // the end of the buffer would be noticed.
    big[big.size() / 2] ^= 1;
    EXPECT_FALSE(ossl::ed25519_verify(kp.public_key, big, sig));
}

// ---- Sizes ------------------------------------------------------------------------------------

TEST(Primitives, WrongSizesAreInvalidValue) {
    // Only the lengths matter here; the fill bytes are arbitrary. The lambdas below capture these
    // locals by reference, so they must be declared before the table and outlive it.
    const Bytes k32(32, 7), k31(31, 7), k33(33, 7), k16(16, 7), empty;
    const Bytes n12(12, 1), n8(8, 1), n16(16, 1);
    const Bytes alice_pub = unhex(kAlicePublic);

    struct Case {
        const char* what;
        // Building the table runs none of the calls. Each one runs inside error_of in the loop, so
        // its exception is caught under the trace of its own row.
        std::function<void()> call;
        // The kind is the same for every row, so only the exact text shows which argument was
        // refused. For that reason a row should have just one wrong argument: the GCM open rows,
        // for example, pass 48 bytes, enough for 32 bytes of ciphertext and a tag.
        std::string message;
    };
    const Case cases[] = {
        {"x25519 private 31", [&] { ossl::x25519_shared_secret(k31, alice_pub); },
         "X25519 private key must be 32 bytes"},
        {"x25519 private 33", [&] { ossl::x25519_shared_secret(k33, alice_pub); },
         "X25519 private key must be 32 bytes"},
        {"x25519 private empty", [&] { ossl::x25519_shared_secret(empty, alice_pub); },
         "X25519 private key must be 32 bytes"},
        {"x25519 public empty", [&] { ossl::x25519_shared_secret(k32, empty); },
         "X25519 public key must be 32 bytes"},
        {"x25519 public 33", [&] { ossl::x25519_shared_secret(k32, k33); },
         "X25519 public key must be 32 bytes"},
        {"ed25519 sign empty key", [&] { ossl::ed25519_sign(empty, k32); },
         "Ed25519 private key must be 32 bytes"},
        {"ed25519 sign 64-byte key", [&] { ossl::ed25519_sign(Bytes(64, 1), k32); },
         "Ed25519 private key must be 32 bytes"},
        {"ed25519 verify 31-byte key", [&] { ossl::ed25519_verify(k31, k32, Bytes(64)); },
         "Ed25519 public key must be 32 bytes"},
        {"ed25519 check empty key", [&] { ossl::ed25519_check_public_key(empty); },
         "Ed25519 public key must be 32 bytes"},
        {"gcm seal 16-byte key", [&] { ossl::aes256gcm_seal(k16, n12, k32); },
         "AES-256-GCM key must be 32 bytes"},
        {"gcm open 33-byte key", [&] { ossl::aes256gcm_open(k33, n12, Bytes(48)); },
         "AES-256-GCM key must be 32 bytes"},
        {"gcm seal 8-byte nonce", [&] { ossl::aes256gcm_seal(k32, n8, k32); },
         "AES-GCM nonce must be 12 bytes"},
        {"gcm open 16-byte nonce", [&] { ossl::aes256gcm_open(k32, n16, Bytes(48)); },
         "AES-GCM nonce must be 12 bytes"},
        {"pbkdf2 zero iterations", [&] { ossl::pbkdf2_sha256("pw", k16, 0, 32); },
         "PBKDF2 iteration count out of range"},
        {"cbc 15-byte key", [&] { ossl::Aes128CbcEncryptor(Bytes(15), n16); },
         "AES-128 key must be 16 bytes"},
        {"cbc 12-byte iv", [&] { ossl::Aes128CbcEncryptor(k16, n12); }, "AES-CBC IV must be 16 bytes"},
        {"cbc decrypt 17-byte key", [&] { ossl::Aes128CbcDecryptor(Bytes(17), n16); },
         "AES-128 key must be 16 bytes"},
        {"cbc decrypt 8-byte iv", [&] { ossl::Aes128CbcDecryptor(k16, n8); }, "AES-CBC IV must be 16 bytes"},
        {"cbc partial block",
         [&] {
             // 20 bytes is one whole block and 4 more. The key and IV are valid, so the error
             // comes from the update and not from the constructor.
             Bytes data(20);
             ossl::Aes128CbcDecryptor(k16, n16).update_in_place(data);
         },
         "AES-CBC input is not whole blocks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Error e = error_of(c.call);
        EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
        EXPECT_EQ(e.message(), c.message);
    }
}

// ---- AES-256-GCM ------------------------------------------------------------------------------

// McGrew and Viega, "The Galois/Counter Mode of Operation", test case 15 (AES-256, no AAD).
TEST(Aes256Gcm, PublishedVector) {
    const Bytes key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes nonce = unhex("cafebabefacedbaddecaf888");
    const Bytes plain = unhex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    // The sealed form is the ciphertext followed by the 16-byte tag, here 64 + 16 = 80 bytes. The
    // nonce is not part of it, so the caller has to keep it for opening.
    const std::string sealed =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
        "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
        "b094dac5d93471bdec1a502270e3cc6c";
    EXPECT_EQ(hex(ossl::aes256gcm_seal(key, nonce, plain)), sealed);
    EXPECT_EQ(hex(ossl::aes256gcm_open(key, nonce, unhex(sealed))), hex(plain));
}

// GCM does not pad, so no plaintext gives no ciphertext and only the tag is left. A 16-byte input
// is therefore the shortest one that can open, and its empty result is a success, not an error.
TEST(Aes256Gcm, EmptyPlaintextIsATagAlone) {
    const Bytes key(32, 3), nonce(12, 4);
    const Bytes sealed = ossl::aes256gcm_seal(key, nonce, {});
    EXPECT_EQ(sealed.size(), 16u);
    EXPECT_TRUE(ossl::aes256gcm_open(key, nonce, sealed).empty());
}

TEST(Aes256Gcm, TamperingIsAuthenticationFailed) {
    const SecretBytes key = ossl::random_secret_bytes(32);
    const Bytes nonce = ossl::random_bytes(12);
    const Bytes file_key = ossl::random_bytes(32);
    const Bytes sealed = ossl::aes256gcm_seal(key, nonce, file_key);
    // 32 bytes of file key plus the 16-byte tag. The offsets in the table rest on this: byte 5 is
    // ciphertext, byte 47 is the last byte of the tag, and bytes 32 to 47 are the tag alone.
    ASSERT_EQ(sealed.size(), 48u);
    // The untouched input must open first; otherwise the rows below could fail for some unrelated
    // reason and still look right.
    ASSERT_EQ(ossl::aes256gcm_open(key, nonce, sealed), SecretBytes(file_key.begin(), file_key.end()));

    // Takes its buffer by value, so the shared sealed bytes stay intact for the other rows.
    auto flipped = [](Bytes b, std::size_t i) {
        b[i] ^= 0x01;
        return b;
    };
    Bytes other_key(key.begin(), key.end());
    other_key[31] ^= 0x80;
    Bytes other_nonce = nonce;
    other_nonce[0] ^= 0x01;

    struct Case {
        const char* what;
        Bytes key, nonce, sealed;
    };
    const Bytes k(key.begin(), key.end());
    const Case cases[] = {
        {"ciphertext byte", k, nonce, flipped(sealed, 5)},
        {"tag byte", k, nonce, flipped(sealed, 47)},
        {"tag truncated", k, nonce, Bytes(sealed.begin(), sealed.end() - 1)},
        {"ciphertext dropped", k, nonce, Bytes(sealed.begin() + 32, sealed.end())},
        {"shorter than a tag", k, nonce, Bytes(sealed.begin(), sealed.begin() + 15)},
        {"empty", k, nonce, {}},
        {"other key", other_key, nonce, sealed},
        {"other nonce", k, other_nonce, sealed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Inputs too short to hold a tag must report the same kind and message as a flipped bit or
        // a wrong key, not InvalidValue. Callers thus get one failure for everything that does not
        // authenticate. Wrong key and nonce lengths are the separate case, tested under Sizes.
        const Error e = error_of([&] { ossl::aes256gcm_open(c.key, c.nonce, c.sealed); });
        EXPECT_EQ(e.kind(), ErrorKind::AuthenticationFailed);
        EXPECT_EQ(e.message(), "AES-GCM authentication failed");
    }
}

// ---- PBKDF2 -----------------------------------------------------------------------------------

TEST(Pbkdf2Sha256, KnownAnswers) {
    const Bytes salt = {'s', 'a', 'l', 't'};
    // With a 32-byte output PBKDF2 computes a single SHA-256 block. One iteration returns the
    // first HMAC unchanged, while two iterations XOR in a second one, so this pair separates a
    // fault in the setup from a fault in the loop.
    EXPECT_EQ(hex(ossl::pbkdf2_sha256("password", salt, 1, 32)),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    EXPECT_EQ(hex(ossl::pbkdf2_sha256("password", salt, 2, 32)),
              "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
    EXPECT_EQ(hex(ossl::pbkdf2_sha256("password", salt, 4096, 32)),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    // An empty password and an empty salt are legal inputs (a key file shorter than its salt).
    EXPECT_EQ(hex(ossl::pbkdf2_sha256("", {}, 1, 32)),
              "f7ce0b653d2d72a4108cf5abe912ffdd777616dbbb27a70e8204f3ae2d0f6fad");
    // The password's UTF-8 bytes as given, at the key files' iteration count (Python hashlib).
    EXPECT_EQ(hex(ossl::pbkdf2_sha256("p\xc3\xa4ssw\xc3\xb6rd", Bytes(16, 0), 100000, 32)),
              "5fc8f2495cdca0f7c07131f5368fa90feef5e0431ed7d34621378ca320973035");
}

// ---- HMAC-SHA256 and AES-128-CBC, the pieces of Fernet ------------------------------------------

TEST(HmacSha256, Rfc4231Case2InAnySplit) {
    const std::string_view data = "what do ya want for nothing?";
    // The text is 28 bytes, so the splits are 0, 7, 14, 21 and 28. The first and last pass one
    // empty piece, which must leave the result unchanged.
    for (std::size_t split = 0; split <= data.size(); split += 7) {
        ossl::HmacSha256 mac(as_bytes("Jefe"));
        mac.update(as_bytes(data.substr(0, split)));
        mac.update(as_bytes(data.substr(split)));
        EXPECT_EQ(hex(mac.finish()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    }
}

// NIST SP 800-38A, F.2.1 (CBC-AES128), first two blocks; the encryptor adds a full padding block.
TEST(Aes128Cbc, Sp80038aVectorInPiecesAndInPlace) {
    const Bytes key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const std::string cipher = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2";

    ossl::Aes128CbcEncryptor enc(key, iv);
    // The output needs 48 bytes, 32 of ciphertext and 16 of padding; the buffer has 64.
    Bytes out(plain.size() + 32);
    std::size_t n = 0;
    std::size_t off = 0;
    // The input totals after each piece are 5, 16, 16, 19 and 32, so pieces end inside a block as
    // well as on a boundary, and one is empty. The bytes written (n) can lag behind the bytes read
    // (off), since 5 bytes do not yet make a block. That is why the two are counted separately.
    for (std::size_t piece : {5u, 11u, 0u, 3u, 13u}) {  // 32 bytes in uneven pieces
        n += enc.update(ByteView(plain).subspan(off, piece), out.data() + n);
        off += piece;
    }
    // Both blocks must be out before finish, which then adds only the padding. This is an ASSERT
    // because n also sets where finish writes.
    ASSERT_EQ(n, 32u);
    EXPECT_EQ(hex(ByteView(out).first(32)), cipher);
    EXPECT_EQ(enc.finish(out.data() + n), 16u);

    // Decrypted a block, then two: the chaining carries across the pieces.
    Bytes data(out.begin(), out.begin() + 48);
    ossl::Aes128CbcDecryptor dec(key, iv);
    dec.update_in_place(std::span(data).first(16));
    // CBC combines each decrypted block with the ciphertext block before it. The first call has
    // already overwritten that ciphertext with plaintext, so the decryptor must have kept its own
    // copy for this call to come out right.
    dec.update_in_place(std::span(data).subspan(16));
    EXPECT_EQ(hex(ByteView(data).first(32)), hex(plain));
    // The decryptor leaves the padding in the buffer, so removing it is up to the caller. A full
    // padding block is 16 bytes, each holding its own length, 0x10.
    EXPECT_EQ(hex(ByteView(data).subspan(32)), "10101010101010101010101010101010");
}

TEST(Random, DrawsDifferAndFillTheBuffer) {
    const Bytes a = ossl::random_bytes(64), b = ossl::random_bytes(64);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    // Catches a buffer that was sized but never filled. For 64 random bytes, a match here or
    // between the two draws is too unlikely to make the test unreliable.
    EXPECT_NE(a, Bytes(64, 0));
    // A request for zero bytes is valid and gives an empty buffer, not an error.
    EXPECT_TRUE(ossl::random_bytes(0).empty());
}

}  // namespace
}  // namespace orrelin
