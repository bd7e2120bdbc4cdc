/*
 * Runs the Keccak-f[1600] permutation and builds from it an incremental sponge, a four-way SHAKE
 * and one-call hash functions. Sponge XORs input into its 25 lanes and permutes whenever a block
 * of Rate bytes is full. The first squeeze adds the padding, and later ones read on through the
 * output stream. ShakeX4 does the same for four equally long messages whose lanes are interleaved
 * in one array, with a single absorb before any squeezing. The permutation has portable, AVX-512
 * and four-way AVX2 forms, chosen at run time by CPU feature, and they must agree bit for bit.
 */
#include "core/pqc/keccak.hpp"

#include <bit>
#include <cstring>

#include "core/base/cpu.hpp"
#include "core/base/types.hpp"

#if ORRELIN_X86_SIMD
#include <immintrin.h>
#endif

namespace orrelin::pqc {
namespace {

// One constant per round, XORed into lane 0 by the portable, AVX-512 and AVX2 rounds alike.
// Without them all 24 rounds would be identical.
constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotates left by n in 0..63. The mask turns the right shift into 0 when n is 0, since shifting a
// 64-bit value by 64 is undefined.
inline std::uint64_t rol(std::uint64_t x, unsigned n) noexcept {
    return (x << n) | (x >> ((64 - n) & 63));
}

// Reads eight bytes as a little-endian lane, so byte i lands in bits 8i to 8i+7 on either byte
// order. The memcpy lets p have any alignment.
inline std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void store64(std::uint8_t* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Lane (x, y) sits at index x + 5y. Rho and pi rotate it and move it to column y, row 2x + 3y mod
// 5: a[1] is (1, 0), so it goes to (0, 2), which is b[10], rotated by 1. The separate array b is
// needed because writing the moved lanes straight into a would overwrite lanes not yet read. The
// same index and rotation table is repeated in permute_lanes and keccak_f1600_x4_avx2, so a change
// here must be made there too.
void keccak_f1600_portable(std::uint64_t s[25]) noexcept {
    // In place: the state stays in the caller's object, which wipes it.
    std::uint64_t* const a = s;
    for (int round = 0; round < 24; ++round) {
        // theta
        std::uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
        std::uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
        std::uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
        std::uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
        std::uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
        std::uint64_t d0 = c4 ^ rol(c1, 1), d1 = c0 ^ rol(c2, 1), d2 = c1 ^ rol(c3, 1), d3 = c2 ^ rol(c4, 1),
                      d4 = c3 ^ rol(c0, 1);
        // theta applied, then rho and pi into b
        std::uint64_t b[25];
        b[0] = a[0] ^ d0;
        b[10] = rol(a[1] ^ d1, 1);
        b[20] = rol(a[2] ^ d2, 62);
        b[5] = rol(a[3] ^ d3, 28);
        b[15] = rol(a[4] ^ d4, 27);
        b[16] = rol(a[5] ^ d0, 36);
        b[1] = rol(a[6] ^ d1, 44);
        b[11] = rol(a[7] ^ d2, 6);
        b[21] = rol(a[8] ^ d3, 55);
        b[6] = rol(a[9] ^ d4, 20);
        b[7] = rol(a[10] ^ d0, 3);
        b[17] = rol(a[11] ^ d1, 10);
        b[2] = rol(a[12] ^ d2, 43);
        b[12] = rol(a[13] ^ d3, 25);
        b[22] = rol(a[14] ^ d4, 39);
        b[23] = rol(a[15] ^ d0, 41);
        b[8] = rol(a[16] ^ d1, 45);
        b[18] = rol(a[17] ^ d2, 15);
        b[3] = rol(a[18] ^ d3, 21);
        b[13] = rol(a[19] ^ d4, 8);
        b[14] = rol(a[20] ^ d0, 18);
        b[24] = rol(a[21] ^ d1, 2);
        b[9] = rol(a[22] ^ d2, 61);
        b[19] = rol(a[23] ^ d3, 56);
        b[4] = rol(a[24] ^ d4, 14);
        // chi
        for (int y = 0; y < 25; y += 5) {
            // Chi works on one row of five at a time, each lane taking in the two that follow it,
            // wrapping round at the end of the row.
            std::uint64_t t0 = b[y], t1 = b[y + 1], t2 = b[y + 2], t3 = b[y + 3], t4 = b[y + 4];
            a[y] = t0 ^ (~t1 & t2);
            a[y + 1] = t1 ^ (~t2 & t3);
            a[y + 2] = t2 ^ (~t3 & t4);
            a[y + 3] = t3 ^ (~t4 & t0);
            a[y + 4] = t4 ^ (~t0 & t1);
        }
        // iota
        a[0] ^= kRoundConstants[round];
    }
}

#if ORRELIN_X86_SIMD
#define ORRELIN_KECCAK_AVX512 1
// The helpers are forced inline into functions built for the same target, so lanes can stay in
// registers across them instead of passing through memory.
#define ORRELIN_AVX512 ORRELIN_TARGET("avx512f,avx512vl") __attribute__((always_inline)) inline

// One Keccak lane in the low half of each of 25 xmm registers. AVX-512 brings three-input logic
// (theta's parities, chi in one instruction), rotations by an immediate, and 32 registers, enough to
// keep the state out of memory.
using Lane = __m128i;

// The count is a template parameter because the instruction takes it as an immediate, which must
// be a compile-time constant.
template <int N>
ORRELIN_AVX512 Lane rol(Lane x) noexcept {
    return _mm_rol_epi64(x, N);
}
ORRELIN_AVX512 Lane xor2(Lane a, Lane b) noexcept {
    return _mm_xor_si128(a, b);
}
ORRELIN_AVX512 Lane xor5(Lane a, Lane b, Lane c, Lane d, Lane e) noexcept {
    // 0x96 is the truth table of a three-way XOR, so two instructions add up five lanes.
    return _mm_ternarylogic_epi64(_mm_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96);
}
// a ^ (~b & c)
ORRELIN_AVX512 Lane chi(Lane a, Lane b, Lane c) noexcept {
    // The table index is a, b, c read as a three-bit number. The expression is 1 at indices 1, 4,
    // 6 and 7, giving 2 + 16 + 64 + 128 = 0xd2. Swapping operands would need another table.
    return _mm_ternarylogic_epi64(a, b, c, 0xd2);
}

// Same rounds as the portable form, on lanes held in registers. Callers bracket it with load_lanes
// and store_lanes; nothing reaches the caller's state until the store.
ORRELIN_AVX512 void permute_lanes(Lane a[25]) noexcept {
    for (int round = 0; round < 24; ++round) {
        const Lane c0 = xor5(a[0], a[5], a[10], a[15], a[20]), c1 = xor5(a[1], a[6], a[11], a[16], a[21]),
                   c2 = xor5(a[2], a[7], a[12], a[17], a[22]), c3 = xor5(a[3], a[8], a[13], a[18], a[23]),
                   c4 = xor5(a[4], a[9], a[14], a[19], a[24]);
        const Lane d0 = xor2(c4, rol<1>(c1)), d1 = xor2(c0, rol<1>(c2)), d2 = xor2(c1, rol<1>(c3)),
                   d3 = xor2(c2, rol<1>(c4)), d4 = xor2(c3, rol<1>(c0));
        Lane b[25];
        b[0] = xor2(a[0], d0);
        b[10] = rol<1>(xor2(a[1], d1));
        b[20] = rol<62>(xor2(a[2], d2));
        b[5] = rol<28>(xor2(a[3], d3));
        b[15] = rol<27>(xor2(a[4], d4));
        b[16] = rol<36>(xor2(a[5], d0));
        b[1] = rol<44>(xor2(a[6], d1));
        b[11] = rol<6>(xor2(a[7], d2));
        b[21] = rol<55>(xor2(a[8], d3));
        b[6] = rol<20>(xor2(a[9], d4));
        b[7] = rol<3>(xor2(a[10], d0));
        b[17] = rol<10>(xor2(a[11], d1));
        b[2] = rol<43>(xor2(a[12], d2));
        b[12] = rol<25>(xor2(a[13], d3));
        b[22] = rol<39>(xor2(a[14], d4));
        b[23] = rol<41>(xor2(a[15], d0));
        b[8] = rol<45>(xor2(a[16], d1));
        b[18] = rol<15>(xor2(a[17], d2));
        b[3] = rol<21>(xor2(a[18], d3));
        b[13] = rol<8>(xor2(a[19], d4));
        b[14] = rol<18>(xor2(a[20], d0));
        b[24] = rol<2>(xor2(a[21], d1));
        b[9] = rol<61>(xor2(a[22], d2));
        b[19] = rol<56>(xor2(a[23], d3));
        b[4] = rol<14>(xor2(a[24], d4));
        for (int y = 0; y < 25; y += 5) {
            a[y] = chi(b[y], b[y + 1], b[y + 2]);
            a[y + 1] = chi(b[y + 1], b[y + 2], b[y + 3]);
            a[y + 2] = chi(b[y + 2], b[y + 3], b[y + 4]);
            a[y + 3] = chi(b[y + 3], b[y + 4], b[y]);
            a[y + 4] = chi(b[y + 4], b[y], b[y + 1]);
        }
        a[0] = xor2(a[0], _mm_cvtsi64_si128(static_cast<long long>(kRoundConstants[round])));
    }
}

ORRELIN_AVX512 void load_lanes(const std::uint64_t s[25], Lane a[25]) noexcept {
    // Loads eight bytes and zeroes the upper half of the register. Neither this nor the matching
    // store needs s to be 16-byte aligned.
    for (int i = 0; i < 25; ++i) a[i] = _mm_loadl_epi64(reinterpret_cast<const Lane*>(s + i));
}

ORRELIN_AVX512 void store_lanes(std::uint64_t s[25], const Lane a[25]) noexcept {
    for (int i = 0; i < 25; ++i) _mm_storel_epi64(reinterpret_cast<Lane*>(s + i), a[i]);
}

// Compiled for AVX-512 on its own, and only called when the CPU reports it. The state lives on in
// the caller's object, which wipes it.
ORRELIN_TARGET("avx512f,avx512vl") void keccak_f1600_avx512(std::uint64_t s[25]) noexcept {
    Lane a[25];
    load_lanes(s, a);
    permute_lanes(a);
    store_lanes(s, a);
}

// Absorbs `nblocks` whole blocks of `Rate` bytes, keeping the state in registers from the first
// block to the last.
template <std::size_t Rate>
ORRELIN_TARGET("avx512f,avx512vl")
void absorb_blocks_avx512(std::uint64_t s[25], const std::uint8_t* in, std::size_t nblocks) noexcept {
    Lane a[25];
    load_lanes(s, a);
    for (; nblocks > 0; --nblocks, in += Rate) {
        // XORs one block into the first Rate / 8 lanes, 21 of them for a rate of 168, and leaves
        // the rest untouched. No byte swap is needed, as x86 is little-endian.
        for (std::size_t i = 0; i < Rate / 8; ++i)
            a[i] = xor2(a[i], _mm_loadl_epi64(reinterpret_cast<const Lane*>(in + 8 * i)));
        permute_lanes(a);
    }
    store_lanes(s, a);
}
#endif

}  // namespace

void keccak_f1600(std::uint64_t s[25]) noexcept {
#ifdef ORRELIN_KECCAK_AVX512
    if (cpu::has(cpu::Feature::Avx512)) return keccak_f1600_avx512(s);
#endif
    keccak_f1600_portable(s);
}

// Returns the sponge to its empty absorbing state, so the same object can hash another message
// after squeezing.
template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::reset() noexcept {
    std::memset(state_, 0, sizeof state_);
    pos_ = 0;
    squeezing_ = false;
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::wipe() noexcept {
    // A plain memset on an object about to be destroyed may be dropped by the compiler as a dead
    // store, hence the dedicated wipe.
    secure_wipe(state_, sizeof state_);
    pos_ = 0;
    squeezing_ = false;
}

// Works in three stages: fill up a partial block, take whole blocks, then keep the tail. With a
// rate of 136, pos_ at 130 and 300 bytes of input, 6 bytes complete the block, two whole blocks
// take 272, and 22 remain, leaving pos_ at 22. On return pos_ is below Rate, which finalize relies
// on. Empty input changes nothing.
template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::absorb(std::span<const std::uint8_t> in) noexcept {
    const std::uint8_t* p = in.data();
    std::size_t n = in.size();
    // Finish a partly filled block byte by byte.
    while (n > 0 && pos_ != 0) {
        // Byte pos_ of the block belongs to lane pos_ / 8 at bit 8 * (pos_ % 8): byte 13 goes into
        // lane 1, shifted by 40.
        state_[pos_ / 8] ^= std::uint64_t{*p} << (8 * (pos_ % 8));
        ++p, --n;
        if (++pos_ == Rate) {
            keccak_f1600(state_);
            pos_ = 0;
        }
    }
#ifdef ORRELIN_KECCAK_AVX512
    // Reaching this point with n above zero means pos_ is 0, so whole blocks can be XORed from
    // lane 0. Handing over the entire run loads and stores the state once instead of once per
    // block.
    if (n >= Rate && cpu::has(cpu::Feature::Avx512)) {
        absorb_blocks_avx512<Rate>(state_, p, n / Rate);
        // The pointer must move before n is reduced, since the distance is computed from the old
        // n. Afterwards n is below Rate and the loop that follows has nothing to do.
        p += n / Rate * Rate, n %= Rate;
    }
#endif
    while (n >= Rate) {
        for (std::size_t i = 0; i < Rate / 8; ++i) state_[i] ^= load64(p + 8 * i);
        keccak_f1600(state_);
        p += Rate, n -= Rate;
    }
    for (; n > 0; ++p, --n, ++pos_) state_[pos_ / 8] ^= std::uint64_t{*p} << (8 * (pos_ % 8));
}

// Pads the last block and permutes, so the first output block is ready. The domain byte goes right
// after the message and 0x80 into the last byte of the block. Both are XORed because they share a
// byte when pos_ is Rate - 1: 0x06 and 0x80 then give 0x86. From here on pos_ counts output bytes
// already used.
template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::finalize() noexcept {
    state_[pos_ / 8] ^= std::uint64_t{Domain} << (8 * (pos_ % 8));
    state_[(Rate - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((Rate - 1) % 8));
    keccak_f1600(state_);
    pos_ = 0;
    squeezing_ = true;
}

// Output is one continuous stream, however the calls divide it. Asking SHAKE128 for 200 bytes
// copies a whole block of 168, permutes, then takes 32 more and leaves pos_ at 32 for the next
// call. An empty request still finalizes, which ends absorbing.
template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::squeeze(std::span<std::uint8_t> out) noexcept {
    if (!squeezing_) finalize();
    std::uint8_t* p = out.data();
    std::size_t n = out.size();
    while (n > 0) {
        // The permutation is put off until another byte is wanted, so ending exactly on a block
        // boundary costs no extra one.
        if (pos_ == Rate) {
            keccak_f1600(state_);
            pos_ = 0;
        }
        // Copies whole lanes when a full block is both unread and wanted. Setting pos_ to Rate
        // marks the block as used up.
        if (pos_ == 0 && n >= Rate) {
            for (std::size_t i = 0; i < Rate / 8; ++i) store64(p + 8 * i, state_[i]);
            p += Rate, n -= Rate;
            pos_ = Rate;
            continue;
        }
        *p++ = static_cast<std::uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
        ++pos_, --n;
    }
}

namespace {

// Portable form of the four-way permutation: one instance at a time.
void keccak_f1600_x4_portable(std::uint64_t state[25][4]) noexcept {
    // Gathers instance k from its column of the interleaved array, permutes it and scatters it
    // back. The temporary holds a full copy of that state, so it is wiped on each pass.
    for (int k = 0; k < 4; ++k) {
        std::uint64_t s[25];
        for (int i = 0; i < 25; ++i) s[i] = state[i][k];
        keccak_f1600_portable(s);
        for (int i = 0; i < 25; ++i) state[i][k] = s[i];
        secure_wipe(s, sizeof s);
    }
}

#if ORRELIN_X86_SIMD
#define ORRELIN_KECCAK_AVX2 1

ORRELIN_TARGET("avx2") __attribute__((always_inline)) inline __m256i rol(__m256i x, int n) noexcept {
    // Vector shifts by 64 yield zero rather than being undefined, so no mask on the count is
    // needed here.
    return _mm256_or_si256(_mm256_slli_epi64(x, n), _mm256_srli_epi64(x, 64 - n));
}

// The four instances side by side in the 64-bit lanes of 256-bit registers: the layout of
// state[i][0..3] is exactly one register per Keccak lane. Compiled for AVX2 on its own, and
// only called when the CPU reports AVX2.
ORRELIN_TARGET("avx2") void keccak_f1600_x4_avx2(std::uint64_t state[25][4]) noexcept {
    // Rotations by 8 and 56 are byte shuffles.
    const __m256i rot8 = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2, 3,
                                          4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
    // A left rotation by 56 is a right rotation by 8: byte 0 receives old byte 1, and byte 7
    // receives old byte 0. The shuffle works within each 128-bit half, so the indices repeat.
    const __m256i rot56 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4,
                                           5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    __m256i a[25];
    // This aligned load faults unless state is on a 32-byte boundary, which keccak_f1600_x4 checks
    // first. Rows are 32 bytes each, so aligning the first aligns them all.
    for (int i = 0; i < 25; ++i) a[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[i]));
    for (int round = 0; round < 24; ++round) {
        const __m256i c0 = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_xor_si256(a[0], a[5]), _mm256_xor_si256(a[10], a[15])), a[20]);
        const __m256i c1 = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_xor_si256(a[1], a[6]), _mm256_xor_si256(a[11], a[16])), a[21]);
        const __m256i c2 = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_xor_si256(a[2], a[7]), _mm256_xor_si256(a[12], a[17])), a[22]);
        const __m256i c3 = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_xor_si256(a[3], a[8]), _mm256_xor_si256(a[13], a[18])), a[23]);
        const __m256i c4 = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_xor_si256(a[4], a[9]), _mm256_xor_si256(a[14], a[19])), a[24]);
        const __m256i d0 = _mm256_xor_si256(c4, rol(c1, 1));
        const __m256i d1 = _mm256_xor_si256(c0, rol(c2, 1));
        const __m256i d2 = _mm256_xor_si256(c1, rol(c3, 1));
        const __m256i d3 = _mm256_xor_si256(c2, rol(c4, 1));
        const __m256i d4 = _mm256_xor_si256(c3, rol(c0, 1));
        __m256i b[25];
        b[0] = _mm256_xor_si256(a[0], d0);
        b[10] = rol(_mm256_xor_si256(a[1], d1), 1);
        b[20] = rol(_mm256_xor_si256(a[2], d2), 62);
        b[5] = rol(_mm256_xor_si256(a[3], d3), 28);
        b[15] = rol(_mm256_xor_si256(a[4], d4), 27);
        b[16] = rol(_mm256_xor_si256(a[5], d0), 36);
        b[1] = rol(_mm256_xor_si256(a[6], d1), 44);
        b[11] = rol(_mm256_xor_si256(a[7], d2), 6);
        b[21] = rol(_mm256_xor_si256(a[8], d3), 55);
        b[6] = rol(_mm256_xor_si256(a[9], d4), 20);
        b[7] = rol(_mm256_xor_si256(a[10], d0), 3);
        b[17] = rol(_mm256_xor_si256(a[11], d1), 10);
        b[2] = rol(_mm256_xor_si256(a[12], d2), 43);
        b[12] = rol(_mm256_xor_si256(a[13], d3), 25);
        b[22] = rol(_mm256_xor_si256(a[14], d4), 39);
        b[23] = rol(_mm256_xor_si256(a[15], d0), 41);
        b[8] = rol(_mm256_xor_si256(a[16], d1), 45);
        b[18] = rol(_mm256_xor_si256(a[17], d2), 15);
        b[3] = rol(_mm256_xor_si256(a[18], d3), 21);
        b[13] = _mm256_shuffle_epi8(_mm256_xor_si256(a[19], d4), rot8);
        b[14] = rol(_mm256_xor_si256(a[20], d0), 18);
        b[24] = rol(_mm256_xor_si256(a[21], d1), 2);
        b[9] = rol(_mm256_xor_si256(a[22], d2), 61);
        b[19] = _mm256_shuffle_epi8(_mm256_xor_si256(a[23], d3), rot56);
        b[4] = rol(_mm256_xor_si256(a[24], d4), 14);
        for (int y = 0; y < 25; y += 5) {
            // andnot inverts its first operand, so b[y + 1] must come first to give ~b[y + 1] &
            // b[y + 2].
            a[y] = _mm256_xor_si256(b[y], _mm256_andnot_si256(b[y + 1], b[y + 2]));
            a[y + 1] = _mm256_xor_si256(b[y + 1], _mm256_andnot_si256(b[y + 2], b[y + 3]));
            a[y + 2] = _mm256_xor_si256(b[y + 2], _mm256_andnot_si256(b[y + 3], b[y + 4]));
            a[y + 3] = _mm256_xor_si256(b[y + 3], _mm256_andnot_si256(b[y + 4], b[y]));
            a[y + 4] = _mm256_xor_si256(b[y + 4], _mm256_andnot_si256(b[y], b[y + 1]));
        }
        a[0] = _mm256_xor_si256(a[0], _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[round])));
    }
    for (int i = 0; i < 25; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(state[i]), a[i]);
    // The state lives on in the caller's object, which wipes it; clearing the upper register
    // halves also avoids the AVX-to-SSE transition penalty in the caller.
    _mm256_zeroupper();
}
#endif

}  // namespace

