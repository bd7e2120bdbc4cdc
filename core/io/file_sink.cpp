#include "core/io/file_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#ifdef _WIN32
#include <malloc.h>
#endif

#include "core/io/errors.hpp"

namespace orrelin::io {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_sync_step{stream::kSyncStep};
std::atomic<bool> g_uncached_writes{true};

}  // namespace

FileSink::FileSink(sys::File& file, const fs::path& reported, bool uncached_allowed)
    : file_(file),
      reported_(reported),
      uncached_usable_(uncached_allowed),
      sync_step_(g_sync_step.load()),
      background_(file) {}

void FileSink::put(ByteView piece) {
    if (piece.empty()) return;
    if (uncached_usable_ && (staged_ > 0 || offset_ + used_ + piece.size() >= kUncachedAfter))
        return stage(piece);
    if (used_ + piece.size() > kCapacity) flush();
    if (piece.size() >= kCapacity) return write_out(piece.data(), piece.size());
    keep(piece);
}

void FileSink::sync() {
    flush();
    // A flush that failed in the background may not fail again: its error counts.
    check(background_.settle(), reported_);
    check(file_.sync(), reported_);
}

void FileSink::flush() {
    flush_staged();
    if (used_ == 0) return;
    write_out(buf_.data(), used_);
    used_ = 0;
}

std::size_t FileSink::read_back(std::uint64_t offset, std::span<std::uint8_t> out) {
    // Only the producer's own thread reads beyond what is in the file, or asks for it all.
    if (out.empty() || offset + out.size() > readable()) flush();
    const std::uint64_t end = readable();
    std::size_t got = 0;
    if (!out.empty() && offset < end) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end - offset));
        check(file_.read_at(out.data(), n, offset, got), reported_);
    }
    return got;
}

void FileSink::AlignedFree::operator()(std::uint8_t* p) const noexcept {
    secure_wipe(p, kStaging);
#ifdef _WIN32
    _aligned_free(p);
#else
    std::free(p);
#endif
}

// Into the buffer, which has room for it.
void FileSink::keep(ByteView piece) {
    if (buf_.empty()) buf_.resize(kCapacity);
    std::memcpy(buf_.data() + used_, piece.data(), piece.size());
    used_ += piece.size();
}

void FileSink::write_out(const std::uint8_t* data, std::size_t n) {
    check(file_.write(data, n), reported_);
    advance(n);
}

void FileSink::advance(std::size_t n) {
    offset_ += n;
    in_file_.store(offset_, std::memory_order_release);
    if (offset_ - synced_to_ >= sync_step_) {
        background_.request();
        synced_to_ = offset_;
    }
}

void FileSink::stage(ByteView piece) {
    if (staged_ == 0) {
        // The staged bytes begin at a block boundary: the buffer takes the bytes before it.
        const std::size_t lead = std::min(piece.size(), (kAlign - (offset_ + used_) % kAlign) % kAlign);
        if (used_ + lead > kCapacity) flush();
        keep(piece.first(lead));
        piece = piece.subspan(lead);
        flush();
        if (piece.empty()) return;
        if (!staging_) {
            // Aligned for huge pages too: the kernel pins the pages of every direct request.
#ifdef _WIN32
            auto* p = static_cast<std::uint8_t*>(_aligned_malloc(kStaging, kHugePage));  // no aligned_alloc
#else
            auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, kStaging));
#endif
            if (p == nullptr) throw std::bad_alloc();
            advise_huge_pages(p, kStaging);
            staging_.reset(p);
        }
    }
    while (!piece.empty()) {
        const std::size_t n = std::min(piece.size(), kStaging - staged_);
        std::memcpy(staging_.get() + staged_, piece.data(), n);
        staged_ += n;
        piece = piece.subspan(n);
        if (staged_ == kStaging) flush_staged();
    }
}

// The staged whole blocks go out uncached; the rest (less than a block, or everything when the
// file system turns such writes down) through the page cache.
void FileSink::flush_staged() {
    if (staged_ == 0) return;
    const std::size_t done = write_uncached(staging_.get(), staged_ / kAlign * kAlign);
    if (done < staged_) write_out(staging_.get() + done, staged_ - done);
    staged_ = 0;
}

// Writes `n` bytes (whole blocks, from aligned memory, at a block-aligned offset) uncached;
// returns 0 when the file system refuses, with the file offset where it was.
std::size_t FileSink::write_uncached(const std::uint8_t* data, std::size_t n) {
    if (n == 0 || !uncached_usable_) return 0;
    if (!file_.set_uncached(true)) {
        uncached_usable_ = false;
        return 0;
    }
    int err = file_.write(data, n);
    const bool off = file_.set_uncached(false);
    if (err == EINVAL) {
        // Refused as unaligned: this and all later data go through the cache.
        uncached_usable_ = false;
        check(file_.seek(offset_), reported_);
        return 0;
    }
    check(err, reported_);
    if (!off) fail_os(EIO, reported_);
    advance(n);
    return n;
}

std::uint64_t set_sync_step(std::uint64_t bytes) noexcept {
    return g_sync_step.exchange(bytes);
}

bool set_uncached_writes(bool allowed) noexcept {
    return g_uncached_writes.exchange(allowed);
}

bool uncached_writes_allowed() noexcept {
    return g_uncached_writes.load();
}

}  // namespace orrelin::io
