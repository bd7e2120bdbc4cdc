// CRC-32C (Castagnoli, reflected, as iSCSI and ext4 use it): a fast check that two passes over
// the same data saw the same bytes. Not a cryptographic hash.
#pragma once

#include <cstdint>

#include "core/base/types.hpp"

namespace orrelin::crc32c {

// The CRC of the bytes so far extended by `data`; start from 0. extend(0, "123456789") == 0xE3069283.
std::uint32_t extend(std::uint32_t crc, ByteView data) noexcept;
// The table-driven reference, which extend() takes where SSE4.2 is missing or cpu::force_portable is set.
std::uint32_t extend_portable(std::uint32_t crc, ByteView data) noexcept;

}  // namespace orrelin::crc32c