// Accepts any alignment: a misaligned state goes through an aligned copy, which is wiped after the
// result is copied back. ShakeX4 declares its state alignas(32) and so takes the direct path.
void keccak_f1600_x4(std::uint64_t state[25][4]) noexcept {
#ifdef ORRELIN_KECCAK_AVX2
    if (cpu::has(cpu::Feature::Avx2)) {
        if (reinterpret_cast<std::uintptr_t>(state) % 32 == 0) return keccak_f1600_x4_avx2(state);
        alignas(32) std::uint64_t tmp[25][4];
        std::memcpy(tmp, state, sizeof tmp);
        keccak_f1600_x4_avx2(tmp);
        std::memcpy(state, tmp, sizeof tmp);
        secure_wipe(tmp, sizeof tmp);
        return;
    }
#endif
    keccak_f1600_x4_portable(state);
}

template <std::size_t Rate>
ShakeX4<Rate>::ShakeX4() noexcept {
    std::memset(state_, 0, sizeof state_);
}

template <std::size_t Rate>
ShakeX4<Rate>::~ShakeX4() {
    secure_wipe(state_, sizeof state_);
}

// XORs into the state, so it depends on the zeros set by the constructor. The padded last block is
// left unpermuted, because squeeze_blocks permutes before each block it writes. For a 34-byte seed
// at rate 168 there is no whole block: 0x1f lands in lane 4 at bit 16 and 0x80 in the top byte of
// lane 20. When len is a multiple of Rate, zero included, the padding fills a block of its own.
template <std::size_t Rate>
void ShakeX4<Rate>::absorb_once(const std::uint8_t* in0, const std::uint8_t* in1, const std::uint8_t* in2,
                                const std::uint8_t* in3, std::size_t len) noexcept {
    const std::uint8_t* in[4] = {in0, in1, in2, in3};
    std::size_t off = 0;
    while (len - off >= Rate) {
        for (int k = 0; k < 4; ++k)
            for (std::size_t i = 0; i < Rate / 8; ++i) state_[i][k] ^= load64(in[k] + off + 8 * i);
        keccak_f1600_x4(state_);
        off += Rate;
    }
    const std::size_t rest = len - off;
    for (int k = 0; k < 4; ++k) {
        for (std::size_t j = 0; j < rest; ++j)
            state_[j / 8][k] ^= std::uint64_t{in[k][off + j]} << (8 * (j % 8));
        state_[rest / 8][k] ^= std::uint64_t{0x1f} << (8 * (rest % 8));
        state_[(Rate - 1) / 8][k] ^= std::uint64_t{0x80} << (8 * ((Rate - 1) % 8));
    }
}

