// ML-DSA-65 from FIPS 204. Polynomials are int32 arrays; the NTT uses Montgomery arithmetic
// with R = 2^32. Secret-dependent work runs without secret-dependent branches or indices; the
// few decisions that may be revealed are declassified (ct.hpp) where they are taken.
#include "core/pqc/ml_dsa_65.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/base/cpu.hpp"
#include "core/base/scope.hpp"
#include "core/base/types.hpp"
#include "core/pqc/ct.hpp"
#include "core/pqc/keccak.hpp"

#if ORRELIN_X86_SIMD
#include <immintrin.h>
#endif

namespace orrelin::pqc::mldsa65 {
namespace {

constexpr int kN = 256;
constexpr std::int32_t kQ = 8380417;
constexpr int kD = 13;
constexpr int kTau = 49;
constexpr int kEta = 4;
constexpr int kK = 6;
constexpr int kL = 5;
constexpr int kOmega = 55;
constexpr std::int32_t kBeta = kTau * kEta;
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
constexpr std::size_t kCTildeBytes = 48;  // lambda / 4

constexpr std::size_t kPolyT1Bytes = kN * 10 / 8;
constexpr std::size_t kPolyT0Bytes = kN * kD / 8;
constexpr std::size_t kPolyEtaBytes = kN * 4 / 8;
constexpr std::size_t kPolyZBytes = kN * 20 / 8;
constexpr std::size_t kPolyW1Bytes = kN * 4 / 8;
constexpr std::size_t kW1Bytes = kK * kPolyW1Bytes;

// Secret key layout: rho || K || tr || s1 || s2 || t0.
constexpr std::size_t kSkKeyOffset = 32;
constexpr std::size_t kSkTrOffset = 64;
constexpr std::size_t kSkS1Offset = kSkTrOffset + kTrBytes;
constexpr std::size_t kSkS2Offset = kSkS1Offset + kL * kPolyEtaBytes;
constexpr std::size_t kSkT0Offset = kSkS2Offset + kK * kPolyEtaBytes;
// Signature layout: c-tilde || z || hint.
constexpr std::size_t kSigZOffset = kCTildeBytes;
constexpr std::size_t kSigHintOffset = kSigZOffset + kL * kPolyZBytes;

static_assert(32 + kK * kPolyT1Bytes == kPublicKeyBytes);
static_assert(kSkT0Offset + kK * kPolyT0Bytes == kSecretKeyBytes);
static_assert(kSigHintOffset + kOmega + kK == kSignatureBytes);

constexpr std::int32_t kQInv = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<std::uint32_t>(kQ) * static_cast<std::uint32_t>(kQInv) == 1u);

// ---------------------------------------------------------------------------------------------
// Field arithmetic

constexpr std::int64_t pow_mod(std::int64_t base, std::int64_t exp) {
    std::int64_t r = 1;
    base %= kQ;
    while (exp > 0) {
        if (exp & 1) r = r * base % kQ;
        base = base * base % kQ;
        exp >>= 1;
    }
    return r;
}

constexpr std::int32_t centered(std::int64_t a) {
    a %= kQ;
    if (a < 0) a += kQ;
    return static_cast<std::int32_t>(a > kQ / 2 ? a - kQ : a);
}

constexpr unsigned bitrev8(unsigned m) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i) r |= ((m >> i) & 1u) << (7 - i);
    return r;
}

// zetas[m] = 1753^BitRev8(m) * 2^32 mod q, centred: the NTT twiddles in Montgomery form.
constexpr std::array<std::int32_t, kN> make_zetas() {
    std::array<std::int32_t, kN> z{};
    for (unsigned m = 0; m < kN; ++m) z[m] = centered((pow_mod(1753, bitrev8(m)) << 32) % kQ);
    return z;
}
constexpr std::array<std::int32_t, kN> kZetas = make_zetas();
static_assert(pow_mod(1753, 256) == kQ - 1);  // 1753 is a primitive 512th root of unity

// 2^64 / 256 mod q: undoes the 256 of the inverse NTT and the R^-1 of the pointwise products.
constexpr std::int32_t kInvNttScale = centered(pow_mod(2, 56));

// For |a| < q * 2^31, returns a * 2^-32 mod q in (-q, q).
inline std::int32_t montgomery_reduce(std::int64_t a) noexcept {
    const auto t =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(kQInv));
    return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// For |a| < 2^31 - 2^22, a representative of a mod q in [-6283008, 6283008].
inline std::int32_t reduce32(std::int32_t a) noexcept {
    const std::int32_t t = (a + (1 << 22)) >> 23;
    return a - t * kQ;
}

// For a in (-q, q), the representative in [0, q).
inline std::int32_t caddq(std::int32_t a) noexcept {
    return a + ((a >> 31) & kQ);
}

// For a in [0, q), the representative in (-(q-1)/2, (q-1)/2].
inline std::int32_t center(std::int32_t a) noexcept {
    return a - ((((kQ - 1) / 2) - a) >> 31 & kQ);
}

// For a in (-q, 2q), the representative in [0, q).
inline std::int32_t normalize(std::int32_t a) noexcept {
    a = caddq(a);
    a -= kQ;
    return caddq(a);
}

inline std::int32_t abs32(std::int32_t a) noexcept {
    const std::int32_t m = a >> 31;
    return (a ^ m) - m;
}

// Algorithm 36 (Decompose) for gamma2 = (q-1)/32 and a in [0, q): a = a1 * 2 gamma2 + a0, with the
// wrap-around case (a - a0 = q - 1) mapped to a1 = 0, a0 - 1. Branch-free.
inline std::int32_t decompose(std::int32_t a, std::int32_t* a0) noexcept {
    // a1 = round(a / (2 gamma2)); 2 gamma2 = 128 * 4092 and 1025 / 2^22 ~ 1 / 4092.
    std::int32_t a1 = (a + 127) >> 7;
    a1 = (a1 * 1025 + (1 << 21)) >> 22;
    a1 &= 15;  // 16 only when a > q - 1 - gamma2: that is the wrap-around case
    std::int32_t r0 = a - a1 * 2 * kGamma2;
    r0 -= (((kQ - 1) / 2 - r0) >> 31) & kQ;
    *a0 = r0;
    return a1;
}

inline std::int32_t high_bits(std::int32_t a) noexcept {
    std::int32_t a0;
    return decompose(a, &a0);
}

