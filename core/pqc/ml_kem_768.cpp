#include "core/pqc/ml_kem_768.hpp"

#include <array>
#include <cstring>

#include "core/base/cpu.hpp"
#include "core/base/scope.hpp"
#include "core/base/types.hpp"
#include "core/pqc/ct.hpp"
#include "core/pqc/keccak.hpp"

#if ORRELIN_X86_SIMD
#include <immintrin.h>
#define ORRELIN_MLKEM_AVX2 1
#endif

namespace orrelin::pqc::mlkem768 {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr int kQ = 3329;
constexpr int kEta = 2;  // eta1 = eta2 = 2 for ML-KEM-768
constexpr int kDu = 10;
constexpr int kDv = 4;

constexpr std::size_t kPolyBytes = 384;                      // ByteEncode12 of one polynomial
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;       // 1152
constexpr std::size_t kC1Bytes = kK * kN * kDu / 8;          // 960
constexpr std::size_t kC2Bytes = kN * kDv / 8;               // 128
constexpr std::size_t kPrfBytes = 64 * kEta;                 // 128
constexpr std::size_t kHashOffset = 2 * kPolyVecBytes + 32;  // where H(ek) sits in dk
static_assert(kPolyVecBytes + 32 == kPublicKeyBytes);
static_assert(kC1Bytes + kC2Bytes == kCiphertextBytes);
static_assert(kPolyVecBytes + kPublicKeyBytes + 32 + 32 == kSecretKeyBytes);
static_assert(kHashOffset == kPolyVecBytes + kPublicKeyBytes);

// A polynomial as int16 coefficients. The range each function accepts or leaves is stated
// beside it; arithmetic is modulo q throughout, representatives are not necessarily reduced.
struct Poly {
    std::int16_t c[kN];
};
struct PolyVec {
    Poly p[kK];
};

// ---------------------------------------------------------------------------------------------
// Modular arithmetic: Montgomery with R = 2^16, Barrett for q.

constexpr std::int32_t kQInv = 62209;  // q^-1 mod 2^16

// For |a| < q * 2^15, returns a * 2^-16 mod q in (-q, q).
inline std::int16_t montgomery_reduce(std::int32_t a) noexcept {
    const std::int16_t t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
    return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// Returns a representative of a mod q in [-(q-1)/2, (q-1)/2] for any int16 a.
inline std::int16_t barrett_reduce(std::int16_t a) noexcept {
    constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
    const std::int16_t t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
    return static_cast<std::int16_t>(a - t * kQ);
}

// Maps a value in (-q, q) to [0, q) without a branch.
inline std::int16_t to_unsigned(std::int16_t a) noexcept {
    return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

inline std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
    return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

constexpr std::int64_t pow_mod(std::int64_t base, unsigned e) {
    std::int64_t r = 1;
    base %= kQ;
    while (e) {
        if (e & 1) r = r * base % kQ;
        base = base * base % kQ;
        e >>= 1;
    }
    return r;
}

constexpr unsigned bitrev7(unsigned i) {
    unsigned r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}

// Centred representative of x * 2^16 mod q.
constexpr std::int16_t to_mont_centred(std::int64_t x) {
    std::int64_t m = (x % kQ) * 65536 % kQ;
    if (m > kQ / 2) m -= kQ;
    return static_cast<std::int16_t>(m);
}

// zeta^BitRev7(i) (zeta = 17) in Montgomery form, the twiddles of Algorithms 9 and 10.
constexpr std::array<std::int16_t, 128> kZetas = [] {
    std::array<std::int16_t, 128> z{};
    for (unsigned i = 0; i < 128; ++i) z[i] = to_mont_centred(pow_mod(17, bitrev7(i)));
    return z;
}();

// zeta^(2 BitRev7(i) + 1) in Montgomery form, the gammas of Algorithm 11.
constexpr std::array<std::int16_t, 128> kGammas = [] {
    std::array<std::int16_t, 128> g{};
    for (unsigned i = 0; i < 128; ++i) g[i] = to_mont_centred(pow_mod(17, 2 * bitrev7(i) + 1));
    return g;
}();

// 2^32 / 128 mod q: the inverse NTT's final scale, which also cancels the 2^-16 of basemul.
constexpr std::int16_t kInvNttScale = to_mont_centred(pow_mod(128, kQ - 2) * 65536 % kQ);
// 2^32 mod q: multiplying by it with fqmul turns a * 2^-16 back into a.
constexpr std::int16_t kMont2 = to_mont_centred(65536);

// ---------------------------------------------------------------------------------------------
// Algorithm 9: NTT. Input |c| < q; output |c| < q/2 + 1 (Barrett-reduced at the end).
void ntt_portable(Poly& f) noexcept {
    std::int16_t* a = f.c;
    unsigned k = 1;
    for (int len = 128; len >= 2; len >>= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const std::int16_t zeta = kZetas[k++];
            for (int j = start; j < start + len; ++j) {
                const std::int16_t t = fqmul(zeta, a[j + len]);
                a[j + len] = static_cast<std::int16_t>(a[j] - t);
                a[j] = static_cast<std::int16_t>(a[j] + t);
            }
        }
    }
    // Each layer grows |c| by less than q, so 7 layers stay below 8q < 2^15.
    for (int i = 0; i < kN; ++i) a[i] = barrett_reduce(a[i]);
}

// Algorithm 10: NTT^-1, times 2^16 (to undo basemul's 2^-16). Output |c| < q.
void inv_ntt_portable(Poly& f) noexcept {
    std::int16_t* a = f.c;
    unsigned k = 127;
    for (int len = 2; len <= 128; len <<= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const std::int16_t zeta = kZetas[k--];
            for (int j = start; j < start + len; ++j) {
                const std::int16_t t = a[j];
                a[j] = barrett_reduce(static_cast<std::int16_t>(t + a[j + len]));
                a[j + len] = fqmul(zeta, static_cast<std::int16_t>(a[j + len] - t));
            }
        }
    }
    for (int i = 0; i < kN; ++i) a[i] = fqmul(a[i], kInvNttScale);
}

#ifdef ORRELIN_MLKEM_AVX2
// The same two transforms on 16 coefficients at a time. Every lane does exactly the scalar
// operations (the Montgomery and Barrett steps below give bit-identical results), so the two
// paths agree to the bit. The last three layers of the NTT (first three of the inverse) work on
// groups narrower than a register: each 32-coefficient block is shuffled so that the "j" halves
// of its groups fill one register and the "j + len" halves another.

constexpr std::int16_t qinv_times(std::int16_t z) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(z) * kQInv));
}

