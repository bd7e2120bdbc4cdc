// Keccak-f[1600] and the FIPS 202 functions ML-KEM and ML-DSA need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orrelin::pqc {

// The permutation, 24 rounds, on 25 little-endian lanes: AVX-512 (F and VL) where
// cpu::has(Avx512), portable otherwise.
void keccak_f1600(std::uint64_t state[25]) noexcept;

// A sponge with rate `Rate` bytes and domain byte `Domain` (0x06 SHA-3, 0x1f SHAKE).
// Absorb any number of times, then squeeze any number of times; absorbing after
// the first squeeze is not allowed.
template <std::size_t Rate, std::uint8_t Domain>
class Sponge {
public:
    static constexpr std::size_t rate = Rate;

    Sponge() noexcept { reset(); }
    ~Sponge() { wipe(); }
    Sponge(const Sponge&) = default;
    Sponge& operator=(const Sponge&) = default;

    void reset() noexcept;
    void absorb(std::span<const std::uint8_t> in) noexcept;
    // Pads on the first call.
    void squeeze(std::span<std::uint8_t> out) noexcept;
    void wipe() noexcept;

private:
    void finalize() noexcept;

    std::uint64_t state_[25];
    std::size_t pos_;  // absorb: bytes in the current block; squeeze: bytes used of the current block
    bool squeezing_;
};

using Sha3_256 = Sponge<136, 0x06>;
using Sha3_512 = Sponge<72, 0x06>;
using Shake128 = Sponge<168, 0x1f>;
using Shake256 = Sponge<136, 0x1f>;

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> in) noexcept;
std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> in) noexcept;
void shake128(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) noexcept;
void shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) noexcept;

// Four independent SHAKE instances run side by side (vectorised where the CPU allows), for
// the many short matrix and noise samplings of ML-KEM and ML-DSA.
template <std::size_t Rate>
class ShakeX4 {
public:
    static constexpr std::size_t rate = Rate;
    ShakeX4() noexcept;
    ~ShakeX4();
    ShakeX4(const ShakeX4&) = delete;
    ShakeX4& operator=(const ShakeX4&) = delete;

    // Absorbs one message per lane, all of the same length, and pads; call once.
    void absorb_once(const std::uint8_t* in0, const std::uint8_t* in1, const std::uint8_t* in2,
                     const std::uint8_t* in3, std::size_t len) noexcept;
    // Squeezes `nblocks` whole blocks of Rate bytes into each lane's output.
    void squeeze_blocks(std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3,
                        std::size_t nblocks) noexcept;

private:
    alignas(32) std::uint64_t state_[25][4];  // lane-interleaved: state_[i][k] is lane i of instance k
};

using Shake128x4 = ShakeX4<168>;
using Shake256x4 = ShakeX4<136>;

// The permutation on four interleaved states: AVX2 where cpu::has(Avx2), portable otherwise.
void keccak_f1600_x4(std::uint64_t state[25][4]) noexcept;

extern template class Sponge<136, 0x06>;
extern template class Sponge<72, 0x06>;
extern template class Sponge<168, 0x1f>;
extern template class Sponge<136, 0x1f>;
extern template class ShakeX4<168>;
extern template class ShakeX4<136>;

}  // namespace orrelin::pqc
