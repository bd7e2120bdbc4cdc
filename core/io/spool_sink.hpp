// Contents that may reach their target only at the end: in memory while small, else in an unnamed
// scratch file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/io/sink.hpp"
#include "core/sys/sys.hpp"

namespace orrelin::io {

// Test seam: contents up to this size wait in memory before the target may see them, larger ones
// in a scratch file. Returns the previous limit.
std::size_t set_memory_spool_limit(std::size_t bytes) noexcept;

// Writes `n` more bytes into a scratch file (sys::create_scratch) that holds `spooled` bytes
// already, as long as the scratch folder keeps room: before every 16 MiB, the folder must have that
// much free beyond a margin (64 MiB or a twentieth of its file system, the larger), so that a pipe
// without end cannot fill the disk, or the memory where the folder is a tmpfs. The refusal is an
// OSError naming the folder and `reported` (the data that was being held); a folder that cannot
// tell its room is written to until the system refuses.
void write_scratch(sys::File& scratch, const void* data, std::size_t n, std::uint64_t spooled,
                   const std::filesystem::path& reported);

// Test seam: the room write_scratch leaves free in the scratch folder, in place of its own
// margin, until reset with nothing. Returns the previous setting.
std::optional<std::uint64_t> set_scratch_margin(std::optional<std::uint64_t> bytes) noexcept;

// Holds contents that may reach the target only at the end: in memory while small (wiped), in
// an unnamed scratch file beyond that.
class SpoolSink final : public Sink {
public:
    explicit SpoolSink(const std::filesystem::path& reported);

    void put(ByteView piece) override;
    void sync() override {}
    std::uint64_t size() const noexcept { return scratch_.is_open() ? size_ : memory_.size(); }
    std::size_t read_back(std::uint64_t offset, std::span<std::uint8_t> out) override;
    // Contents wait in memory until the end (they may move as the memory grows); none is read
    // back while pieces are still put.
    std::uint64_t readable() const noexcept override { return 0; }
    // Everything put, in order, into `out`.
    void replay(sys::File& out);

private:
    const std::filesystem::path& reported_;
    std::size_t limit_;
    SecretBytes memory_;
    sys::File scratch_;
    std::uint64_t size_ = 0;
};

}  // namespace orrelin::io