constexpr std::array<std::int16_t, 128> kZetasQinv = [] {
    std::array<std::int16_t, 128> z{};
    for (unsigned i = 0; i < 128; ++i) z[i] = qinv_times(kZetas[i]);
    return z;
}();

// Which group of the layer (within block b) each of the 16 lanes belongs to after the shuffles.
constexpr int lane_group(int len, int b, int lane) {
    if (len == 8) return 2 * b + (lane >= 8 ? 1 : 0);
    if (len == 4) {
        constexpr int order[4] = {0, 2, 1, 3};
        return 4 * b + order[lane / 4];
    }
    constexpr int order[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    return 8 * b + order[lane / 2];
}

struct alignas(32) LaneZetas {
    std::int16_t z[16];
    std::int16_t zq[16];
};

// [layer: len 8, 4, 2][block] for the forward transform (zeta index 16, 32, 64 + group) and for
// the inverse (31, 63, 127 - group).
struct ShuffledZetas {
    LaneZetas fwd[3][8];
    LaneZetas inv[3][8];
};

constexpr ShuffledZetas kShuffledZetas = [] {
    ShuffledZetas t{};
    constexpr int lens[3] = {8, 4, 2};
    constexpr int fwd_base[3] = {16, 32, 64};
    constexpr int inv_top[3] = {31, 63, 127};
    for (int l = 0; l < 3; ++l)
        for (int b = 0; b < 8; ++b)
            for (int lane = 0; lane < 16; ++lane) {
                const int g = lane_group(lens[l], b, lane);
                t.fwd[l][b].z[lane] = kZetas[fwd_base[l] + g];
                t.fwd[l][b].zq[lane] = kZetasQinv[fwd_base[l] + g];
                t.inv[l][b].z[lane] = kZetas[inv_top[l] - g];
                t.inv[l][b].zq[lane] = kZetasQinv[inv_top[l] - g];
            }
    return t;
}();

#define ORRELIN_AVX2_INLINE ORRELIN_TARGET("avx2") __attribute__((always_inline)) inline

// montgomery_reduce(a * z) per lane, with zq = z * q^-1 mod 2^16.
ORRELIN_AVX2_INLINE __m256i fqmul_v(__m256i a, __m256i z, __m256i zq) noexcept {
    const __m256i lo = _mm256_mullo_epi16(a, zq);
    const __m256i hi = _mm256_mulhi_epi16(a, z);
    return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(lo, _mm256_set1_epi16(kQ)));
}

// barrett_reduce per lane: floor((floor(a v / 2^16) + 2^9) / 2^10) is round(a v / 2^26).
ORRELIN_AVX2_INLINE __m256i barrett_v(__m256i a) noexcept {
    __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(20159));
    t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(512)), 10);
    return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

ORRELIN_AVX2_INLINE void butterfly_v(__m256i& x, __m256i& y, __m256i z, __m256i zq) noexcept {
    const __m256i t = fqmul_v(y, z, zq);
    y = _mm256_sub_epi16(x, t);
    x = _mm256_add_epi16(x, t);
}

ORRELIN_AVX2_INLINE void inv_butterfly_v(__m256i& x, __m256i& y, __m256i z, __m256i zq) noexcept {
    const __m256i t = x;
    x = barrett_v(_mm256_add_epi16(t, y));
    y = fqmul_v(_mm256_sub_epi16(y, t), z, zq);
}

