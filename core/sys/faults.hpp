// The system layers' side of the fault seam (sys.hpp): each call asks, before it does anything,
// whether it is to fail. Only the two system layers include this.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/sys/sys.hpp"

namespace orrelin::sys::faults {

// What an armed seam asks of one call.
struct Verdict {
    int error = 0;  // answer this errno instead of doing the call
    // A read answers at most this many bytes; a write writes this many, then answers `error`.
    std::size_t limit = std::numeric_limits<std::size_t>::max();
};

extern std::atomic<bool> g_armed;

// `file` names the open file for a read, a write or a close, else null; `at` is where a read
// begins. A short read cuts its file there: later reads of it answer nothing from that offset
// on, as a file that ended, until it is closed.
Verdict judge(Op op, const void* file, std::size_t n, std::uint64_t at) noexcept;

// The verdict for one call of `op`; nothing to do unless a test armed the seam.
inline Verdict call(Op op, const void* file = nullptr, std::size_t n = 0) noexcept {
    if (!g_armed.load(std::memory_order_relaxed)) return {};
    return judge(op, file, n, 0);
}

// The same for a read; `where()`, asked only when the seam is armed, answers its offset.
template <class Where>
Verdict read_call(Op op, const void* file, std::size_t n, Where&& where) noexcept {
    if (!g_armed.load(std::memory_order_relaxed)) return {};
    return judge(op, file, n, where());
}

}  // namespace orrelin::sys::faults
