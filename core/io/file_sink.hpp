// The sink of a regular file being written: whole writes, large amounts uncached, flushes in the
// background.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/io/sink.hpp"
#include "core/stream/background_sync.hpp"
#include "core/stream/pieces.hpp"
#include "core/sys/sys.hpp"

namespace orrelin::io {

// Test seam: a file being written is flushed towards the disk in the background after every
// this many bytes (the flush at the end finishes the job). Returns the previous step.
std::uint64_t set_sync_step(std::uint64_t bytes) noexcept;
// Test and benchmark seam: false sends large pieces through the page cache like small ones.
// Returns the previous setting.
bool set_uncached_writes(bool allowed) noexcept;
bool uncached_writes_allowed() noexcept;

// Gathers small pieces into whole writes; the buffer may hold plaintext, so it is wiped.
//
// A regular file also takes large amounts of data uncached where the system offers it: the data
// goes from memory to the disk with no copy into the page cache, which for a file of a gigabyte is
// both the kernel's copy and a gigabyte of fresh page-cache memory. Once kUncachedAfter bytes have
// come, whatever their pieces, the rest gathers in an aligned buffer that goes out in whole blocks
// at block-aligned offsets; what is short of a block is written through the cache. Where the file
// system refuses such writes (tmpfs, some network file systems) everything is buffered.
class FileSink final : public Sink {
public:
    FileSink(sys::File& file, const std::filesystem::path& reported, bool uncached_allowed);

    void put(ByteView piece) override;
    void sync() override;
    void flush();
    std::size_t read_back(std::uint64_t offset, std::span<std::uint8_t> out) override;
    std::uint64_t readable() const noexcept override { return in_file_.load(std::memory_order_acquire); }

private:
    static constexpr std::size_t kCapacity = stream::kWriteGather;
    static constexpr std::size_t kAlign = stream::kBlockAlign;
    static constexpr std::size_t kUncachedAfter = stream::kUncachedAfter;
    static constexpr std::size_t kStaging = stream::kUncachedWrite;
    static constexpr std::size_t kHugePage = stream::kHugePage;
    static_assert(kStaging % kAlign == 0);

    struct AlignedFree {
        void operator()(std::uint8_t* p) const noexcept;
    };

    void keep(ByteView piece);
    void write_out(const std::uint8_t* data, std::size_t n);
    void advance(std::size_t n);
    void stage(ByteView piece);
    void flush_staged();
    std::size_t write_uncached(const std::uint8_t* data, std::size_t n);

    sys::File& file_;
    const std::filesystem::path& reported_;
    bool uncached_usable_;
    std::unique_ptr<std::uint8_t, AlignedFree> staging_;  // may hold plaintext, so it is wiped
    std::size_t staged_ = 0;
    SecretBytes buf_;
    std::size_t used_ = 0;
    std::uint64_t offset_ = 0;
    std::atomic<std::uint64_t> in_file_{0};  // offset_, for readers on other threads
    const std::uint64_t sync_step_;
    std::uint64_t synced_to_ = 0;
    stream::BackgroundSync background_;  // last: its thread stops before the rest goes
};

}  // namespace orrelin::io