ORRELIN_AVX2_INLINE __m256i load_v(const std::int16_t* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
ORRELIN_AVX2_INLINE void store_v(std::int16_t* p, __m256i v) noexcept {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Splits a 32-coefficient block (v0, v1) into the j and j + len halves of its groups, and back.
ORRELIN_AVX2_INLINE void split8(__m256i v0, __m256i v1, __m256i& x, __m256i& y) noexcept {
    x = _mm256_permute2x128_si256(v0, v1, 0x20);
    y = _mm256_permute2x128_si256(v0, v1, 0x31);
}
ORRELIN_AVX2_INLINE void split4(__m256i v0, __m256i v1, __m256i& x, __m256i& y) noexcept {
    x = _mm256_unpacklo_epi64(v0, v1);
    y = _mm256_unpackhi_epi64(v0, v1);
}
ORRELIN_AVX2_INLINE void split2(__m256i v0, __m256i v1, __m256i& x, __m256i& y) noexcept {
    const __m256i s0 = _mm256_shuffle_epi32(v0, 0xd8), s1 = _mm256_shuffle_epi32(v1, 0xd8);
    x = _mm256_unpacklo_epi64(s0, s1);
    y = _mm256_unpackhi_epi64(s0, s1);
}
ORRELIN_AVX2_INLINE void join2(__m256i x, __m256i y, __m256i& v0, __m256i& v1) noexcept {
    v0 = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(x, y), 0xd8);
    v1 = _mm256_shuffle_epi32(_mm256_unpackhi_epi64(x, y), 0xd8);
}
// split8 and split4 are their own inverses.

ORRELIN_AVX2_INLINE __m256i zv(const LaneZetas& t) noexcept {
    return load_v(t.z);
}
ORRELIN_AVX2_INLINE __m256i zqv(const LaneZetas& t) noexcept {
    return load_v(t.zq);
}

ORRELIN_TARGET("avx2") void ntt_avx2(Poly& f) noexcept {
    std::int16_t* a = f.c;
    unsigned k = 1;
    for (int len = 128; len >= 16; len >>= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const __m256i z = _mm256_set1_epi16(kZetas[k]), zq = _mm256_set1_epi16(kZetasQinv[k]);
            ++k;
            for (int j = start; j < start + len; j += 16) {
                __m256i x = load_v(a + j), y = load_v(a + j + len);
                butterfly_v(x, y, z, zq);
                store_v(a + j, x);
                store_v(a + j + len, y);
            }
        }
    }
    for (int b = 0; b < 8; ++b) {
        __m256i v0 = load_v(a + 32 * b), v1 = load_v(a + 32 * b + 16), x, y;
        split8(v0, v1, x, y);
        butterfly_v(x, y, zv(kShuffledZetas.fwd[0][b]), zqv(kShuffledZetas.fwd[0][b]));
        split8(x, y, v0, v1);
        split4(v0, v1, x, y);
        butterfly_v(x, y, zv(kShuffledZetas.fwd[1][b]), zqv(kShuffledZetas.fwd[1][b]));
        split4(x, y, v0, v1);
        split2(v0, v1, x, y);
        butterfly_v(x, y, zv(kShuffledZetas.fwd[2][b]), zqv(kShuffledZetas.fwd[2][b]));
        join2(x, y, v0, v1);
        store_v(a + 32 * b, barrett_v(v0));
        store_v(a + 32 * b + 16, barrett_v(v1));
    }
}

ORRELIN_TARGET("avx2") void inv_ntt_avx2(Poly& f) noexcept {
    std::int16_t* a = f.c;
    for (int b = 0; b < 8; ++b) {
        __m256i v0 = load_v(a + 32 * b), v1 = load_v(a + 32 * b + 16), x, y;
        split2(v0, v1, x, y);
        inv_butterfly_v(x, y, zv(kShuffledZetas.inv[2][b]), zqv(kShuffledZetas.inv[2][b]));
        join2(x, y, v0, v1);
        split4(v0, v1, x, y);
        inv_butterfly_v(x, y, zv(kShuffledZetas.inv[1][b]), zqv(kShuffledZetas.inv[1][b]));
        split4(x, y, v0, v1);
        split8(v0, v1, x, y);
        inv_butterfly_v(x, y, zv(kShuffledZetas.inv[0][b]), zqv(kShuffledZetas.inv[0][b]));
        split8(x, y, v0, v1);
        store_v(a + 32 * b, v0);
        store_v(a + 32 * b + 16, v1);
    }
    unsigned k = 15;
    for (int len = 16; len <= 128; len <<= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const __m256i z = _mm256_set1_epi16(kZetas[k]), zq = _mm256_set1_epi16(kZetasQinv[k]);
            --k;
            for (int j = start; j < start + len; j += 16) {
                __m256i x = load_v(a + j), y = load_v(a + j + len);
                inv_butterfly_v(x, y, z, zq);
                store_v(a + j, x);
                store_v(a + j + len, y);
            }
        }
    }
    const __m256i s = _mm256_set1_epi16(kInvNttScale), sq = _mm256_set1_epi16(qinv_times(kInvNttScale));
    for (int j = 0; j < kN; j += 16) store_v(a + j, fqmul_v(load_v(a + j), s, sq));
}
#endif

void ntt(Poly& f) noexcept {
#ifdef ORRELIN_MLKEM_AVX2
    if (cpu::has(cpu::Feature::Avx2)) return ntt_avx2(f);
#endif
    ntt_portable(f);
}

void inv_ntt(Poly& f) noexcept {
#ifdef ORRELIN_MLKEM_AVX2
    if (cpu::has(cpu::Feature::Avx2)) return inv_ntt_avx2(f);
#endif
    inv_ntt_portable(f);
}

