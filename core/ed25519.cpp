#include "core/ed25519.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace orrelin::ed25519 {

namespace {

__extension__ typedef unsigned __int128 u128;

std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void store64(std::uint8_t* p, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ---- The field GF(p), p = 2^255 - 19 ------------------------------------------------------------

// Five 51-bit limbs, least significant first. Between operations every limb is below 2^52
// ("loose"); fe_to_bytes alone produces the unique representative below p.
struct Fe {
    std::uint64_t v[5];
};

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

constexpr Fe fe_small(std::uint64_t x) {
    return {{x, 0, 0, 0, 0}};
}

// Moves each limb's excess into the next; the top one wraps around as 19 (2^255 = 19 mod p).
void fe_carry(Fe& h) noexcept {
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= kMask51;
    }
    const std::uint64_t top = h.v[4] >> 51;
    h.v[4] &= kMask51;
    h.v[0] += 19 * top;
}

Fe fe_add(const Fe& a, const Fe& b) noexcept {
    Fe h;
    for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
    fe_carry(h);
    return h;
}

// a - b + 4p: every limb of 4p exceeds a loose limb, so nothing wraps below zero.
Fe fe_sub(const Fe& a, const Fe& b) noexcept {
    constexpr std::uint64_t kFourP0 = 4 * (kMask51 - 18);
    constexpr std::uint64_t kFourP = 4 * kMask51;
    Fe h;
    h.v[0] = a.v[0] + kFourP0 - b.v[0];
    for (int i = 1; i < 5; ++i) h.v[i] = a.v[i] + kFourP - b.v[i];
    fe_carry(h);
    return h;
}

Fe fe_mul(const Fe& a, const Fe& b) noexcept {
    const std::uint64_t* x = a.v;
    const std::uint64_t* y = b.v;
    // Limb products past the top reach 2^255 and beyond, where 2^255 = 19.
    const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
    auto m = [](std::uint64_t s, std::uint64_t t) { return static_cast<u128>(s) * t; };
    const u128 r0 = m(x[0], y[0]) + m(x[1], y4) + m(x[2], y3) + m(x[3], y2) + m(x[4], y1);
    u128 r1 = m(x[0], y[1]) + m(x[1], y[0]) + m(x[2], y4) + m(x[3], y3) + m(x[4], y2);
    u128 r2 = m(x[0], y[2]) + m(x[1], y[1]) + m(x[2], y[0]) + m(x[3], y4) + m(x[4], y3);
    u128 r3 = m(x[0], y[3]) + m(x[1], y[2]) + m(x[2], y[1]) + m(x[3], y[0]) + m(x[4], y4);
    u128 r4 = m(x[0], y[4]) + m(x[1], y[3]) + m(x[2], y[2]) + m(x[3], y[1]) + m(x[4], y[0]);
    // Loose inputs keep every sum below 2^112.
    Fe h;
    r1 += r0 >> 51;
    h.v[0] = static_cast<std::uint64_t>(r0) & kMask51;
    r2 += r1 >> 51;
    h.v[1] = static_cast<std::uint64_t>(r1) & kMask51;
    r3 += r2 >> 51;
    h.v[2] = static_cast<std::uint64_t>(r2) & kMask51;
    r4 += r3 >> 51;
    h.v[3] = static_cast<std::uint64_t>(r3) & kMask51;
    h.v[4] = static_cast<std::uint64_t>(r4) & kMask51;
    const u128 low = h.v[0] + static_cast<u128>(static_cast<std::uint64_t>(r4 >> 51)) * 19;
    h.v[0] = static_cast<std::uint64_t>(low) & kMask51;
    h.v[1] += static_cast<std::uint64_t>(low >> 51);
    return h;
}

Fe fe_sq(const Fe& a) noexcept {
    return fe_mul(a, a);
}

// f = g where mask is all ones, f unchanged where it is zero; no branch.
void fe_cmov(Fe& f, const Fe& g, std::uint64_t mask) noexcept {
    for (int i = 0; i < 5; ++i) f.v[i] ^= (f.v[i] ^ g.v[i]) & mask;
}

// The unique representative below p, 32 bytes little-endian (bit 255 clear).
void fe_to_bytes(std::uint8_t out[32], const Fe& a) noexcept {
    Fe h = a;
    fe_carry(h);
    fe_carry(h);
    // Now limbs 1..4 are below 2^51 and limb 0 below 2^51 + 19; one more pass without the wrap
    // leaves limbs 0..3 below 2^51 and the value below 2^255 + 19 < 2p.
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= kMask51;
    }
    // t = h - p with signed carries; the final carry is -1 exactly when h < p.
    std::int64_t t[5];
    t[0] = static_cast<std::int64_t>(h.v[0]) - static_cast<std::int64_t>(kMask51 - 18);
    for (int i = 1; i < 5; ++i) t[i] = static_cast<std::int64_t>(h.v[i]) - static_cast<std::int64_t>(kMask51);
    for (int i = 0; i < 4; ++i) {
        t[i + 1] += t[i] >> 51;
        t[i] &= static_cast<std::int64_t>(kMask51);
    }
    const std::uint64_t keep_h = static_cast<std::uint64_t>(t[4] >> 51);  // all ones when h < p
    t[4] &= static_cast<std::int64_t>(kMask51);
    std::uint64_t r[5];
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t reduced = static_cast<std::uint64_t>(t[i]);
        r[i] = reduced ^ ((reduced ^ h.v[i]) & keep_h);
    }
    store64(out, r[0] | (r[1] << 51));
    store64(out + 8, (r[1] >> 13) | (r[2] << 38));
    store64(out + 16, (r[2] >> 26) | (r[3] << 25));
    store64(out + 24, (r[3] >> 39) | (r[4] << 12));
}

