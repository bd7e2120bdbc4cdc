/*
 * Collects contents piece by piece until they may be copied out whole: first in a wiped memory
 * buffer, then, from the piece that would pass the limit, in a scratch file. The move goes one
 * way, and whether scratch_ is open tells put, read_back, replay and size() where the contents
 * are. Bytes bound for the scratch file go through write_scratch, which checks the folder's free
 * room as the file grows.
 */
#include "core/io/spool_sink.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/io/errors.hpp"
#include "core/stream/pieces.hpp"
#include "core/text/repr.hpp"

namespace orrelin::io {

namespace fs = std::filesystem;

namespace {

std::atomic<std::size_t> g_memory_spool_limit{stream::kMemorySpool};

constexpr std::uint64_t kScratchStep = std::uint64_t{16} << 20;
constexpr std::uint64_t kNoMargin = ~std::uint64_t{0};  // the seam unset
std::atomic<std::uint64_t> g_scratch_margin{kNoMargin};

std::string mib(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

void write_scratch(sys::File& scratch, const void* data, std::size_t n, std::uint64_t spooled,
                   const fs::path& reported) {
    // With nothing spooled and nothing to write, spooled + n - 1 below would wrap around.
    if (n == 0) return;
    // Asked once per step: at the first write, then at each one that reaches into a new step.
    if (spooled == 0 || (spooled - 1) / kScratchStep != (spooled + n - 1) / kScratchStep) {
        // Steps are counted by the last byte held: with 16 MiB spooled, one more byte goes from
        // step 0 to step 1 and asks, while the byte that just fills step 0 does not.
        const fs::path folder = sys::scratch_folder();
        std::uint64_t available = 0, total = 0;
        if (sys::room_in(folder, available, total) == 0) {
            const std::uint64_t seam = g_scratch_margin.load();
            const std::uint64_t margin =
                seam != kNoMargin ? seam : std::max<std::uint64_t>(64 << 20, total / 20);
            const std::uint64_t wanted = std::max<std::uint64_t>(n, kScratchStep);
            // The margin is compared first because the subtraction is unsigned: 10 MiB left under
            // a 64 MiB margin would wrap to a huge room.
            if (available < margin || available - margin < wanted)
                fail(ErrorKind::OSError,
                     text::python_repr(reported.string()) + " does not fit in the temporary folder " +
                         text::python_repr(folder.string()) + " while it is read: " + mib(spooled) +
                         " held, " + mib(available) + " left there; set TMPDIR to a folder with more room");
        }
    }
    check(scratch.write(data, n), reported);
}

std::optional<std::uint64_t> set_scratch_margin(std::optional<std::uint64_t> bytes) noexcept {
    const std::uint64_t was = g_scratch_margin.exchange(bytes.value_or(kNoMargin));
    return was == kNoMargin ? std::nullopt : std::optional<std::uint64_t>(was);
}

// The limit is read once, so a later change leaves this sink alone. The path is kept by reference
// and must outlive the sink.
SpoolSink::SpoolSink(const fs::path& reported) : reported_(reported), limit_(g_memory_spool_limit.load()) {}

void SpoolSink::put(ByteView piece) {
    if (piece.empty()) return;
    if (!scratch_.is_open() && memory_.size() + piece.size() <= limit_) {
        memory_.insert(memory_.end(), piece.begin(), piece.end());
        return;
    }
    if (!scratch_.is_open()) {
        check(sys::create_scratch(scratch_), reported_);
        write_scratch(scratch_, memory_.data(), memory_.size(), 0, reported_);
        // The size is taken before the swap empties memory_; the swap also gives up the buffer's
        // storage, which clear() would keep.
        size_ = memory_.size();
        SecretBytes().swap(memory_);
    }
    write_scratch(scratch_, piece.data(), piece.size(), size_, reported_);
    size_ += piece.size();
}

std::size_t SpoolSink::read_back(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (out.empty() || offset >= size()) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size() - offset));
    if (!scratch_.is_open()) {
        std::memcpy(out.data(), memory_.data() + offset, n);
        return n;
    }
    std::size_t got = 0;
    check(scratch_.read_at(out.data(), n, offset, got), reported_);
    return got;
}

void SpoolSink::replay(sys::File& out) {
    if (!scratch_.is_open()) {
        check(out.write(memory_.data(), memory_.size()), reported_);
        return;
    }
    SecretBytes buf(stream::kPiece);
    // Reads go by offset, so a short one just moves on by what came.
    for (std::uint64_t at = 0; at < size_;) {
        std::size_t got = 0;
        check(scratch_.read_at(buf.data(), buf.size(), at, got), reported_);
        if (got == 0) fail_os(EIO, reported_);  // the scratch file was cut short under us
        check(out.write(buf.data(), got), reported_);
        at += got;
    }
}

std::size_t set_memory_spool_limit(std::size_t bytes) noexcept {
    return g_memory_spool_limit.exchange(bytes);
}

}  // namespace orrelin::io
