/*
 * Finds the first byte that matters in a range of text: the end of a plain run of JSON string
 * text, or the first non-ASCII byte. Where SIMD is built in, each public scan asks the processor
 * for AVX2 at run time and takes the vector route, which leaves its tail to the portable scan;
 * otherwise the portable scan does it all. Both routes must return the same pointer, so a change
 * to the stop bytes belongs in is_stop, stop_mask and the word test of find_string_stop_portable
 * alike.
 */
#include "core/text/scan.hpp"

#include <cstdint>
#include <cstring>

#include "core/base/cpu.hpp"
#include "core/text/swar.hpp"

#if ORRELIN_X86_SIMD
#include <immintrin.h>
#endif

namespace orrelin::text {
namespace {

using namespace swar;

inline bool is_stop(unsigned char c, bool plain_only) noexcept {
    return c == '"' || c == '\\' || c < 0x20 || (plain_only && c >= 0x7f);
}

#if ORRELIN_X86_SIMD
ORRELIN_TARGET("avx2") inline std::uint32_t stop_mask(__m256i x, bool plain_only) noexcept {
    const __m256i special = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')),
                                            _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\')));
    __m256i m;
    if (plain_only) {
        // Signed bytes: below 0x20 holds the controls and everything above 0x7F at once.
        m = _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), x),
                            _mm256_cmpeq_epi8(x, _mm256_set1_epi8(0x7f)));
    } else {
        // The unsigned minimum with 0x1f leaves only 0x00 to 0x1f unchanged: 0x20 and 0xc3 both
        // become 0x1f, so neither matches.
        m = _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(0x1f)), x);
    }
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(special, m)));
}

ORRELIN_TARGET("avx2")
const char* find_string_stop_avx2(const char* p, const char* end, bool plain_only) noexcept {
    while (end - p >= 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const std::uint32_t ma = stop_mask(a, plain_only), mb = stop_mask(b, plain_only);
        // Bit n of a mask stands for byte n, so the trailing zeros give the offset of the earliest
        // stop; testing ma before mb keeps the result the first one in memory.
        if (ma != 0) return p + __builtin_ctz(ma);
        if (mb != 0) return p + 32 + __builtin_ctz(mb);
        p += 64;
    }
    if (end - p >= 32) {
        const std::uint32_t m =
            stop_mask(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), plain_only);
        if (m != 0) return p + __builtin_ctz(m);
        p += 32;
    }
    // Fewer than 32 bytes are left here, and another full load would read past end.
    return find_string_stop_portable(p, end, plain_only);
}

ORRELIN_TARGET("avx2") const char* find_non_ascii_avx2(const char* p, const char* end) noexcept {
    while (end - p >= 128) {
        const auto* v = reinterpret_cast<const __m256i*>(p);
        const __m256i any =
            _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
                            _mm256_or_si256(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
        // The OR of four vectors tells only that a high byte is somewhere in the 128; p stays
        // where it is and the 32-byte loop below locates it.
        if (_mm256_movemask_epi8(any) != 0) break;
        p += 128;
    }
    while (end - p >= 32) {
        const auto m = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
        if (m != 0) return p + __builtin_ctz(m);
        p += 32;
    }
    return find_non_ascii_portable(p, end);
}
#endif

}  // namespace

const char* find_string_stop_portable(const char* p, const char* end, bool plain_only) noexcept {
    while (end - p >= 8) {
        const std::uint64_t x = load8(p);
        std::uint64_t hit = has_byte(x, '"') | has_byte(x, '\\') | has_less(x, 0x20);
        if (plain_only) hit |= (x & kHighs) | has_byte(x, 0x7f);
        // A borrow can also flag a byte next to a real match, so hit proves only that a stop is
        // among these eight; the byte loop finds which.
        if (hit != 0) break;
        p += 8;
    }
    for (; p < end; ++p) {
        if (is_stop(static_cast<unsigned char>(*p), plain_only)) return p;
    }
    return end;
}

const char* find_non_ascii_portable(const char* p, const char* end) noexcept {
    while (end - p >= 16 && ((load8(p) | load8(p + 8)) & kHighs) == 0) p += 16;
    for (; p < end; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) return p;
    }
    return end;
}

const char* find_string_stop(const char* p, const char* end, bool plain_only) noexcept {
#if ORRELIN_X86_SIMD
    if (cpu::has(cpu::Feature::Avx2)) return find_string_stop_avx2(p, end, plain_only);
#endif
    return find_string_stop_portable(p, end, plain_only);
}

const char* find_non_ascii(const char* p, const char* end) noexcept {
#if ORRELIN_X86_SIMD
    if (cpu::has(cpu::Feature::Avx2)) return find_non_ascii_avx2(p, end);
#endif
    return find_non_ascii_portable(p, end);
}

}  // namespace orrelin::text