// Algorithms 11 and 12 summed over the vector: r = sum_j a[j] * b[j] in the NTT domain,
// times 2^-16. Inputs |c| < q (b may reach 4095 when decoded from 12 bits); output |c| < q.
void basemul_acc_portable(Poly& r, const PolyVec& a, const PolyVec& b) noexcept {
    for (int i = 0; i < kN / 4; ++i) {
        for (int half = 0; half < 2; ++half) {
            const int idx = 4 * i + 2 * half;
            const std::int16_t gamma = half == 0 ? kGammas[2 * i] : kGammas[2 * i + 1];
            std::int32_t c0 = 0, c1 = 0;
            for (int j = 0; j < kK; ++j) {
                const std::int32_t a0 = a.p[j].c[idx], a1 = a.p[j].c[idx + 1];
                const std::int32_t b0 = b.p[j].c[idx], b1 = b.p[j].c[idx + 1];
                c0 += a0 * b0 + static_cast<std::int32_t>(montgomery_reduce(a1 * b1)) * gamma;
                c1 += a0 * b1 + a1 * b0;
            }
            r.c[idx] = montgomery_reduce(c0);
            r.c[idx + 1] = montgomery_reduce(c1);
        }
    }
}

#ifdef ORRELIN_MLKEM_AVX2
// gamma of each coefficient pair in the odd lane of the pair, zero in the even lane.
constexpr std::array<std::int16_t, kN> kGammasOdd = [] {
    std::array<std::int16_t, kN> g{};
    for (int p = 0; p < kN / 2; ++p) g[2 * p + 1] = kGammas[p];
    return g;
}();

// montgomery_reduce on int32 lanes.
ORRELIN_AVX2_INLINE __m256i montgomery_reduce32_v(__m256i x) noexcept {
    __m256i t = _mm256_mullo_epi32(x, _mm256_set1_epi32(kQInv));
    t = _mm256_srai_epi32(_mm256_slli_epi32(t, 16), 16);
    return _mm256_srai_epi32(_mm256_sub_epi32(x, _mm256_mullo_epi32(t, _mm256_set1_epi32(kQ))), 16);
}

// basemul_acc on 8 pairs at a time, bit-identical to the portable form: the int32 sums are
// formed by madd (a0 b0 + m gamma with m = montgomery_reduce(a1 b1), and a0 b1 + a1 b0) and then
// reduced as montgomery_reduce does.
ORRELIN_TARGET("avx2") void basemul_acc_avx2(Poly& r, const PolyVec& a, const PolyVec& b) noexcept {
    const __m256i q16 = _mm256_set1_epi16(kQ), qinv16 = _mm256_set1_epi16(static_cast<std::int16_t>(kQInv));
    for (int i = 0; i < kN; i += 16) {
        const __m256i gamma = load_v(kGammasOdd.data() + i);
        __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
        for (int j = 0; j < kK; ++j) {
            const __m256i av = load_v(a.p[j].c + i), bv = load_v(b.p[j].c + i);
            // m = montgomery_reduce(a * b) per lane; only the odd lanes (a1 b1) are used.
            const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(av, bv), qinv16);
            const __m256i m = _mm256_sub_epi16(_mm256_mulhi_epi16(av, bv), _mm256_mulhi_epi16(t, q16));
            const __m256i a_m = _mm256_blend_epi16(av, m, 0xaa);
            const __m256i b_g = _mm256_blend_epi16(bv, gamma, 0xaa);
            c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(a_m, b_g));
            const __m256i b_swapped = _mm256_or_si256(_mm256_slli_epi32(bv, 16), _mm256_srli_epi32(bv, 16));
            c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(av, b_swapped));
        }
        const __m256i r0 = montgomery_reduce32_v(c0), r1 = montgomery_reduce32_v(c1);
        store_v(r.c + i,
                _mm256_or_si256(_mm256_and_si256(r0, _mm256_set1_epi32(0xffff)), _mm256_slli_epi32(r1, 16)));
    }
}
#endif

void basemul_acc(Poly& r, const PolyVec& a, const PolyVec& b) noexcept {
#ifdef ORRELIN_MLKEM_AVX2
    if (cpu::has(cpu::Feature::Avx2)) return basemul_acc_avx2(r, a, b);
#endif
    basemul_acc_portable(r, a, b);
}

// ---------------------------------------------------------------------------------------------
// Encodings (Algorithms 5 and 6), compression (section 4.2.1).

// ByteEncode12 of a polynomial with coefficients in (-q, q), reduced to [0, q) first.
void encode12(std::uint8_t* out, const Poly& f) noexcept {
    for (int i = 0; i < kN / 2; ++i) {
        const std::uint16_t a = static_cast<std::uint16_t>(to_unsigned(f.c[2 * i]));
        const std::uint16_t b = static_cast<std::uint16_t>(to_unsigned(f.c[2 * i + 1]));
        out[3 * i] = static_cast<std::uint8_t>(a);
        out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
        out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
    }
}