// Permuting first both finishes absorb_once and moves on from the last block written, so repeated
// calls continue the stream. expand_a uses this to take five blocks, then one more at a time. Each
// output must have room for nblocks * Rate bytes.
template <std::size_t Rate>
void ShakeX4<Rate>::squeeze_blocks(std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2,
                                   std::uint8_t* out3, std::size_t nblocks) noexcept {
    std::uint8_t* out[4] = {out0, out1, out2, out3};
    for (std::size_t b = 0; b < nblocks; ++b) {
        keccak_f1600_x4(state_);
        for (int k = 0; k < 4; ++k)
            for (std::size_t i = 0; i < Rate / 8; ++i) store64(out[k] + b * Rate + 8 * i, state_[i][k]);
    }
}

// The member definitions live in this source file and the header declares these instantiations
// extern, so any other rate or domain byte needs a line here or it will not link. Rates must be
// multiples of 8, as whole blocks are handled lane by lane.
template class ShakeX4<168>;
template class ShakeX4<136>;
template class Sponge<136, 0x06>;
template class Sponge<72, 0x06>;
template class Sponge<168, 0x1f>;
template class Sponge<136, 0x1f>;

// The array starts uninitialised and squeeze fills all of it. The sponge's destructor wipes the
// state on return.
std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> in) noexcept {
    Sha3_256 h;
    h.absorb(in);
    std::array<std::uint8_t, 32> out;
    h.squeeze(out);
    return out;
}

std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> in) noexcept {
    Sha3_512 h;
    h.absorb(in);
    std::array<std::uint8_t, 64> out;
    h.squeeze(out);
    return out;
}

// The input is fully absorbed before any output is written, so out may overlap in.
void shake128(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) noexcept {
    Shake128 h;
    h.absorb(in);
    h.squeeze(out);
}

void shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) noexcept {
    Shake256 h;
    h.absorb(in);
    h.squeeze(out);
}

}  // namespace orrelin::pqc
