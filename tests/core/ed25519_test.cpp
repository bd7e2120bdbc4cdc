// The streaming Ed25519 signer against published vectors and against OpenSSL's one-shot signer,
// and its scalar arithmetic against OpenSSL's big numbers.
#include "core/ed25519.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/openssl.hpp"
#include "core/test_support.hpp"

namespace orrelin {
namespace {

using test_support::error_of;

// Hex through OpenSSL's converters (either case in, upper case out).
Bytes hex(std::string_view text) {
    // One spare byte keeps the buffer from being empty, so data() is a real address even for the
    // empty message of TEST 1; len then gives the true size. For "af82" the buffer starts at 3
    // bytes and is cut to 2.
    Bytes out(text.size() / 2 + 1);
    std::size_t len = 0;
    EXPECT_EQ(OPENSSL_hexstr2buf_ex(out.data(), out.size(), &len, std::string(text).c_str(), '\0'), 1);
    out.resize(len);
    return out;
}

std::string to_hex(ByteView bytes) {
    // An empty view may have a null data(), so the converter gets the address of this byte
    // instead, with a length of zero.
    static const std::uint8_t none = 0;
    std::string out(2 * bytes.size() + 1, '\0');
    std::size_t len = 0;  // with the terminating zero
    EXPECT_EQ(OPENSSL_buf2hexstr_ex(out.data(), out.size(), &len, bytes.empty() ? &none : bytes.data(),
                                    bytes.size(), '\0'),
              1);
    // Two digits a byte and no separator: the bytes af 82 give len 5 and a string of 4 digits, an
    // empty view gives len 1 and an empty string.
    out.resize(len - 1);
    return out;
}

// Signs `message` fed to update in the given piece sizes (which must add up to its length).
ed25519::Signature sign_in_pieces(ed25519::StreamingSigner& signer, ByteView message,
                                  const std::vector<std::size_t>& pieces) {
    // Ed25519 hashes the message twice, once for the nonce and once for the challenge, so the
    // signer has to see it twice: through update in the caller's pieces, then whole in finish.
    // subspan needs off + n to stay within the message, hence the rule on the sum of the sizes.
    std::size_t off = 0;
    for (const std::size_t n : pieces) {
        signer.update(message.subspan(off, n));
        off += n;
    }
    // The second pass takes the message cut elsewhere: in thirds.
    const std::size_t a = message.size() / 3, b = 2 * message.size() / 3;
    // Rounding down leaves the remainder to the last view: 100 bytes are cut into 33, 33 and 34, a
    // single byte into 0, 0 and 1, and an empty message gives three empty views.
    const ByteView thirds[] = {message.first(a), message.subspan(a, b - a), message.subspan(b)};
    return signer.finish(std::span<const ByteView>(thirds));
}

// ---- Published vectors ------------------------------------------------------------------------

struct Vector {
    const char* name;
    // Hex text in lower case. The tests pass it through hex and to_hex before comparing, which
    // brings both sides to the same case.
    std::string_view seed, public_key, message, signature;
};

// RFC 8032, section 7.1.
constexpr Vector kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Streaming, Rfc8032Vectors) {
    for (const Vector& v : kRfc8032) {
        SCOPED_TRACE(v.name);
        const Bytes message = hex(v.message);
        // A signer serves one message only, so each way of feeding it gets a signer of its own
        // from the same seed.
        ed25519::StreamingSigner whole(hex(v.seed));
        EXPECT_EQ(to_hex(whole.public_key()), to_hex(hex(v.public_key)));
        whole.update(message);
        EXPECT_EQ(to_hex(whole.finish(message)), to_hex(hex(v.signature)));
        // The same message a byte at a time, with an empty piece first.
        ed25519::StreamingSigner bytewise(hex(v.seed));
        std::vector<std::size_t> pieces{0};
        // resize keeps the zero already there and fills up with ones: a message of 2 bytes gives
        // the pieces 0, 1, 1, an empty one just the 0.
        pieces.resize(message.size() + 1, 1);
        EXPECT_EQ(to_hex(sign_in_pieces(bytewise, message, pieces)), to_hex(hex(v.signature)));
    }
}

// ---- Against OpenSSL --------------------------------------------------------------------------

// Signs with both, the message split at random places (empty pieces included), and compares the
// public key and the signature byte for byte.
void expect_matches_openssl(ByteView seed, ByteView message, std::mt19937_64& rng) {
    std::vector<std::size_t> pieces;
    // The loop can't end while bytes are left, so the pieces add up to the message's length. An
    // empty message still gets one piece, and once nothing is left each further round, taken with
    // a chance of one in four, adds an empty piece at the end.
    for (std::size_t left = message.size(); left > 0 || pieces.empty() || rng() % 4 == 0;) {
        // A third of the pieces are empty by choice; the others take up to 699 bytes, but no more
        // than what is left, so the subtraction below can't wrap around.
        const std::size_t n = (rng() % 3 == 0) ? 0 : std::min<std::size_t>(left, rng() % 700);
        pieces.push_back(n);
        left -= n;
    }
    ed25519::StreamingSigner signer(seed);
    const Bytes expected_public = ossl::ed25519_public_from_private(seed);
    // The public key is compared first, so that a wrong key derivation shows as such and not as a
    // wrong signature.
    ASSERT_EQ(to_hex(signer.public_key()), to_hex(expected_public)) << "seed " << to_hex(seed);
    ASSERT_EQ(to_hex(sign_in_pieces(signer, message, pieces)), to_hex(ossl::ed25519_sign(seed, message)))
        << "seed " << to_hex(seed) << ", message of " << message.size() << " bytes in " << pieces.size()
        << " pieces";
}

TEST(Ed25519Streaming, RandomSeedsAndSplitsMatchOpenssl) {
    // Running again with this number repeats the message lengths and the splits. The key seeds and
    // message bytes come from random_bytes instead; a failed comparison prints the key seed.
    const std::uint64_t run = std::random_device{}();
    SCOPED_TRACE("rng seed " + std::to_string(run));
    std::mt19937_64 rng(run);
    for (int i = 0; i < 3000; ++i) {
        const Bytes seed = ossl::random_bytes(32);
        const Bytes message = ossl::random_bytes(rng() % 4097);
        expect_matches_openssl(seed, message, rng);
        // A failed ASSERT in the helper returns from the helper alone; without this check the loop
        // would go on through the remaining rounds.
        if (HasFatalFailure()) return;
    }
}

TEST(Ed25519Streaming, EdgeSeedsMatchOpenssl) {
    // A fixed number, so the splits are the same in every run.
    std::mt19937_64 rng(8032);
    std::vector<Bytes> seeds = {Bytes(32, 0x00), Bytes(32, 0xff), Bytes(32, 0x80), Bytes(32, 0x01)};
    for (std::size_t i = 0; i < 32; ++i) {
        Bytes one_bit(32, 0x00);
        // Seed i has one bit set, bit i % 8 of byte i: byte 0 is 0x01 in the first, byte 9 is 0x02
        // in the tenth, byte 31 is 0x80 in the last. A byte that is dropped or read out of place
        // would thus change the result.
        one_bit[i] = static_cast<std::uint8_t>(1u << (i % 8));
        seeds.push_back(one_bit);
    }
    const Bytes messages[] = {Bytes{}, Bytes(1, 0x00), Bytes(64, 0xff), Bytes(1000, 0x5a)};
    for (const Bytes& seed : seeds)
        for (const Bytes& message : messages) expect_matches_openssl(seed, message, rng);
}

TEST(Ed25519Streaming, SeveralMebibytesInPiecesMatchOpenssl) {
    const Bytes seed = ossl::random_bytes(32);
    const Bytes message = ossl::random_bytes((5u << 20) + 123);
    ed25519::StreamingSigner signer(seed);
    // Pieces of 64 KiB and one odd remainder, as a producer writing blocks would hand them over.
    std::vector<std::size_t> pieces(message.size() / 65536, 65536);
    // 5 MiB and 123 bytes make 80 full pieces and a last one of 123.
    pieces.push_back(message.size() % 65536);
    EXPECT_EQ(to_hex(sign_in_pieces(signer, message, pieces)), to_hex(ossl::ed25519_sign(seed, message)));
}

// ---- Refusals ---------------------------------------------------------------------------------

TEST(Ed25519Streaming, SeedOfAnotherSizeIsRefusedAsOpensslRefusesIt) {
    // Nothing at all, one byte short, one byte long, and twice the right size.
    for (const std::size_t size : {0u, 31u, 33u, 64u}) {
        const Bytes seed(size, 0x42);
        const Error ours = error_of([&] { ed25519::StreamingSigner signer(seed); });
        const Error theirs = error_of([&] { ossl::ed25519_sign(seed, {}); });
        EXPECT_EQ(ours.kind(), ErrorKind::InvalidValue) << size;
        EXPECT_EQ(ours.message(), "Ed25519 private key must be 32 bytes") << size;
        EXPECT_EQ(ours.message(), theirs.message()) << size;
    }
}

TEST(Ed25519Streaming, MisuseThatWouldReuseTheNonceIsRefused) {
    const Bytes seed = ossl::random_bytes(32);
    const Bytes message = ossl::random_bytes(100);

    // The nonce comes from the message given to update. Were another message signed in finish
    // under the same nonce, the two signatures together would give away the private scalar, so 99
    // bytes after 100 must end in an error and not in a signature.
    ed25519::StreamingSigner short_whole(seed);
    short_whole.update(message);
    const Error length = error_of([&] { short_whole.finish(ByteView(message).first(99)); });
    EXPECT_EQ(length.kind(), ErrorKind::InvalidValue);
    EXPECT_EQ(length.message(), "Ed25519 message differs in length from the pieces signed");

    ed25519::StreamingSigner once(seed);
    once.update(message);
    once.finish(message);
    // Both calls go to the same finished signer, so the refused finish must also leave it finished
    // for the update that follows.
    for (const auto& again :
         std::vector<std::function<void()>>{[&] { once.finish(message); }, [&] { once.update(message); }}) {
        const Error e = error_of(again);
        EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
        EXPECT_EQ(e.message(), "Ed25519 signer already finished");
    }
}

// ---- Scalar arithmetic against BIGNUM ---------------------------------------------------------

struct BnFree {
    // The owning pointers free their numbers also when a failed ASSERT leaves the test early.
    void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr bn_from_le(ByteView bytes) {
    // Ed25519 writes scalars with the lowest byte first. Given a null target, the call allocates
    // the number, which the returned pointer then owns.
    return BnPtr(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

std::string bn_to_le_hex(const BIGNUM* n) {
    std::array<std::uint8_t, 32> out{};
    // Pads with zeros to the full 32 bytes, so small results compare digit for digit with the
    // code's fixed arrays. A value reduced modulo L is below 2^253 and fits.
    EXPECT_EQ(BN_bn2lebinpad(n, out.data(), static_cast<int>(out.size())), 32);
    return to_hex(out);
}

// L written independently of the code under test, in decimal as it is usually published.
BnPtr group_order() {
    // L is 2^252 plus the decimal number below. BN_dec2bn allocates the number because the pointer
    // is null, and returns how many digits it read, hence the check for more than zero.
    BIGNUM* low = nullptr;
    EXPECT_GT(BN_dec2bn(&low, "27742317777372353535851937790883648493"), 0);
    BnPtr l(low);
    BnPtr top(BN_new());
    BN_set_bit(top.get(), 252);
    EXPECT_EQ(BN_add(l.get(), l.get(), top.get()), 1);
    return l;
}

// Values next to the edges of the arithmetic: zero, all ones, L and its neighbours, L·2^k.
std::vector<Bytes> edge_values(std::size_t width, const BIGNUM* l) {
    std::vector<Bytes> out = {Bytes(width, 0x00), Bytes(width, 0xff)};
    for (const int shift : {0, 1, 3, 200, 255}) {
        // L has 253 bits. In 32 bytes the shifts 0, 1 and 3 fit, the last filling all 256 bits,
        // and 200 and 255 are skipped; 64 bytes hold all five.
        if (BN_num_bits(l) + shift > static_cast<int>(width * 8)) continue;
        BnPtr m(BN_dup(l));
        BN_lshift(m.get(), m.get(), shift);
        for (const int delta : {-1, 0, 1}) {
            BnPtr v(BN_dup(m.get()));
            if (delta < 0) BN_sub_word(v.get(), 1);
            if (delta > 0) BN_add_word(v.get(), 1);
            Bytes b(width);
            BN_bn2lebinpad(v.get(), b.data(), static_cast<int>(width));
            out.push_back(b);
        }
    }
    return out;
}

TEST(Ed25519Scalars, Reduce512AndMulAddAgreeWithBignum) {
    const BnPtr l = group_order();
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    // The operands of mul_add are 32 bytes wide and need not be below L: the narrow list includes
    // all ones and multiples of L.
    std::vector<Bytes> wide = edge_values(64, l.get());
    std::vector<Bytes> narrow = edge_values(32, l.get());
    for (int i = 0; i < 200; ++i) {
        wide.push_back(ossl::random_bytes(64));
        narrow.push_back(ossl::random_bytes(32));
    }

    for (const Bytes& in : wide) {
        std::array<std::uint8_t, 32> ours{};
        ed25519::detail::reduce512(in.data(), ours.data());
        BnPtr expected(BN_new());
        // BN_nnmod gives the one remainder from 0 to L - 1, so reduce512 must reduce completely: L
        // has to become 0, and L - 1 has to stay as it is.
        ASSERT_EQ(BN_nnmod(expected.get(), bn_from_le(in).get(), l.get(), ctx.get()), 1);
        EXPECT_EQ(to_hex(ours), bn_to_le_hex(expected.get())) << "input " << to_hex(in);
    }

    std::mt19937_64 rng(7748);
    // Trying every triple would take millions of rounds, so 2000 are drawn. The same entry may be
    // drawn for two or all three operands.
    for (std::size_t i = 0; i < 2000; ++i) {
        const Bytes& k = narrow[rng() % narrow.size()];
        const Bytes& s = narrow[rng() % narrow.size()];
        const Bytes& r = narrow[rng() % narrow.size()];
        std::array<std::uint8_t, 32> ours{};
        ed25519::detail::mul_add(k.data(), s.data(), r.data(), ours.data());
        BnPtr expected(BN_new());
        // The expected value is k·s + r modulo L, the form of the second half of an Ed25519
        // signature. Product and sum are kept in full here and reduced once at the end.
        ASSERT_EQ(BN_mul(expected.get(), bn_from_le(k).get(), bn_from_le(s).get(), ctx.get()), 1);
        ASSERT_EQ(BN_add(expected.get(), expected.get(), bn_from_le(r).get()), 1);
        ASSERT_EQ(BN_nnmod(expected.get(), expected.get(), l.get(), ctx.get()), 1);
        EXPECT_EQ(to_hex(ours), bn_to_le_hex(expected.get()))
            << "k " << to_hex(k) << " s " << to_hex(s) << " r " << to_hex(r);
    }
}

}  // namespace
}  // namespace orrelin
