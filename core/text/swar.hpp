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

}  // namespace orrelin::text::swar