// ByteDecode12 without the reduction mod q: coefficients in [0, 4096). The arithmetic above
// accepts them as they are, and check_encapsulation_key refuses keys where any is >= q.
void decode12(Poly& f, const std::uint8_t* in) noexcept {
    for (int i = 0; i < kN / 2; ++i) {
        const std::uint16_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
        f.c[2 * i] = static_cast<std::int16_t>(b0 | ((b1 & 0x0f) << 8));
        f.c[2 * i + 1] = static_cast<std::int16_t>((b1 >> 4) | (b2 << 4));
    }
}

// floor(n / q) for 0 <= n < 2^23 by multiply and shift, so that no division (whose time may
// depend on its operands) touches a secret.
inline std::uint32_t div_q(std::uint32_t n) noexcept {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(n) * 20642679u) >> 36);
}

// Compress_d of x in [0, q): round(2^d x / q) mod 2^d.
template <int D>
inline std::uint32_t compress(std::int16_t x) noexcept {
    const std::uint32_t n = (static_cast<std::uint32_t>(x) << D) + kQ / 2;
    return div_q(n) & ((1u << D) - 1);
}

// Decompress_d: round(q y / 2^d).
template <int D>
inline std::int16_t decompress(std::uint32_t y) noexcept {
    return static_cast<std::int16_t>((y * kQ + (1u << (D - 1))) >> D);
}