// Algorithm 40 (UseHint) for public data.
inline std::int32_t use_hint(std::int32_t a, bool hint) noexcept {
    std::int32_t a0;
    const std::int32_t a1 = decompose(a, &a0);
    if (!hint) return a1;
    return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

// ---------------------------------------------------------------------------------------------
// Polynomials

struct Poly {
    alignas(32) std::int32_t c[kN];
};

// Algorithm 41 (NTT). Input |a| < B; output |a| < B + 8q, in bit-reversed order.
void ntt_scalar(std::int32_t* a) noexcept {
    unsigned m = 0;
    for (int len = 128; len > 0; len >>= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const std::int64_t zeta = kZetas[++m];
            for (int j = start; j < start + len; ++j) {
                const std::int32_t t = montgomery_reduce(zeta * a[j + len]);
                a[j + len] = a[j] - t;
                a[j] = a[j] + t;
            }
        }
    }
}

// Algorithm 42 (NTT^-1), times 2^32. Input |a| < q; output |a| < q. (The sums reach 256 q < 2^31
// on the last layer.)
void invntt_scalar(std::int32_t* a) noexcept {
    unsigned m = kN;
    for (int len = 1; len < kN; len <<= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const std::int64_t zeta = -kZetas[--m];
            for (int j = start; j < start + len; ++j) {
                const std::int32_t t = a[j];
                a[j] = t + a[j + len];
                a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
            }
        }
    }
    for (int j = 0; j < kN; ++j) a[j] = montgomery_reduce(static_cast<std::int64_t>(kInvNttScale) * a[j]);
}

void pointwise_scalar(std::int32_t* out, const std::int32_t* a, const std::int32_t* b,
                      bool accumulate) noexcept {
    for (int i = 0; i < kN; ++i) {
        const std::int32_t p = montgomery_reduce(static_cast<std::int64_t>(a[i]) * b[i]);
        out[i] = accumulate ? out[i] + p : p;
    }
}

#if ORRELIN_X86_SIMD
#define ORRELIN_MLDSA_AVX2 1

// The same transforms on eight lanes at a time, bit for bit the scalar results. The last three
// forward layers (first three inverse) pair coefficients inside one vector, so two vectors are
// shuffled into a "low" and a "high" half, with the twiddles laid out to match (tables below).

