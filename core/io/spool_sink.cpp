/*
 * Collects pieces in memory and moves them all to a scratch file once the next piece would pass
 * the limit; replay() then writes them in order to the real file. Whether scratch_ is open tells
 * where the contents are, and size(), read_back() and replay() branch on it. The move happens at
 * most once, and later pieces go straight to the scratch file.
 */
#include "core/io/spool_sink.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/io/errors.hpp"
#include "core/stream/pieces.hpp"

namespace orrelin::io {

namespace fs = std::filesystem;

namespace {

std::atomic<std::size_t> g_memory_spool_limit{stream::kMemorySpool};

}  // namespace

// The limit is read once, so a later change affects new sinks alone. `reported` is kept by
// reference and must outlive the sink.
SpoolSink::SpoolSink(const fs::path& reported) : reported_(reported), limit_(g_memory_spool_limit.load()) {}

void SpoolSink::put(ByteView piece) {
    if (piece.empty()) return;
    if (!scratch_.is_open() && memory_.size() + piece.size() <= limit_) {
        memory_.insert(memory_.end(), piece.begin(), piece.end());
        return;
    }
    if (!scratch_.is_open()) {
        check(sys::create_scratch(scratch_), reported_);
        check(scratch_.write(memory_.data(), memory_.size()), reported_);
        size_ = memory_.size();
        // Swapping with an empty temporary gives the buffer up now; clear() would keep its
        // capacity.
        SecretBytes().swap(memory_);
    }
    check(scratch_.write(piece.data(), piece.size()), reported_);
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