// ByteEncode10(Compress10(u)) of one polynomial with coefficients in (-q, q).
void compress_encode10(std::uint8_t* out, const Poly& f) noexcept {
    for (int i = 0; i < kN / 4; ++i) {
        std::uint32_t t[4];
        for (int j = 0; j < 4; ++j) t[j] = compress<10>(to_unsigned(f.c[4 * i + j]));
        out[5 * i] = static_cast<std::uint8_t>(t[0]);
        out[5 * i + 1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
        out[5 * i + 2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
        out[5 * i + 3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
        out[5 * i + 4] = static_cast<std::uint8_t>(t[3] >> 2);
    }
}

void decode_decompress10(Poly& f, const std::uint8_t* in) noexcept {
    for (int i = 0; i < kN / 4; ++i) {
        const std::uint32_t b0 = in[5 * i], b1 = in[5 * i + 1], b2 = in[5 * i + 2], b3 = in[5 * i + 3],
                            b4 = in[5 * i + 4];
        f.c[4 * i] = decompress<10>(b0 | ((b1 & 0x03) << 8));
        f.c[4 * i + 1] = decompress<10>((b1 >> 2) | ((b2 & 0x0f) << 6));
        f.c[4 * i + 2] = decompress<10>((b2 >> 4) | ((b3 & 0x3f) << 4));
        f.c[4 * i + 3] = decompress<10>((b3 >> 6) | (b4 << 2));
    }
}

void compress_encode4(std::uint8_t* out, const Poly& f) noexcept {
    for (int i = 0; i < kN / 2; ++i) {
        const std::uint32_t a = compress<4>(to_unsigned(f.c[2 * i]));
        const std::uint32_t b = compress<4>(to_unsigned(f.c[2 * i + 1]));
        out[i] = static_cast<std::uint8_t>(a | (b << 4));
    }
}

void decode_decompress4(Poly& f, const std::uint8_t* in) noexcept {
    for (int i = 0; i < kN / 2; ++i) {
        f.c[2 * i] = decompress<4>(in[i] & 0x0fu);
        f.c[2 * i + 1] = decompress<4>(in[i] >> 4);
    }
}

// ByteEncode1(Compress1(w)), w with coefficients in (-q, q).
void compress_encode1(std::uint8_t out[32], const Poly& f) noexcept {
    for (int i = 0; i < 32; ++i) {
        std::uint32_t byte = 0;
        for (int j = 0; j < 8; ++j) byte |= compress<1>(to_unsigned(f.c[8 * i + j])) << j;
        out[i] = static_cast<std::uint8_t>(byte);
    }
}

// Decompress1(ByteDecode1(m)): each bit of the secret m becomes 0 or (q+1)/2 through a mask.
void decode_decompress1(Poly& f, const std::uint8_t m[32]) noexcept {
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 8; ++j) {
            const std::int16_t mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((m[i] >> j) & 1));
            f.c[8 * i + j] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
        }
}

// ---------------------------------------------------------------------------------------------
// Sampling.

// Algorithm 7 (SampleNTT): rejection-samples 12-bit values below q from a SHAKE-128 stream.
// Fills r from index pos on and returns the new count. Works on public rho only, so its branches
// and its running time reveal nothing secret.
int rej_uniform_vartime(std::int16_t* r, int pos, const std::uint8_t* buf, std::size_t len) noexcept {
    std::size_t i = 0;
    // Fast path while two more values fit: write each candidate and advance past it only when it
    // is accepted (a refused one is overwritten by the next).
    while (pos <= kN - 2 && i + 3 <= len) {
        const std::uint16_t d1 = static_cast<std::uint16_t>(buf[i] | ((buf[i + 1] & 0x0f) << 8));
        const std::uint16_t d2 = static_cast<std::uint16_t>((buf[i + 1] >> 4) | (buf[i + 2] << 4));
        i += 3;
        r[pos] = static_cast<std::int16_t>(d1);
        pos += d1 < kQ;
        r[pos] = static_cast<std::int16_t>(d2);
        pos += d2 < kQ;
    }
    while (pos < kN && i + 3 <= len) {
        const std::uint16_t d1 = static_cast<std::uint16_t>(buf[i] | ((buf[i + 1] & 0x0f) << 8));
        const std::uint16_t d2 = static_cast<std::uint16_t>((buf[i + 1] >> 4) | (buf[i + 2] << 4));
        i += 3;
        if (d1 < kQ) r[pos++] = static_cast<std::int16_t>(d1);
        if (d2 < kQ && pos < kN) r[pos++] = static_cast<std::int16_t>(d2);
    }
    return pos;
}

// Three blocks give 336 candidates; 256 accepted ones are needed (on average 273 suffice).
constexpr std::size_t kMatrixFirstBlocks = 3;

// A-hat (or its transpose) from rho: entry [i][j] is SampleNTT(rho || j || i), four at a time.
void gen_matrix(PolyVec a[kK], const std::uint8_t rho[32], bool transposed) noexcept {
    constexpr std::size_t rate = Shake128x4::rate;
    static_assert(rate % 3 == 0);
    std::uint8_t seeds[4][34];
    alignas(32) std::uint8_t buf[4][kMatrixFirstBlocks * rate];
    for (int base = 0; base < kK * kK; base += 4) {
        const int count = kK * kK - base < 4 ? kK * kK - base : 4;
        Poly* out[4];
        for (int l = 0; l < 4; ++l) {
            const int e = base + (l < count ? l : 0);
            const int i = e / kK, j = e % kK;
            std::memcpy(seeds[l], rho, 32);
            seeds[l][32] = static_cast<std::uint8_t>(transposed ? i : j);
            seeds[l][33] = static_cast<std::uint8_t>(transposed ? j : i);
            out[l] = &a[i].p[j];
        }
        int filled[4] = {0, 0, 0, 0};
        if (count == 4) {
            Shake128x4 xof;
            xof.absorb_once(seeds[0], seeds[1], seeds[2], seeds[3], 34);
            xof.squeeze_blocks(buf[0], buf[1], buf[2], buf[3], kMatrixFirstBlocks);
            for (int l = 0; l < 4; ++l) filled[l] = rej_uniform_vartime(out[l]->c, 0, buf[l], sizeof buf[l]);
            while (filled[0] < kN || filled[1] < kN || filled[2] < kN || filled[3] < kN) {
                xof.squeeze_blocks(buf[0], buf[1], buf[2], buf[3], 1);
                for (int l = 0; l < 4; ++l)
                    filled[l] = rej_uniform_vartime(out[l]->c, filled[l], buf[l], rate);
            }
        } else {
            for (int l = 0; l < count; ++l) {
                Shake128 xof;
                xof.absorb({seeds[l], 34});
                xof.squeeze({buf[l], sizeof buf[l]});
                filled[l] = rej_uniform_vartime(out[l]->c, 0, buf[l], sizeof buf[l]);
                while (filled[l] < kN) {
                    xof.squeeze({buf[l], rate});
                    filled[l] = rej_uniform_vartime(out[l]->c, filled[l], buf[l], rate);
                }
            }
        }
    }
}

// Algorithm 8 (SamplePolyCBD) for eta = 2 on 128 PRF bytes, with bit counting in words.
// Output coefficients in [-2, 2].
void cbd2(Poly& f, const std::uint8_t buf[kPrfBytes]) noexcept {
    for (int i = 0; i < kN / 8; ++i) {
        const std::uint32_t t = static_cast<std::uint32_t>(buf[4 * i]) |
                                (static_cast<std::uint32_t>(buf[4 * i + 1]) << 8) |
                                (static_cast<std::uint32_t>(buf[4 * i + 2]) << 16) |
                                (static_cast<std::uint32_t>(buf[4 * i + 3]) << 24);
        const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
        for (int j = 0; j < 8; ++j) {
            const std::int16_t x = static_cast<std::int16_t>((d >> (4 * j)) & 3);
            const std::int16_t y = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
            f.c[8 * i + j] = static_cast<std::int16_t>(x - y);
        }
    }
}

// SamplePolyCBD(PRF(sigma, N)) for N = first, first + 1, ... into `count` (1 to 4) polynomials,
// through one four-way SHAKE-256.
void sample_noise_x4(Poly* const* out, int count, const std::uint8_t sigma[32], std::uint8_t first) noexcept {
    static_assert(kPrfBytes <= Shake256x4::rate);
    std::uint8_t in[4][33];
    alignas(32) std::uint8_t buf[4][Shake256x4::rate];
    for (int l = 0; l < 4; ++l) {
        std::memcpy(in[l], sigma, 32);
        in[l][32] = static_cast<std::uint8_t>(first + l);
    }
    Shake256x4 prf;
    prf.absorb_once(in[0], in[1], in[2], in[3], 33);
    prf.squeeze_blocks(buf[0], buf[1], buf[2], buf[3], 1);
    for (int l = 0; l < count; ++l) cbd2(*out[l], buf[l]);
    secure_wipe(in, sizeof in);
    secure_wipe(buf, sizeof buf);
}

// ---------------------------------------------------------------------------------------------
// Byte-level helpers.

// G (SHA3-512) of a || b, split into two 32-byte halves.
void hash_g(std::uint8_t out0[32], std::uint8_t out1[32], std::span<const std::uint8_t> a,
            std::span<const std::uint8_t> b) noexcept {
    Sha3_512 g;
    g.absorb(a);
    g.absorb(b);
    std::uint8_t out[64];
    g.squeeze(out);
    std::memcpy(out0, out, 32);
    std::memcpy(out1, out + 32, 32);
    secure_wipe(out, sizeof out);
}

// Algorithm 14 (K-PKE.Encrypt) with t-hat already decoded.
void pke_encrypt(std::uint8_t ct[kCiphertextBytes], const PolyVec& t_hat, const std::uint8_t rho[32],
                 const std::uint8_t m[32], const std::uint8_t r[32]) noexcept {
    PolyVec at[kK];
    gen_matrix(at, rho, true);

    struct Secrets {
        PolyVec y, e1, u;
        Poly e2, v, mu;
    };
    Secrets s;  // the secret polynomials, wiped on every exit
    const ScopeExit wipe([&] { secure_wipe(&s, sizeof s); });
    Poly* first[4] = {&s.y.p[0], &s.y.p[1], &s.y.p[2], &s.e1.p[0]};
    Poly* second[4] = {&s.e1.p[1], &s.e1.p[2], &s.e2, &s.e2};
    sample_noise_x4(first, 4, r, 0);
    sample_noise_x4(second, 3, r, 4);

    for (int i = 0; i < kK; ++i) ntt(s.y.p[i]);
    for (int i = 0; i < kK; ++i) {
        basemul_acc(s.u.p[i], at[i], s.y);
        inv_ntt(s.u.p[i]);
        for (int c = 0; c < kN; ++c)
            s.u.p[i].c[c] = barrett_reduce(static_cast<std::int16_t>(s.u.p[i].c[c] + s.e1.p[i].c[c]));
    }
    decode_decompress1(s.mu, m);
    basemul_acc(s.v, t_hat, s.y);
    inv_ntt(s.v);
    for (int c = 0; c < kN; ++c)
        s.v.c[c] = barrett_reduce(static_cast<std::int16_t>(s.v.c[c] + s.e2.c[c] + s.mu.c[c]));

    for (int i = 0; i < kK; ++i) compress_encode10(ct + i * (kN * kDu / 8), s.u.p[i]);
    compress_encode4(ct + kC1Bytes, s.v);
}

// Algorithm 15 (K-PKE.Decrypt).
void pke_decrypt(std::uint8_t m[32], const std::uint8_t dk_pke[kPolyVecBytes],
                 const std::uint8_t ct[kCiphertextBytes]) noexcept {
    struct Secrets {
        PolyVec u, s_hat;
        Poly v, w;
    };
    Secrets s;  // the secret polynomials, wiped on every exit
    const ScopeExit wipe([&] { secure_wipe(&s, sizeof s); });
    for (int i = 0; i < kK; ++i) {
        decode_decompress10(s.u.p[i], ct + i * (kN * kDu / 8));
        ntt(s.u.p[i]);
        decode12(s.s_hat.p[i], dk_pke + i * kPolyBytes);
    }
    decode_decompress4(s.v, ct + kC1Bytes);
    basemul_acc(s.w, s.s_hat, s.u);
    inv_ntt(s.w);
    for (int c = 0; c < kN; ++c) s.w.c[c] = barrett_reduce(static_cast<std::int16_t>(s.v.c[c] - s.w.c[c]));
    compress_encode1(m, s.w);
}

void decode_ek(PolyVec& t_hat, const std::uint8_t ek[kPublicKeyBytes]) noexcept {
    for (int i = 0; i < kK; ++i) decode12(t_hat.p[i], ek + i * kPolyBytes);
}

}  // namespace

