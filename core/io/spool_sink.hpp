// Contents that may reach their target only at the end: in memory while small, else in an unnamed
// scratch file.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/io/sink.hpp"
#include "core/sys/sys.hpp"

namespace orrelin::io {

// Test seam: contents up to this size wait in memory before the target may see them, larger ones
// in a scratch file. Returns the previous limit.
std::size_t set_memory_spool_limit(std::size_t bytes) noexcept;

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