// 2^k - c as 32 bytes little-endian, for 8 <= k <= 256 and 1 <= c <= 256.
constexpr std::array<std::uint8_t, 32> two_pow_minus(int k, unsigned c) {
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < k; ++i)
        out[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1u << (i % 8));
    out[0] = static_cast<std::uint8_t>(0xff - (c - 1));  // (2^k - 1) - (c - 1); the low byte was 0xff
    return out;
}

constexpr auto kInvertExponent = two_pow_minus(255, 21);  // p - 2
constexpr auto kSqrtExponent = two_pow_minus(252, 2);     // (p + 3) / 8
constexpr auto kSqrtM1Exponent = two_pow_minus(253, 5);   // (p - 1) / 4, so 2^e is a root of -1

// a^e. The exponents are public constants: the branch reads the exponent only, never a.
Fe fe_pow(const Fe& a, const std::array<std::uint8_t, 32>& e) noexcept {
    Fe r = fe_small(1);
    for (int i = 255; i >= 0; --i) {
        r = fe_sq(r);
        if ((e[static_cast<std::size_t>(i >> 3)] >> (i & 7)) & 1) r = fe_mul(r, a);
    }
    return r;
}

Fe fe_invert(const Fe& a) noexcept {
    return fe_pow(a, kInvertExponent);
}

bool fe_equal_vartime(const Fe& a, const Fe& b) noexcept {
    std::uint8_t x[32], y[32];
    fe_to_bytes(x, a);
    fe_to_bytes(y, b);
    return std::memcmp(x, y, 32) == 0;
}

bool fe_is_odd_vartime(const Fe& a) noexcept {
    std::uint8_t x[32];
    fe_to_bytes(x, a);
    return (x[0] & 1) != 0;
}

// ---- The curve -x^2 + y^2 = 1 + d x^2 y^2, d = -121665/121666 -------------------------------------

// Extended coordinates: x = X/Z, y = Y/Z, x·y = T/Z.
struct Point {
    Fe x, y, z, t;
};

Point identity() {
    return {fe_small(0), fe_small(1), fe_small(1), fe_small(0)};
}

