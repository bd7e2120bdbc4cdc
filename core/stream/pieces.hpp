// Every piece and buffer size of the core, in one place. Each size that a test must cross with
// little data has its seam beside the code that uses it (stream::set_ring, set_read_back_piece,
// io::set_sync_step, io::set_memory_spool_limit, json_file::Limits::buffer_bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/types.hpp"

namespace orrelin::stream {

// A file is read, and read back, in pieces of this size.
inline constexpr std::size_t kPiece = std::size_t{1} << 20;
// The ring of buffers between a producer and its consumers (stream::Fanout): count × bytes.
inline constexpr std::size_t kRingBytes = std::size_t{1} << 20;
inline constexpr std::size_t kRingCount = 8;
// Fernet seals and opens its data in blocks of at most this many bytes.
inline constexpr std::size_t kCipherPiece = 64 * 1024;
// Small writes gather into whole writes of this size.
inline constexpr std::size_t kWriteGather = 256 * 1024;
// Uncached writes: after this many bytes of a file, in requests of kUncachedWrite bytes, aligned
// to kBlockAlign (the largest logical block size in use) in memory aligned for huge pages.
inline constexpr std::size_t kUncachedAfter = std::size_t{1} << 20;
inline constexpr std::size_t kUncachedWrite = std::size_t{4} << 20;
inline constexpr std::size_t kBlockAlign = 4096;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// A file being written is flushed in the background after every this many bytes.
inline constexpr std::uint64_t kSyncStep = std::uint64_t{64} << 20;
// Contents that may reach their target only at the end wait in memory up to this size.
inline constexpr std::size_t kMemorySpool = std::size_t{4} << 20;
// Below this many bytes, a second thread for a second signature costs more than it saves.
inline constexpr std::size_t kParallelBytes = 256 * 1024;

// Text as the bytes the streams carry.
inline ByteView bytes_of(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace orrelin::stream