// Twiddle m for the pair at lane i of vector pair p, for butterflies of span 4, 2 and 1.
constexpr unsigned block_span4(unsigned p, unsigned i) {
    return 2 * p + (i >= 4);
}
constexpr unsigned block_span2(unsigned p, unsigned i) {
    constexpr unsigned order[8] = {0, 0, 2, 2, 1, 1, 3, 3};
    return 4 * p + order[i];
}
constexpr unsigned block_span1(unsigned p, unsigned i) {
    constexpr unsigned order[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    return 8 * p + order[i];
}

struct ShuffledZetas {
    alignas(32) std::int32_t fwd4[128], fwd2[128], fwd1[128], inv4[128], inv2[128], inv1[128];
};
constexpr ShuffledZetas make_shuffled_zetas() {
    ShuffledZetas z{};
    for (unsigned p = 0; p < 16; ++p)
        for (unsigned i = 0; i < 8; ++i) {
            // Forward span L uses m = 256 / (2L) + block; inverse uses -zetas[256 / L - 1 - block].
            z.fwd4[8 * p + i] = kZetas[32 + block_span4(p, i)];
            z.fwd2[8 * p + i] = kZetas[64 + block_span2(p, i)];
            z.fwd1[8 * p + i] = kZetas[128 + block_span1(p, i)];
            z.inv4[8 * p + i] = -kZetas[63 - block_span4(p, i)];
            z.inv2[8 * p + i] = -kZetas[127 - block_span2(p, i)];
            z.inv1[8 * p + i] = -kZetas[255 - block_span1(p, i)];
        }
    return z;
}
constexpr ShuffledZetas kShuffledZetas = make_shuffled_zetas();

#define ORRELIN_TARGET_AVX2 ORRELIN_TARGET("avx2")

// Montgomery product of each lane, as montgomery_reduce(a * b).
ORRELIN_TARGET_AVX2 inline __m256i montmul8(__m256i a, __m256i b) noexcept {
    const __m256i q = _mm256_set1_epi32(kQ);
    const __m256i qinv = _mm256_set1_epi32(kQInv);
    __m256i even = _mm256_mul_epi32(a, b);
    __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    const __m256i t_even = _mm256_mul_epi32(_mm256_mul_epi32(even, qinv), q);
    const __m256i t_odd = _mm256_mul_epi32(_mm256_mul_epi32(odd, qinv), q);
    even = _mm256_srli_epi64(_mm256_sub_epi64(even, t_even), 32);
    odd = _mm256_sub_epi64(odd, t_odd);
    return _mm256_blend_epi32(even, odd, 0xAA);
}

ORRELIN_TARGET_AVX2 inline __m256i load8(const std::int32_t* p) noexcept {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
ORRELIN_TARGET_AVX2 inline void store8(std::int32_t* p, __m256i v) noexcept {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}

// Splits the vector pair (v0, v1) into the two halves of span-L butterflies, and back.
ORRELIN_TARGET_AVX2 inline void split4(__m256i v0, __m256i v1, __m256i& lo, __m256i& hi) noexcept {
    lo = _mm256_permute2x128_si256(v0, v1, 0x20);
    hi = _mm256_permute2x128_si256(v0, v1, 0x31);
}
ORRELIN_TARGET_AVX2 inline void split2(__m256i v0, __m256i v1, __m256i& lo, __m256i& hi) noexcept {
    lo = _mm256_unpacklo_epi64(v0, v1);
    hi = _mm256_unpackhi_epi64(v0, v1);
}
ORRELIN_TARGET_AVX2 inline void split1(__m256i v0, __m256i v1, __m256i& lo, __m256i& hi) noexcept {
    v0 = _mm256_shuffle_epi32(v0, _MM_SHUFFLE(3, 1, 2, 0));
    v1 = _mm256_shuffle_epi32(v1, _MM_SHUFFLE(3, 1, 2, 0));
    lo = _mm256_unpacklo_epi64(v0, v1);
    hi = _mm256_unpackhi_epi64(v0, v1);
}
ORRELIN_TARGET_AVX2 inline void join4(__m256i lo, __m256i hi, __m256i& v0, __m256i& v1) noexcept {
    split4(lo, hi, v0, v1);
}
ORRELIN_TARGET_AVX2 inline void join2(__m256i lo, __m256i hi, __m256i& v0, __m256i& v1) noexcept {
    split2(lo, hi, v0, v1);
}
ORRELIN_TARGET_AVX2 inline void join1(__m256i lo, __m256i hi, __m256i& v0, __m256i& v1) noexcept {
    v0 = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
    v1 = _mm256_shuffle_epi32(_mm256_unpackhi_epi64(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
}

ORRELIN_TARGET_AVX2 inline void ct_butterfly(__m256i& lo, __m256i& hi, __m256i zeta) noexcept {
    const __m256i t = montmul8(hi, zeta);
    hi = _mm256_sub_epi32(lo, t);
    lo = _mm256_add_epi32(lo, t);
}

ORRELIN_TARGET_AVX2 inline void gs_butterfly(__m256i& lo, __m256i& hi, __m256i zeta) noexcept {
    const __m256i t = lo;
    lo = _mm256_add_epi32(t, hi);
    hi = montmul8(_mm256_sub_epi32(t, hi), zeta);
}

ORRELIN_TARGET_AVX2 void ntt_avx2(std::int32_t* a) noexcept {
    __m256i v[32];
    for (int i = 0; i < 32; ++i) v[i] = load8(a + 8 * i);
    unsigned m = 0;
    for (int step = 16; step >= 1; step >>= 1) {  // spans 128 .. 8, in vectors
        for (int start = 0; start < 32; start += 2 * step) {
            const __m256i zeta = _mm256_set1_epi32(kZetas[++m]);
            for (int j = start; j < start + step; ++j) ct_butterfly(v[j], v[j + step], zeta);
        }
    }
    for (int p = 0; p < 16; ++p) {
        __m256i lo, hi;
        split4(v[2 * p], v[2 * p + 1], lo, hi);
        ct_butterfly(lo, hi, load8(kShuffledZetas.fwd4 + 8 * p));
        join4(lo, hi, v[2 * p], v[2 * p + 1]);
        split2(v[2 * p], v[2 * p + 1], lo, hi);
        ct_butterfly(lo, hi, load8(kShuffledZetas.fwd2 + 8 * p));
        join2(lo, hi, v[2 * p], v[2 * p + 1]);
        split1(v[2 * p], v[2 * p + 1], lo, hi);
        ct_butterfly(lo, hi, load8(kShuffledZetas.fwd1 + 8 * p));
        join1(lo, hi, v[2 * p], v[2 * p + 1]);
    }
    for (int i = 0; i < 32; ++i) store8(a + 8 * i, v[i]);
}

ORRELIN_TARGET_AVX2 void invntt_avx2(std::int32_t* a) noexcept {
    __m256i v[32];
    for (int i = 0; i < 32; ++i) v[i] = load8(a + 8 * i);
    for (int p = 0; p < 16; ++p) {
        __m256i lo, hi;
        split1(v[2 * p], v[2 * p + 1], lo, hi);
        gs_butterfly(lo, hi, load8(kShuffledZetas.inv1 + 8 * p));
        join1(lo, hi, v[2 * p], v[2 * p + 1]);
        split2(v[2 * p], v[2 * p + 1], lo, hi);
        gs_butterfly(lo, hi, load8(kShuffledZetas.inv2 + 8 * p));
        join2(lo, hi, v[2 * p], v[2 * p + 1]);
        split4(v[2 * p], v[2 * p + 1], lo, hi);
        gs_butterfly(lo, hi, load8(kShuffledZetas.inv4 + 8 * p));
        join4(lo, hi, v[2 * p], v[2 * p + 1]);
    }
    unsigned m = 32;
    for (int step = 1; step <= 16; step <<= 1) {  // spans 8 .. 128, in vectors
        for (int start = 0; start < 32; start += 2 * step) {
            const __m256i zeta = _mm256_set1_epi32(-kZetas[--m]);
            for (int j = start; j < start + step; ++j) gs_butterfly(v[j], v[j + step], zeta);
        }
    }
    const __m256i scale = _mm256_set1_epi32(kInvNttScale);
    for (int i = 0; i < 32; ++i) store8(a + 8 * i, montmul8(v[i], scale));
}

ORRELIN_TARGET_AVX2 void pointwise_avx2(std::int32_t* out, const std::int32_t* a, const std::int32_t* b,
                                        bool accumulate) noexcept {
    for (int i = 0; i < kN; i += 8) {
        __m256i p = montmul8(load8(a + i), load8(b + i));
        if (accumulate) p = _mm256_add_epi32(p, load8(out + i));
        store8(out + i, p);
    }
}
#endif

void ntt(Poly& p) noexcept {
#ifdef ORRELIN_MLDSA_AVX2
    if (cpu::has(cpu::Feature::Avx2)) return ntt_avx2(p.c);
#endif
    ntt_scalar(p.c);
}

void invntt_tomont(Poly& p) noexcept {
#ifdef ORRELIN_MLDSA_AVX2
    if (cpu::has(cpu::Feature::Avx2)) return invntt_avx2(p.c);
#endif
    invntt_scalar(p.c);
}

// out = a * b * 2^-32 in the NTT domain (out += for the accumulating form).
inline void pointwise(Poly& out, const Poly& a, const Poly& b) noexcept {
#ifdef ORRELIN_MLDSA_AVX2
    if (cpu::has(cpu::Feature::Avx2)) return pointwise_avx2(out.c, a.c, b.c, false);
#endif
    pointwise_scalar(out.c, a.c, b.c, false);
}

inline void pointwise_acc(Poly& out, const Poly& a, const Poly& b) noexcept {
#ifdef ORRELIN_MLDSA_AVX2
    if (cpu::has(cpu::Feature::Avx2)) return pointwise_avx2(out.c, a.c, b.c, true);
#endif
    pointwise_scalar(out.c, a.c, b.c, true);
}

using Matrix = std::array<std::array<Poly, kL>, kK>;

// out[i] = NTT^-1(sum_j A[i][j] * v[j]), each coefficient in (-q, q).
void matrix_vector(Poly (&out)[kK], const Matrix& a, const Poly (&v)[kL]) noexcept {
    for (int i = 0; i < kK; ++i) {
        pointwise(out[i], a[i][0], v[0]);
        for (int j = 1; j < kL; ++j) pointwise_acc(out[i], a[i][j], v[j]);
        for (int n = 0; n < kN; ++n) out[i].c[n] = reduce32(out[i].c[n]);
        invntt_tomont(out[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// Bit packing: coefficient i takes bits [i*Bits, (i+1)*Bits), least significant first.

// Each coefficient is stored as base + Scale * c in Bits bits (Scale -1 is FIPS 204's BitPack with
// b = base, Scale 1 its SimpleBitPack). Eight coefficients fill exactly Bits bytes; the fixed
// inner loops unroll into straight code, and no copy of the (often secret) values is left behind.
template <int Bits, int Scale>
void pack_bits(const Poly& p, std::int32_t base, std::uint8_t* out) noexcept {
    const std::int32_t* c = p.c;
    for (int g = 0; g < kN / 8; ++g, c += 8) {
        std::uint64_t acc = 0;
        int nbits = 0;
        for (int k = 0; k < 8; ++k) {
            acc |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(base + Scale * c[k])) << nbits;
            nbits += Bits;
            while (nbits >= 8) {
                *out++ = static_cast<std::uint8_t>(acc);
                acc >>= 8;
                nbits -= 8;
            }
        }
    }
}

template <int Bits, int Scale>
void unpack_bits(const std::uint8_t* in, std::int32_t base, Poly& p) noexcept {
    std::int32_t* c = p.c;
    for (int g = 0; g < kN / 8; ++g, in += Bits) {
        std::uint64_t acc = 0;
        int nbits = 0;
        for (int o = 0; o < Bits; ++o) {
            acc |= static_cast<std::uint64_t>(in[o]) << nbits;
            nbits += 8;
            while (nbits >= Bits) {
                *c++ = base + Scale * static_cast<std::int32_t>(acc & ((1u << Bits) - 1));
                acc >>= Bits;
                nbits -= Bits;
            }
        }
    }
}

// BitPack(w, b - 1 or b, b): stores b - w.
template <int Bits>
void pack_offset(const Poly& p, std::int32_t b, std::uint8_t* out) noexcept {
    pack_bits<Bits, -1>(p, b, out);
}

template <int Bits>
void unpack_offset(const std::uint8_t* in, std::int32_t b, Poly& p) noexcept {
    unpack_bits<Bits, -1>(in, b, p);
}

// SimpleBitPack: stores w itself.
template <int Bits>
void pack_plain(const Poly& p, std::uint8_t* out) noexcept {
    pack_bits<Bits, 1>(p, 0, out);
}

template <int Bits>
void unpack_plain(const std::uint8_t* in, Poly& p) noexcept {
    unpack_bits<Bits, 1>(in, 0, p);
}

// ---------------------------------------------------------------------------------------------
// Sampling

// Algorithm 30 (RejNTTPoly) over a block of XOF output; returns the new count. Public data.
int rej_uniform(Poly& p, int ctr, const std::uint8_t* buf, std::size_t len) noexcept {
    for (std::size_t pos = 0; ctr < kN && pos + 3 <= len; pos += 3) {
        const std::uint32_t t = buf[pos] | (static_cast<std::uint32_t>(buf[pos + 1]) << 8) |
                                (static_cast<std::uint32_t>(buf[pos + 2] & 0x7f) << 16);
        if (t < static_cast<std::uint32_t>(kQ)) p.c[ctr++] = static_cast<std::int32_t>(t);
    }
    return ctr;
}

// Algorithm 31 (RejBoundedPoly) for eta = 4 over a block of XOF output. Which half-bytes are
// rejected (>= 9) is independent of the values kept, so that pattern is declassified and the
// loop branches on it; the kept values stay secret.
int rej_eta(Poly& p, int ctr, const std::uint8_t* buf, std::size_t len) noexcept {
    std::uint8_t keep[2 * Shake256x4::rate];
    for (std::size_t pos = 0; pos < len; ++pos) {
        keep[2 * pos] = static_cast<std::uint8_t>(((buf[pos] & 15u) - 9u) >> 31);
        keep[2 * pos + 1] = static_cast<std::uint8_t>(((buf[pos] >> 4) - 9u) >> 31);
    }
    ct::declassify(keep, 2 * len);
    // Branch-free compaction: every candidate is written, and kept by moving on.
    for (std::size_t n = 0; n < 2 * len && ctr < kN; ++n) {
        p.c[ctr] = kEta - ((buf[n / 2] >> (4 * (n & 1))) & 15);
        ctr += keep[n];
    }
    secure_wipe(keep, sizeof keep);
    return ctr;
}

// Algorithm 32 (ExpandA), four matrix entries at a time. A[r][s] comes from rho || s || r.
void expand_a(const std::uint8_t* rho, Matrix& a) noexcept {
    constexpr int kEntries = kK * kL;
    constexpr std::size_t kFirstBlocks = 5;  // 840 bytes: 280 candidates, almost always enough
    for (int base = 0; base < kEntries; base += 4) {
        std::uint8_t seed[4][34];
        Poly scratch[4];
        Poly* out[4];
        for (int lane = 0; lane < 4; ++lane) {
            const int e = std::min(base + lane, kEntries - 1);
            std::memcpy(seed[lane], rho, 32);
            seed[lane][32] = static_cast<std::uint8_t>(e % kL);
            seed[lane][33] = static_cast<std::uint8_t>(e / kL);
            out[lane] = base + lane < kEntries ? &a[e / kL][e % kL] : &scratch[lane];
        }
        Shake128x4 xof;
        xof.absorb_once(seed[0], seed[1], seed[2], seed[3], 34);
        std::uint8_t buf[4][kFirstBlocks * Shake128x4::rate];
        xof.squeeze_blocks(buf[0], buf[1], buf[2], buf[3], kFirstBlocks);
        int ctr[4];
        for (int lane = 0; lane < 4; ++lane)
            ctr[lane] = rej_uniform(*out[lane], 0, buf[lane], sizeof buf[lane]);
        while (*std::min_element(ctr, ctr + 4) < kN) {
            xof.squeeze_blocks(buf[0], buf[1], buf[2], buf[3], 1);
            for (int lane = 0; lane < 4; ++lane)
                ctr[lane] = rej_uniform(*out[lane], ctr[lane], buf[lane], Shake128x4::rate);
        }
    }
}

// Algorithm 33 (ExpandS): s1[r] from rho' || r, s2[r] from rho' || (r + l), four at a time.
void expand_s(const std::uint8_t* rho_prime, Poly (&s1)[kL], Poly (&s2)[kK]) noexcept {
    constexpr int kPolys = kL + kK;
    constexpr std::size_t kFirstBlocks = 2;  // 544 half-bytes for 256 accepted at rate 9/16
    for (int base = 0; base < kPolys; base += 4) {
        std::uint8_t seed[4][66];
        Poly scratch[4];
        Poly* out[4];
        for (int lane = 0; lane < 4; ++lane) {
            const int r = std::min(base + lane, kPolys - 1);
            std::memcpy(seed[lane], rho_prime, 64);
            seed[lane][64] = static_cast<std::uint8_t>(r);
            seed[lane][65] = 0;
            out[lane] = base + lane >= kPolys ? &scratch[lane] : r < kL ? &s1[r] : &s2[r - kL];
        }
        Shake256x4 xof;
        xof.absorb_once(seed[0], seed[1], seed[2], seed[3], 66);
        std::uint8_t buf[4][kFirstBlocks * Shake256x4::rate];
        xof.squeeze_blocks(buf[0], buf[1], buf[2], buf[3], kFirstBlocks);
        int ctr[4];
        for (int lane = 0; lane < 4; ++lane) {
            ctr[lane] = rej_eta(*out[lane], 0, buf[lane], Shake256x4::rate);
            ctr[lane] = rej_eta(*out[lane], ctr[lane], buf[lane] + Shake256x4::rate, Shake256x4::rate);
        }
        while (*std::min_element(ctr, ctr + 4) < kN) {
            xof.squeeze_blocks(buf[0], buf[1], buf[2], buf[3], 1);
            for (int lane = 0; lane < 4; ++lane)
                ctr[lane] = rej_eta(*out[lane], ctr[lane], buf[lane], Shake256x4::rate);
        }
        secure_wipe(seed, sizeof seed);
        secure_wipe(buf, sizeof buf);
        secure_wipe(scratch, sizeof scratch);
    }
}

// Algorithm 34 (ExpandMask): y[r] = BitUnpack(H(rho'' || kappa + r), gamma1 - 1, gamma1).
void expand_mask(const std::uint8_t* rho_pp, std::uint16_t kappa, Poly (&y)[kL]) noexcept {
    constexpr std::size_t kBlocks = (kPolyZBytes + Shake256x4::rate - 1) / Shake256x4::rate;
    std::uint8_t seed[4][66];
    std::uint8_t buf[4][kBlocks * Shake256x4::rate];
    for (int lane = 0; lane < 4; ++lane) {
        const auto nonce = static_cast<std::uint16_t>(kappa + lane);
        std::memcpy(seed[lane], rho_pp, 64);
        seed[lane][64] = static_cast<std::uint8_t>(nonce);
        seed[lane][65] = static_cast<std::uint8_t>(nonce >> 8);
    }
    {
        Shake256x4 xof;
        xof.absorb_once(seed[0], seed[1], seed[2], seed[3], 66);
        xof.squeeze_blocks(buf[0], buf[1], buf[2], buf[3], kBlocks);
    }
    for (int lane = 0; lane < 4; ++lane) unpack_offset<20>(buf[lane], kGamma1, y[lane]);
    {
        const auto nonce = static_cast<std::uint16_t>(kappa + 4);
        seed[0][64] = static_cast<std::uint8_t>(nonce);
        seed[0][65] = static_cast<std::uint8_t>(nonce >> 8);
        Shake256 xof;
        xof.absorb(std::span<const std::uint8_t>(seed[0], 66));
        xof.squeeze(std::span<std::uint8_t>(buf[0], kPolyZBytes));
        unpack_offset<20>(buf[0], kGamma1, y[4]);
    }
    secure_wipe(seed, sizeof seed);
    secure_wipe(buf, sizeof buf);
}

// Algorithm 29 (SampleInBall) on public c-tilde (verification).
void sample_in_ball_vartime(const std::uint8_t* c_tilde, Poly& c) noexcept {
    Shake256 xof;
    xof.absorb(std::span<const std::uint8_t>(c_tilde, kCTildeBytes));
    std::uint8_t buf[Shake256::rate];
    xof.squeeze(buf);
    std::uint64_t signs = 0;
    for (int i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(buf[i]) << (8 * i);
    std::size_t pos = 8;
    std::memset(c.c, 0, sizeof c.c);
    for (int i = kN - kTau; i < kN; ++i) {
        int j;
        do {
            if (pos == sizeof buf) {
                xof.squeeze(buf);
                pos = 0;
            }
            j = buf[pos++];
        } while (j > i);
        c.c[i] = c.c[j];
        c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
        signs >>= 1;
    }
}

// One step of SampleInBall without indexing by the secret j <= i: c[i] = c[j]; c[j] = sign, where
// c[i] == 0 on entry. Every position up to i is read and rewritten under a mask.
void ball_step_portable(std::int8_t* c, std::int32_t i, std::int32_t j, std::int8_t sign) noexcept {
    std::int32_t old = 0;
    for (std::int32_t k = 0; k <= i; ++k) {
        const std::int32_t hit = -static_cast<std::int32_t>(static_cast<std::uint32_t>((k ^ j) - 1) >> 31);
        old |= c[k] & hit;
        c[k] = static_cast<std::int8_t>((c[k] & ~hit) | (sign & hit));
    }
    const std::int32_t same = -static_cast<std::int32_t>(static_cast<std::uint32_t>((i ^ j) - 1) >> 31);
    c[i] = static_cast<std::int8_t>((old & ~same) | (sign & same));
}

#ifdef ORRELIN_MLDSA_AVX2
ORRELIN_TARGET_AVX2 void ball_step_avx2(std::int8_t* c, std::int32_t i, std::int32_t j,
                                        std::int8_t sign) noexcept {
    const __m256i jv = _mm256_set1_epi8(static_cast<char>(j));
    const __m256i sv = _mm256_set1_epi8(sign);
    const __m256i step = _mm256_set1_epi8(32);
    __m256i idx = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                   21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    __m256i old = _mm256_setzero_si256();
    for (std::int32_t k = 0; k <= i; k += 32) {  // lanes past i never match, as j <= i
        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(c + k));
        const __m256i hit = _mm256_cmpeq_epi8(idx, jv);
        old = _mm256_or_si256(old, _mm256_and_si256(v, hit));
        _mm256_store_si256(reinterpret_cast<__m256i*>(c + k), _mm256_blendv_epi8(v, sv, hit));
        idx = _mm256_add_epi8(idx, step);
    }
    __m128i x = _mm_or_si128(_mm256_castsi256_si128(old), _mm256_extracti128_si256(old, 1));
    x = _mm_or_si128(x, _mm_srli_si128(x, 8));
    x = _mm_or_si128(x, _mm_srli_si128(x, 4));
    x = _mm_or_si128(x, _mm_srli_si128(x, 2));
    x = _mm_or_si128(x, _mm_srli_si128(x, 1));
    const std::int32_t prev = static_cast<std::int8_t>(_mm_cvtsi128_si32(x));
    const std::int32_t same = -static_cast<std::int32_t>(static_cast<std::uint32_t>((i ^ j) - 1) >> 31);
    c[i] = static_cast<std::int8_t>((prev & ~same) | (sign & same));
}
#endif

inline void ball_step(std::int8_t* c, std::int32_t i, std::int32_t j, std::int8_t sign) noexcept {
#ifdef ORRELIN_MLDSA_AVX2
    if (cpu::has(cpu::Feature::Avx2)) return ball_step_avx2(c, i, j, sign);
#endif
    ball_step_portable(c, i, j, sign);
}

// Algorithm 29 (SampleInBall) while signing. A candidate c-tilde comes from the secret mask y and
// is never published when the attempt is rejected, so it is treated as secret: the position j
// touched at each step is reached by a masked sweep, not by indexing. Whether a byte is rejected
// (j > i) says nothing about the accepted j (uniform on [0, i] either way), so that single bit is
// declassified to drive the sampling loop.
void sample_in_ball(const std::uint8_t* c_tilde, Poly& c) noexcept {
    Shake256 xof;
    xof.absorb(std::span<const std::uint8_t>(c_tilde, kCTildeBytes));
    std::uint8_t buf[Shake256::rate];
    xof.squeeze(buf);
    std::uint64_t signs = 0;
    for (int i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(buf[i]) << (8 * i);
    std::size_t pos = 8;
    alignas(32) std::int8_t cb[kN] = {};
    for (int i = kN - kTau; i < kN; ++i) {
        std::int32_t j;
        for (;;) {
            if (pos == sizeof buf) {
                xof.squeeze(buf);
                pos = 0;
            }
            j = buf[pos++];
            std::uint32_t rejected = static_cast<std::uint32_t>(i - j) >> 31;
            ct::declassify(&rejected, sizeof rejected);
            if (!rejected) break;
        }
        const auto sign = static_cast<std::int8_t>(1 - 2 * static_cast<std::int32_t>(signs & 1));
        signs >>= 1;
        ball_step(cb, i, j, sign);
    }
    for (int n = 0; n < kN; ++n) c.c[n] = cb[n];
    secure_wipe(cb, sizeof cb);
    secure_wipe(buf, sizeof buf);
    secure_wipe(&signs, sizeof signs);
}

// ---------------------------------------------------------------------------------------------
// Hashing

struct EvpMdDeleter {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// OpenSSL's SHAKE256 is faster than ours over long inputs; fetched once.
const EVP_MD* openssl_shake256() noexcept {
    static const std::unique_ptr<EVP_MD, EvpMdDeleter> md(EVP_MD_fetch(nullptr, "SHAKE256", nullptr));
    return md.get();
}

constexpr std::size_t kOpensslMessageThreshold = 4096;

}  // namespace

MuHasher::MuHasher(std::span<const std::uint8_t, kTrBytes> tr,
                   std::span<const std::uint8_t> context) noexcept {
    if (const EVP_MD* md = openssl_shake256()) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1) {
            evp_ = ctx;
        } else {
            EVP_MD_CTX_free(ctx);
        }
    }
    const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
    update(tr);
    update(prefix);
    update(context);
}

MuHasher::~MuHasher() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(evp_));
}

void MuHasher::update(std::span<const std::uint8_t> piece) noexcept {
    if (evp_ == nullptr) return ours_.absorb(piece);
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(evp_), piece.data(), piece.size()) != 1) failed_ = true;
}

bool MuHasher::finish(std::span<std::uint8_t, kMuBytes> mu) noexcept {
    if (evp_ == nullptr) {
        ours_.squeeze(mu);
        return true;
    }
    return EVP_DigestFinalXOF(static_cast<EVP_MD_CTX*>(evp_), mu.data(), mu.size()) == 1 && !failed_;
}

void public_key_hash(std::span<const std::uint8_t, kPublicKeyBytes> pk,
                     std::span<std::uint8_t, kTrBytes> tr) noexcept {
    shake256(tr, pk);
}

namespace {

// H(tr || 0 || len(ctx) || ctx || M, 64) without building M'.
void hash_mu(const std::uint8_t* tr, std::span<const std::uint8_t> message,
             std::span<const std::uint8_t> context, std::uint8_t* mu) noexcept {
    const std::span<const std::uint8_t, kTrBytes> tr_span(tr, kTrBytes);
    if (message.size() >= kOpensslMessageThreshold) {
        MuHasher h(tr_span, context);
        h.update(message);
        if (h.finish(std::span<std::uint8_t, kMuBytes>(mu, kMuBytes))) return;
    }
    const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
    Shake256 h;
    h.absorb(tr_span);
    h.absorb(prefix);
    h.absorb(context);
    h.absorb(message);
    h.squeeze(std::span<std::uint8_t>(mu, kMuBytes));
}

// c-tilde = H(mu || w1Encode(w1), lambda / 4).
void hash_commitment(const std::uint8_t* mu, const Poly (&w1)[kK], std::uint8_t* c_tilde) noexcept {
    std::uint8_t packed[kW1Bytes];
    for (int i = 0; i < kK; ++i) pack_plain<4>(w1[i], packed + i * kPolyW1Bytes);
    Shake256 h;
    h.absorb(std::span<const std::uint8_t>(mu, kMuBytes));
    h.absorb(packed);
    h.squeeze(std::span<std::uint8_t>(c_tilde, kCTildeBytes));
    secure_wipe(packed, sizeof packed);
}

// ---------------------------------------------------------------------------------------------
// Hint encoding (Algorithms 20, 21)

void hint_pack(const Poly (&h)[kK], std::uint8_t* out) noexcept {
    std::memset(out, 0, kOmega + kK);
    int index = 0;
    for (int i = 0; i < kK; ++i) {
        for (int j = 0; j < kN; ++j)
            if (h[i].c[j] != 0) out[index++] = static_cast<std::uint8_t>(j);
        out[kOmega + i] = static_cast<std::uint8_t>(index);
    }
}

bool hint_unpack(const std::uint8_t* in, bool (&h)[kK][kN]) noexcept {
    std::memset(h, 0, sizeof h);
    int index = 0;
    for (int i = 0; i < kK; ++i) {
        const int end = in[kOmega + i];
        if (end < index || end > kOmega) return false;
        const int first = index;
        while (index < end) {
            if (index > first && in[index - 1] >= in[index]) return false;
            h[i][in[index]] = true;
            ++index;
        }
    }
    for (int i = index; i < kOmega; ++i)
        if (in[i] != 0) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void keygen_internal(std::span<const std::uint8_t, kSeedBytes> xi,
                     std::span<std::uint8_t, kPublicKeyBytes> pk,
                     std::span<std::uint8_t, kSecretKeyBytes> sk) noexcept {
    struct Secrets {
        std::uint8_t expanded[128];  // rho || rho' || K
        Poly s1[kL], s2[kK], s1_hat[kL], t[kK], t0[kK];
    } s;
    const ScopeExit wipe([&] { secure_wipe(&s, sizeof s); });

    std::uint8_t input[kSeedBytes + 2];
    std::memcpy(input, xi.data(), kSeedBytes);
    input[kSeedBytes] = kK;
    input[kSeedBytes + 1] = kL;
    shake256(s.expanded, input);
    secure_wipe(input, sizeof input);
    const std::uint8_t* rho = s.expanded;
    const std::uint8_t* rho_prime = s.expanded + 32;
    const std::uint8_t* key = s.expanded + 96;
    ct::declassify(s.expanded, 32);  // rho is published in the public key

    Matrix a;
    expand_a(rho, a);
    expand_s(rho_prime, s.s1, s.s2);
    for (int j = 0; j < kL; ++j) {
        s.s1_hat[j] = s.s1[j];
        ntt(s.s1_hat[j]);
    }
    matrix_vector(s.t, a, s.s1_hat);

    // Power2Round: t = t1 * 2^d + t0 with t0 in (-2^12, 2^12].
    Poly t1[kK];
    for (int i = 0; i < kK; ++i) {
        for (int n = 0; n < kN; ++n) {
            const std::int32_t t = normalize(caddq(s.t[i].c[n]) + s.s2[i].c[n]);
            const std::int32_t hi = (t + (1 << (kD - 1)) - 1) >> kD;
            t1[i].c[n] = hi;
            s.t0[i].c[n] = t - (hi << kD);
        }
    }
    ct::declassify(t1, sizeof t1);  // published

    std::memcpy(pk.data(), rho, 32);
    for (int i = 0; i < kK; ++i) pack_plain<10>(t1[i], pk.data() + 32 + i * kPolyT1Bytes);

    std::uint8_t* out = sk.data();
    std::memcpy(out, rho, 32);
    std::memcpy(out + kSkKeyOffset, key, 32);
    shake256(std::span<std::uint8_t>(out + kSkTrOffset, kTrBytes), pk);
    for (int i = 0; i < kL; ++i) pack_offset<4>(s.s1[i], kEta, out + kSkS1Offset + i * kPolyEtaBytes);
    for (int i = 0; i < kK; ++i) pack_offset<4>(s.s2[i], kEta, out + kSkS2Offset + i * kPolyEtaBytes);
    for (int i = 0; i < kK; ++i)
        pack_offset<kD>(s.t0[i], 1 << (kD - 1), out + kSkT0Offset + i * kPolyT0Bytes);
}

bool message_representative(std::span<const std::uint8_t, kTrBytes> tr, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> context,
                            std::span<std::uint8_t, kMuBytes> mu) noexcept {
    if (context.size() > kMaxContextBytes) return false;
    hash_mu(tr.data(), message, context, mu.data());
    return true;
}

bool sign(std::span<const std::uint8_t, kSecretKeyBytes> sk, std::span<const std::uint8_t> message,
          std::span<const std::uint8_t> context, std::span<const std::uint8_t, kRandomBytes> rnd,
          std::span<std::uint8_t, kSignatureBytes> signature) noexcept {
    if (context.size() > kMaxContextBytes) return false;
    // tr = H(pk) is public.
    std::uint8_t tr[kTrBytes];
    std::memcpy(tr, sk.data() + kSkTrOffset, kTrBytes);
    ct::declassify(tr, sizeof tr);
    std::uint8_t mu[kMuBytes];
    hash_mu(tr, message, context, mu);
    return sign_internal(sk, mu, rnd, signature);
}

bool sign_internal(std::span<const std::uint8_t, kSecretKeyBytes> sk,
                   std::span<const std::uint8_t, kMuBytes> mu,
                   std::span<const std::uint8_t, kRandomBytes> rnd,
                   std::span<std::uint8_t, kSignatureBytes> signature) noexcept {
    struct Secrets {
        std::uint8_t seed[32 + kRandomBytes + kMuBytes];  // K || rnd || mu
        std::uint8_t rho_pp[64];
        Poly s1_hat[kL], s2_hat[kK], t0_hat[kK];
        Poly y[kL], y_hat[kL], w[kK], w1[kK], h[kK];
        Poly c, c_hat, tmp, z[kL];
        std::uint8_t c_tilde[kCTildeBytes];
    } s;
    const ScopeExit wipe([&] { secure_wipe(&s, sizeof s); });

    const std::uint8_t* in = sk.data();
    std::uint8_t rho[32];
    std::memcpy(rho, in, 32);
    ct::declassify(rho, sizeof rho);  // public: the first field of the public key

    // skDecode, refusing s1/s2 coefficients outside [-eta, eta] (encoded half-bytes above 8).
    std::uint32_t malformed = 0;
    for (int i = 0; i < kL + kK; ++i) {
        Poly& p = i < kL ? s.s1_hat[i] : s.s2_hat[i - kL];
        unpack_offset<4>(in + kSkS1Offset + i * kPolyEtaBytes, kEta, p);
        for (int n = 0; n < kN; ++n) malformed |= static_cast<std::uint32_t>(p.c[n] + kEta) >> 31;
    }
    ct::declassify(&malformed, sizeof malformed);
    if (malformed) return false;
    for (int i = 0; i < kK; ++i)
        unpack_offset<kD>(in + kSkT0Offset + i * kPolyT0Bytes, 1 << (kD - 1), s.t0_hat[i]);
    for (auto& p : s.s1_hat) ntt(p);
    for (auto& p : s.s2_hat) ntt(p);
    for (auto& p : s.t0_hat) ntt(p);

    Matrix a;
    expand_a(rho, a);

    std::memcpy(s.seed, in + kSkKeyOffset, 32);
    std::memcpy(s.seed + 32, rnd.data(), kRandomBytes);
    std::memcpy(s.seed + 32 + kRandomBytes, mu.data(), kMuBytes);
    shake256(s.rho_pp, s.seed);

    for (std::uint16_t kappa = 0;; kappa = static_cast<std::uint16_t>(kappa + kL)) {
        expand_mask(s.rho_pp, kappa, s.y);
        for (int j = 0; j < kL; ++j) {
            s.y_hat[j] = s.y[j];
            ntt(s.y_hat[j]);
        }
        matrix_vector(s.w, a, s.y_hat);
        for (int i = 0; i < kK; ++i)
            for (int n = 0; n < kN; ++n) {
                s.w[i].c[n] = caddq(s.w[i].c[n]);
                s.w1[i].c[n] = high_bits(s.w[i].c[n]);
            }
        hash_commitment(mu.data(), s.w1, s.c_tilde);
        sample_in_ball(s.c_tilde, s.c);
        s.c_hat = s.c;
        ntt(s.c_hat);

        // z = y + c s1, refused when ||z|| >= gamma1 - beta.
        std::uint32_t reject = 0;
        for (int j = 0; j < kL; ++j) {
            pointwise(s.tmp, s.c_hat, s.s1_hat[j]);
            invntt_tomont(s.tmp);
            for (int n = 0; n < kN; ++n) {
                s.z[j].c[n] = s.y[j].c[n] + center(caddq(s.tmp.c[n]));
                reject |= static_cast<std::uint32_t>(kGamma1 - kBeta - 1 - abs32(s.z[j].c[n])) >> 31;
            }
        }
        ct::declassify(&reject, sizeof reject);
        if (reject) continue;

        // r0 = LowBits(w - c s2), refused when ||r0|| >= gamma2 - beta. w - c s2 is kept in w.
        for (int i = 0; i < kK; ++i) {
            pointwise(s.tmp, s.c_hat, s.s2_hat[i]);
            invntt_tomont(s.tmp);
            for (int n = 0; n < kN; ++n) {
                const std::int32_t v = normalize(s.w[i].c[n] - center(caddq(s.tmp.c[n])));
                std::int32_t r0;
                s.w1[i].c[n] = decompose(v, &r0);
                s.w[i].c[n] = v;
                reject |= static_cast<std::uint32_t>(kGamma2 - kBeta - 1 - abs32(r0)) >> 31;
            }
        }
        ct::declassify(&reject, sizeof reject);
        if (reject) continue;

        // h = MakeHint(-c t0, w - c s2 + c t0): HighBits(w - c s2 + c t0) != HighBits(w - c s2).
        // Refused when ||c t0|| >= gamma2 or more than omega hints.
        std::uint32_t hints = 0;
        for (int i = 0; i < kK; ++i) {
            pointwise(s.tmp, s.c_hat, s.t0_hat[i]);
            invntt_tomont(s.tmp);
            for (int n = 0; n < kN; ++n) {
                const std::int32_t ct0 = center(caddq(s.tmp.c[n]));
                reject |= static_cast<std::uint32_t>(kGamma2 - 1 - abs32(ct0)) >> 31;
                const std::int32_t hi = high_bits(normalize(s.w[i].c[n] + ct0));
                const std::int32_t hint =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(-(hi ^ s.w1[i].c[n])) >> 31);
                s.h[i].c[n] = hint;
                hints += static_cast<std::uint32_t>(hint);
            }
        }
        reject |= static_cast<std::uint32_t>(kOmega - static_cast<std::int32_t>(hints)) >> 31;
        ct::declassify(&reject, sizeof reject);
        if (reject) continue;

        // Accepted: c-tilde, z and h are the signature.
        ct::declassify(s.c_tilde, sizeof s.c_tilde);
        ct::declassify(s.z, sizeof s.z);
        ct::declassify(s.h, sizeof s.h);
        std::uint8_t* out = signature.data();
        std::memcpy(out, s.c_tilde, kCTildeBytes);
        for (int j = 0; j < kL; ++j) pack_offset<20>(s.z[j], kGamma1, out + kSigZOffset + j * kPolyZBytes);
        hint_pack(s.h, out + kSigHintOffset);
        return true;
    }
}

bool verify(std::span<const std::uint8_t, kPublicKeyBytes> pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> context, std::span<const std::uint8_t> signature) noexcept {
    if (context.size() > kMaxContextBytes || signature.size() != kSignatureBytes) return false;
    std::uint8_t tr[kTrBytes];
    shake256(tr, pk);
    std::uint8_t mu[kMuBytes];
    hash_mu(tr, message, context, mu);
    return verify_internal(pk, mu, signature);
}

bool verify_internal(std::span<const std::uint8_t, kPublicKeyBytes> pk,
                     std::span<const std::uint8_t, kMuBytes> mu,
                     std::span<const std::uint8_t> signature) noexcept {
    if (signature.size() != kSignatureBytes) return false;
    const std::uint8_t* sig = signature.data();

    Poly z[kL];
    for (int j = 0; j < kL; ++j) {
        unpack_offset<20>(sig + kSigZOffset + j * kPolyZBytes, kGamma1, z[j]);
        for (int n = 0; n < kN; ++n)
            if (abs32(z[j].c[n]) >= kGamma1 - kBeta) return false;
    }
    bool h[kK][kN];
    if (!hint_unpack(sig + kSigHintOffset, h)) return false;

    Matrix a;
    expand_a(pk.data(), a);
    for (auto& p : z) ntt(p);

    Poly c;
    sample_in_ball_vartime(sig, c);
    ntt(c);

    // w' = NTT^-1(A z - c t1 2^d), then UseHint.
    Poly w1[kK];
    for (int i = 0; i < kK; ++i) {
        Poly t1;
        unpack_plain<10>(pk.data() + 32 + i * kPolyT1Bytes, t1);
        for (int n = 0; n < kN; ++n) t1.c[n] <<= kD;
        ntt(t1);
        Poly acc;
        pointwise(acc, a[i][0], z[0]);
        for (int j = 1; j < kL; ++j) pointwise_acc(acc, a[i][j], z[j]);
        for (int n = 0; n < kN; ++n) {
            acc.c[n] -= montgomery_reduce(static_cast<std::int64_t>(c.c[n]) * t1.c[n]);
            acc.c[n] = reduce32(acc.c[n]);
        }
        invntt_tomont(acc);
        for (int n = 0; n < kN; ++n) w1[i].c[n] = use_hint(caddq(acc.c[n]), h[i][n]);
    }
    std::uint8_t c_tilde[kCTildeBytes];
    hash_commitment(mu.data(), w1, c_tilde);
    return std::memcmp(c_tilde, sig, kCTildeBytes) == 0;
}

}  // namespace orrelin::pqc::mldsa65