// The unified addition for a = -1, complete on this curve (d is not a square), so doubling and
// the identity need no separate path. d2 is 2d.
Point point_add(const Point& p, const Point& q, const Fe& d2) noexcept {
    const Fe a = fe_mul(fe_sub(p.y, p.x), fe_sub(q.y, q.x));
    const Fe b = fe_mul(fe_add(p.y, p.x), fe_add(q.y, q.x));
    const Fe c = fe_mul(fe_mul(p.t, d2), q.t);
    const Fe d = fe_mul(fe_add(p.z, p.z), q.z);
    const Fe e = fe_sub(b, a);
    const Fe f = fe_sub(d, c);
    const Fe g = fe_add(d, c);
    const Fe h = fe_add(b, a);
    return {fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

void point_cmov(Point& p, const Point& q, std::uint64_t mask) noexcept {
    fe_cmov(p.x, q.x, mask);
    fe_cmov(p.y, q.y, mask);
    fe_cmov(p.z, q.z, mask);
    fe_cmov(p.t, q.t, mask);
}

struct Curve {
    Fe d2;
    Point base;
};

// B is the point with y = 4/5 and even x; derived once from public constants.
Curve make_curve() {
    const Fe one = fe_small(1);
    const Fe d = fe_sub(fe_small(0), fe_mul(fe_small(121665), fe_invert(fe_small(121666))));
    const Fe y = fe_mul(fe_small(4), fe_invert(fe_small(5)));
    const Fe yy = fe_sq(y);
    // x^2 = (y^2 - 1) / (d y^2 + 1)
    const Fe xx = fe_mul(fe_sub(yy, one), fe_invert(fe_add(fe_mul(d, yy), one)));
    Fe x = fe_pow(xx, kSqrtExponent);
    if (!fe_equal_vartime(fe_sq(x), xx)) x = fe_mul(x, fe_pow(fe_small(2), kSqrtM1Exponent));
    if (fe_is_odd_vartime(x)) x = fe_sub(fe_small(0), x);
    return {fe_add(d, d), {x, y, one, fe_mul(x, y)}};
}

const Curve& curve() {
    static const Curve c = make_curve();
    return c;
}

// ---- Scalars mod L ------------------------------------------------------------------------------

// L = 2^252 + 27742317777372353535851937790883648493, 64-bit limbs least significant first.
constexpr std::uint64_t kL[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};

// ---- SHA-512 through OpenSSL --------------------------------------------------------------------

constexpr std::size_t kSha512Bytes = 64;

ossl::MdCtxPtr sha512_start() {
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1)
        ossl::fail_openssl(ErrorKind::OSError, "SHA-512 could not start");
    return ctx;
}

void sha512_update(EVP_MD_CTX* ctx, const std::uint8_t* data, std::size_t n) {
    if (n != 0 && EVP_DigestUpdate(ctx, data, n) != 1)
        ossl::fail_openssl(ErrorKind::OSError, "SHA-512 failed");
}

void sha512_finish(EVP_MD_CTX* ctx, std::uint8_t out[kSha512Bytes]) {
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1 || len != kSha512Bytes)
        ossl::fail_openssl(ErrorKind::OSError, "SHA-512 failed");
}

constexpr const char* kPrivateSize = "Ed25519 private key must be 32 bytes";
constexpr const char* kFinished = "Ed25519 signer already finished";

}  // namespace

namespace detail {

void scalar_base_mult_encode(const std::uint8_t scalar[32], std::uint8_t out[32]) {
    const Curve& c = curve();
    // Double and always add, keeping the sum only where the scalar's bit is set: the same
    // operations and addresses for every scalar.
    Point q = identity();
    for (int i = 255; i >= 0; --i) {
        q = point_add(q, q, c.d2);
        const Point sum = point_add(q, c.base, c.d2);
        const std::uint64_t bit = (scalar[i >> 3] >> (i & 7)) & 1;
        point_cmov(q, sum, 0 - bit);
    }
    // (x, y) encoded as y with x's low bit in bit 255.
    const Fe z_inv = fe_invert(q.z);
    std::uint8_t x[32];
    fe_to_bytes(x, fe_mul(q.x, z_inv));
    fe_to_bytes(out, fe_mul(q.y, z_inv));
    out[31] |= static_cast<std::uint8_t>((x[0] & 1) << 7);
}

void reduce512(const std::uint8_t in[64], std::uint8_t out[32]) {
    // Bit by bit from the top: acc = 2·acc + bit, then acc - L replaces acc when it does not
    // borrow. Invariant: acc < L, so 2·acc + 1 < 2^254 fits the four limbs.
    std::uint64_t acc[4] = {0, 0, 0, 0};
    for (int i = 511; i >= 0; --i) {
        const std::uint64_t bit = (in[i >> 3] >> (i & 7)) & 1;
        acc[3] = (acc[3] << 1) | (acc[2] >> 63);
        acc[2] = (acc[2] << 1) | (acc[1] >> 63);
        acc[1] = (acc[1] << 1) | (acc[0] >> 63);
        acc[0] = (acc[0] << 1) | bit;
        std::uint64_t diff[4];
        std::uint64_t borrow = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 d = static_cast<u128>(acc[j]) - kL[j] - borrow;
            diff[j] = static_cast<std::uint64_t>(d);
            borrow = static_cast<std::uint64_t>(d >> 64) & 1;
        }
        const std::uint64_t keep_acc = 0 - borrow;  // all ones when acc < L
        for (int j = 0; j < 4; ++j) acc[j] = diff[j] ^ ((diff[j] ^ acc[j]) & keep_acc);
    }
    for (int j = 0; j < 4; ++j) store64(out + 8 * j, acc[j]);
}