namespace {

// Algorithm 16, with Algorithm 13 (K-PKE.KeyGen) inlined. `domain_separated` is false only for
// the draft form the CCTV test files were made with.
void keygen_impl(Seed d, Seed z, std::span<std::uint8_t, kPublicKeyBytes> ek,
                 std::span<std::uint8_t, kSecretKeyBytes> dk, bool domain_separated) noexcept {
    struct Secrets {
        std::uint8_t rho[32], sigma[32];
        PolyVec s, e;
        Poly t;
    };
    Secrets s;  // the secret polynomials, wiped on every exit
    const ScopeExit wipe([&] { secure_wipe(&s, sizeof s); });
    const std::uint8_t k_byte = kK;
    hash_g(s.rho, s.sigma, d, {&k_byte, domain_separated ? 1u : 0u});
    // rho is published in ek; SampleNTT may branch on it.
    ct::declassify(s.rho, sizeof s.rho);

    PolyVec a[kK];
    gen_matrix(a, s.rho, false);

    Poly* first[4] = {&s.s.p[0], &s.s.p[1], &s.s.p[2], &s.e.p[0]};
    Poly* second[4] = {&s.e.p[1], &s.e.p[2], &s.e.p[2], &s.e.p[2]};
    sample_noise_x4(first, 4, s.sigma, 0);
    sample_noise_x4(second, 2, s.sigma, 4);
    for (int i = 0; i < kK; ++i) {
        ntt(s.s.p[i]);
        ntt(s.e.p[i]);
    }
    // t-hat = A-hat s-hat + e-hat; the public t-hat is computed in place of e-hat.
    for (int i = 0; i < kK; ++i) {
        basemul_acc(s.t, a[i], s.s);
        for (int c = 0; c < kN; ++c)
            s.e.p[i].c[c] =
                barrett_reduce(static_cast<std::int16_t>(fqmul(s.t.c[c], kMont2) + s.e.p[i].c[c]));
        encode12(ek.data() + i * kPolyBytes, s.e.p[i]);
        encode12(dk.data() + i * kPolyBytes, s.s.p[i]);
    }
    std::memcpy(ek.data() + kPolyVecBytes, s.rho, 32);

    std::memcpy(dk.data() + kPolyVecBytes, ek.data(), kPublicKeyBytes);
    const auto h = sha3_256(ek);
    std::memcpy(dk.data() + kHashOffset, h.data(), 32);
    std::memcpy(dk.data() + kHashOffset + 32, z.data(), 32);
}

}  // namespace

