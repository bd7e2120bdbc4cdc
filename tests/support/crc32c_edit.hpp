// Edits that a CRC-32C cannot see: a byte changed, and four others changed to give the CRC back.
// CRC-32C is linear over GF(2): flipping a set of bits changes the CRC of the whole by the XOR of
// what each bit's flip alone does, whatever the other bytes and the CRC's starting value; and any
// 32-bit change of the CRC is undone by exactly one choice of four consecutive bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/crc32c.hpp"

namespace orrelin::test_support {

// Changes the byte at `at`, then the four bytes from `patch_at` (not overlapping it), so that
// the CRC-32C of `bytes` is what it was. The CRC of any longer run that holds `bytes` keeps too.
inline void edit_keeping_crc32c(std::span<std::uint8_t> bytes, std::size_t at, std::size_t patch_at) {
    auto crc = [&] { return crc32c::extend(0, bytes); };
    const std::uint32_t was = crc();
    bytes[at] ^= 0x20;
    // What flipping each bit of the patch does to the CRC: the columns of a 32x32 system.
    std::array<std::uint32_t, 32> column{};
    const std::uint32_t edited = crc();
    for (unsigned bit = 0; bit < 32; ++bit) {
        bytes[patch_at + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        column[bit] = crc() ^ edited;
        bytes[patch_at + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    // An XOR basis of the columns, each entry kept at its highest bit with the patch bits it is
    // made of; `edited ^ was` then reduces to nothing over it, and the bits used are the patch.
    std::array<std::uint32_t, 32> basis{}, made_of{};
    for (unsigned bit = 0; bit < 32; ++bit) {
        std::uint32_t v = column[bit], m = 1u << bit;
        for (int high = 31; high >= 0 && v != 0; --high) {
            if (!((v >> high) & 1)) continue;
            if (basis[high] == 0) {
                basis[high] = v;
                made_of[high] = m;
                v = 0;
            } else {
                v ^= basis[high];
                m ^= made_of[high];
            }
        }
    }
    std::uint32_t want = edited ^ was, flips = 0;
    for (int high = 31; high >= 0; --high)
        if (((want >> high) & 1) && basis[high] != 0) {
            want ^= basis[high];
            flips ^= made_of[high];
        }
    for (unsigned bit = 0; bit < 32; ++bit)
        if ((flips >> bit) & 1) bytes[patch_at + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
}

}  // namespace orrelin::test_support