void mul_add(const std::uint8_t k[32], const std::uint8_t s[32], const std::uint8_t r[32],
             std::uint8_t out[32]) {
    std::uint64_t a[4], b[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = load64(k + 8 * i);
        b[i] = load64(s + 8 * i);
    }
    // k·s, schoolbook; each step's a·b + word + carry stays below 2^128.
    std::uint64_t wide[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 t = static_cast<u128>(a[i]) * b[j] + wide[i + j] + carry;
            wide[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        wide[i + 4] = carry;
    }
    // + r; k·s + r < (2^256 - 1)^2 + 2^256 < 2^512, so nothing carries out.
    std::uint64_t carry = 0;
    for (int j = 0; j < 8; ++j) {
        const u128 t = static_cast<u128>(wide[j]) + (j < 4 ? load64(r + 8 * j) : 0) + carry;
        wide[j] = static_cast<std::uint64_t>(t);
        carry = static_cast<std::uint64_t>(t >> 64);
    }
    SecretArray<64> bytes;
    for (int j = 0; j < 8; ++j) store64(bytes.data() + 8 * j, wide[j]);
    secure_wipe(wide, sizeof wide);
    reduce512(bytes.data(), out);
}

}  // namespace detail

StreamingSigner::StreamingSigner(ByteView private_key) {
    if (private_key.size() != kSeedBytes) fail(ErrorKind::InvalidValue, kPrivateSize);
    {
        detail::SecretArray<kSha512Bytes> h;
        ossl::MdCtxPtr ctx = sha512_start();
        sha512_update(ctx.get(), private_key.data(), private_key.size());
        sha512_finish(ctx.get(), h.data());
        std::copy_n(h.data(), 32, scalar_.data());
        std::copy_n(h.data() + 32, 32, prefix_.data());
    }
    // Clear the three low bits (a multiple of the cofactor 8) and set bit 254.
    scalar_.bytes[0] &= 248;
    scalar_.bytes[31] &= 127;
    scalar_.bytes[31] |= 64;
    detail::scalar_base_mult_encode(scalar_.data(), public_key_.data());
    nonce_hash_ = sha512_start();
    sha512_update(nonce_hash_.get(), prefix_.data(), 32);
}

void StreamingSigner::update(ByteView piece) {
    if (finished_) fail(ErrorKind::InvalidValue, kFinished);
    sha512_update(nonce_hash_.get(), piece.data(), piece.size());
    absorbed_ += piece.size();
}

Signature StreamingSigner::finish(ByteView whole_message) {
    return finish(std::span<const ByteView>(&whole_message, 1));
}

Signature StreamingSigner::finish(std::span<const ByteView> whole_message) {
    if (finished_) fail(ErrorKind::InvalidValue, kFinished);
    std::uint64_t size = 0;
    for (const ByteView piece : whole_message) size += piece.size();
    if (size != absorbed_) fail(ErrorKind::InvalidValue, "Ed25519 message differs in length from the pieces signed");
    // From here on the nonce is spent, whatever happens.
    finished_ = true;

    detail::SecretArray<32> r;
    {
        detail::SecretArray<kSha512Bytes> r_hash;
        sha512_finish(nonce_hash_.get(), r_hash.data());
        detail::reduce512(r_hash.data(), r.data());
    }
    Signature signature{};
    detail::scalar_base_mult_encode(r.data(), signature.data());  // R = r·B

    std::uint8_t k_hash[kSha512Bytes];
    ossl::MdCtxPtr ctx = sha512_start();
    sha512_update(ctx.get(), signature.data(), 32);
    sha512_update(ctx.get(), public_key_.data(), public_key_.size());
    for (const ByteView piece : whole_message) sha512_update(ctx.get(), piece.data(), piece.size());
    sha512_finish(ctx.get(), k_hash);
    std::uint8_t k[32];
    detail::reduce512(k_hash, k);

    detail::mul_add(k, scalar_.data(), r.data(), signature.data() + 32);  // S = (r + k·s) mod L
    return signature;
}

}  // namespace orrelin::ed25519