void keygen_internal(Seed d, Seed z, std::span<std::uint8_t, kPublicKeyBytes> ek,
                     std::span<std::uint8_t, kSecretKeyBytes> dk) noexcept {
    keygen_impl(d, z, ek, dk, true);
}

void detail::keygen_internal_draft_for_tests(Seed d, Seed z, std::span<std::uint8_t, kPublicKeyBytes> ek,
                                             std::span<std::uint8_t, kSecretKeyBytes> dk) noexcept {
    keygen_impl(d, z, ek, dk, false);
}

bool check_encapsulation_key(std::span<const std::uint8_t, kPublicKeyBytes> ek) noexcept {
    // ByteEncode12(ByteDecode12(ek)) == ek exactly when no 12-bit value reaches q.
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < kPolyVecBytes; i += 3) {
        const std::uint32_t d1 = ek[i] | ((ek[i + 1] & 0x0fu) << 8);
        const std::uint32_t d2 = (ek[i + 1] >> 4) | (static_cast<std::uint32_t>(ek[i + 2]) << 4);
        bad |= ((kQ - 1) - d1) | ((kQ - 1) - d2);  // the top bit is set when a value is >= q
    }
    return (bad >> 31) == 0;
}

bool check_decapsulation_key(std::span<const std::uint8_t, kSecretKeyBytes> dk) noexcept {
    const auto h = sha3_256(dk.subspan<kPolyVecBytes, kPublicKeyBytes>());
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<std::uint8_t>(h[i] ^ dk[kHashOffset + i]);
    return diff == 0;
}

// Algorithm 17.
void encaps_internal(std::span<const std::uint8_t, kPublicKeyBytes> ek, Seed m,
                     std::span<std::uint8_t, kCiphertextBytes> ct,
                     std::span<std::uint8_t, kSharedSecretBytes> shared_secret) noexcept {
    const auto h = sha3_256(ek);
    std::uint8_t r[32];
    const ScopeExit wipe_r([&] { secure_wipe(r, sizeof r); });
    hash_g(shared_secret.data(), r, m, h);
    PolyVec t_hat;
    decode_ek(t_hat, ek.data());
    pke_encrypt(ct.data(), t_hat, ek.data() + kPolyVecBytes, m.data(), r);
}

// Algorithm 18.
void decaps_internal(std::span<const std::uint8_t, kSecretKeyBytes> dk,
                     std::span<const std::uint8_t, kCiphertextBytes> ct,
                     std::span<std::uint8_t, kSharedSecretBytes> shared_secret) noexcept {
    const std::uint8_t* dk_pke = dk.data();
    const std::uint8_t* ek_pke = dk.data() + kPolyVecBytes;
    const std::uint8_t* h = dk.data() + kHashOffset;
    const std::uint8_t* z = dk.data() + kHashOffset + 32;

    struct Secrets {
        std::uint8_t m[32], k[32], r[32], k_bar[32];
        std::uint8_t ct2[kCiphertextBytes];
    };
    Secrets s;  // the secret polynomials, wiped on every exit
    const ScopeExit wipe([&] { secure_wipe(&s, sizeof s); });
    pke_decrypt(s.m, dk_pke, ct.data());
    hash_g(s.k, s.r, s.m, {h, 32});

    Shake256 j;
    j.absorb({z, 32});
    j.absorb(ct);
    j.squeeze(s.k_bar);

    PolyVec t_hat;
    decode_ek(t_hat, ek_pke);
    pke_encrypt(s.ct2, t_hat, ek_pke + kPolyVecBytes, s.m, s.r);

    // Implicit rejection: compare the whole ciphertexts without an early exit, then pick K or
    // K-bar with a mask, so that neither which one nor where they differ shows in the timing.
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < kCiphertextBytes; ++i) diff |= static_cast<std::uint8_t>(ct[i] ^ s.ct2[i]);
    // mask = 0xff when diff != 0 (reject), 0 when equal.
    const std::uint8_t mask = static_cast<std::uint8_t>(-((static_cast<std::uint32_t>(diff) + 0xffu) >> 8));
    for (std::size_t i = 0; i < 32; ++i)
        shared_secret[i] = static_cast<std::uint8_t>(s.k[i] ^ (mask & (s.k[i] ^ s.k_bar[i])));
}

}  // namespace orrelin::pqc::mlkem768
