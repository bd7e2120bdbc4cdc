#include "core/base/crc32c.hpp"

#include <array>
#include <cstring>

#include "core/base/cpu.hpp"

#if ORRELIN_X86_SIMD
#include <nmmintrin.h>
#endif

namespace orrelin::crc32c {
namespace {

constexpr std::uint32_t kPoly = 0x82F63B78;  // 0x1EDC6F41 reflected

// Slicing by eight: table k gives the CRC of a byte followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (kPoly & (0u - (c & 1)));
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
}
constexpr auto kTables = make_tables();

#if ORRELIN_X86_SIMD
// The crc32 instruction has a latency of three cycles and a throughput of one, so three
// independent chains over three lanes of a block run about three times as fast as one. The
// register is linear: the CRC of A then B from register s is shift(crc(s, A), |B|) ^ crc(0, B),
// where shift feeds zero bytes. That joins the lanes.
constexpr std::size_t kLane = 4096;

// The register after kLane zero bytes, as a linear map applied a byte of the register at a time.
struct LaneShift {
    std::uint32_t table[4][256];

    std::uint32_t operator()(std::uint64_t c) const noexcept {
        return table[0][c & 0xff] ^ table[1][(c >> 8) & 0xff] ^ table[2][(c >> 16) & 0xff] ^
               table[3][(c >> 24) & 0xff];
    }
};

ORRELIN_TARGET("sse4.2") LaneShift make_lane_shift() noexcept {
    std::uint32_t basis[32];
    for (int bit = 0; bit < 32; ++bit) {
        std::uint64_t c = std::uint64_t{1} << bit;
        for (std::size_t i = 0; i < kLane; i += 8) c = _mm_crc32_u64(c, 0);
        basis[bit] = static_cast<std::uint32_t>(c);
    }
    LaneShift shift{};
    for (int k = 0; k < 4; ++k)
        for (int b = 0; b < 256; ++b)
            for (int bit = 0; bit < 8; ++bit)
                if ((b >> bit) & 1) shift.table[k][b] ^= basis[8 * k + bit];
    return shift;
}

ORRELIN_TARGET("sse4.2") inline std::uint64_t crc_word(std::uint64_t c, const std::uint8_t* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return _mm_crc32_u64(c, w);
}

ORRELIN_TARGET("sse4.2")
std::uint32_t extend_sse42(std::uint32_t crc, const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t c = ~crc;
    if (n >= 3 * kLane) {
        static const LaneShift shift = make_lane_shift();
        for (; n >= 3 * kLane; p += 3 * kLane, n -= 3 * kLane) {
            std::uint64_t a = c, b = 0, d = 0;
            for (std::size_t i = 0; i < kLane; i += 8) {
                a = crc_word(a, p + i);
                b = crc_word(b, p + kLane + i);
                d = crc_word(d, p + 2 * kLane + i);
            }
            c = shift(shift(a) ^ b) ^ d;
        }
    }
    for (; n >= 8; p += 8, n -= 8) c = crc_word(c, p);
    auto c32 = static_cast<std::uint32_t>(c);
    for (; n > 0; ++p, --n) c32 = _mm_crc32_u8(c32, *p);
    return ~c32;
}
#endif

}  // namespace

std::uint32_t extend_portable(std::uint32_t crc, ByteView data) noexcept {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    std::uint32_t c = ~crc;
    for (; n >= 8; p += 8, n -= 8) {
        const std::uint32_t lo = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                      std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
        c = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
            kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    }
    for (; n > 0; ++p, --n) c = (c >> 8) ^ kTables[0][(c ^ *p) & 0xff];
    return ~c;
}

std::uint32_t extend(std::uint32_t crc, ByteView data) noexcept {
#if ORRELIN_X86_SIMD
    if (cpu::has(cpu::Feature::Sse42)) return extend_sse42(crc, data.data(), data.size());
#endif
    return extend_portable(crc, data);
}

}  // namespace orrelin::crc32c
