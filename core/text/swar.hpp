// Byte-parallel tests on eight bytes at a time, the portable way to scan text quickly (exact for
// "is there any such byte", not for which one).
#pragma once

#include <cstdint>
#include <cstring>

namespace orrelin::text::swar {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) noexcept {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}
inline std::uint64_t has_zero(std::uint64_t x) noexcept {
    return (x - kOnes) & ~x & kHighs;
}
inline std::uint64_t has_byte(std::uint64_t x, std::uint8_t b) noexcept {
    return has_zero(x ^ (kOnes * b));
}
// Bytes below n (n <= 128).
inline std::uint64_t has_less(std::uint64_t x, std::uint8_t n) noexcept {
    return (x - kOnes * n) & ~x & kHighs;
}
// Bytes strictly between m and n (m < n <= 128), exact for each byte (no byte disturbs another),
// so the lowest bit set marks the first such byte; bytes above 0x7F are never between.
inline std::uint64_t has_between(std::uint64_t x, std::uint8_t m, std::uint8_t n) noexcept {
    const std::uint64_t low7 = x & (kOnes * 127);
    return (kOnes * (127u + n) - low7) & ~x & (low7 + kOnes * (127u - m)) & kHighs;
}

}  // namespace orrelin::text::swar
