// Hands an operation's progress to the caller's callback: never backwards, never the end before
// the work is done, at most one call every few milliseconds, from any thread, one call at a time.
// The callback's answer is whether to go on: false stops the operation at its next piece.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/base/progress.hpp"
#include "core/base/types.hpp"

namespace orrelin::stream {

// Returns true to go on, false to ask the operation to stop: every thread of the operation then
// throws orrelin::Stopped at its next piece, and the operation removes what it made.
using ProgressCallback = Progress;

// Test seam: the least time between two calls (a few milliseconds unless set); zero calls the
// callback at every piece.
void set_progress_interval(std::chrono::microseconds interval) noexcept;
std::chrono::microseconds progress_interval() noexcept;

class ProgressReport {
public:
    explicit ProgressReport(const ProgressCallback& callback) : callback_(callback) {}

    void set_total(std::uint64_t total) noexcept { total_ = total; }
    std::uint64_t total() const noexcept { return total_; }

    // `fraction` of the work done (0 to 1); costs a branch when nobody listens. Throws Stopped
    // once the callback has asked to stop, on whichever thread comes by next.
    void at(double fraction) {
        if (!callback_) return;
        if (stopped_.load(std::memory_order_relaxed)) throw Stopped();
        if (total_ == 0 || !(fraction > 0)) return;
        const auto done = static_cast<std::uint64_t>(fraction * static_cast<double>(total_));
        std::lock_guard<std::mutex> hold(lock_);
        if (stopped_.load(std::memory_order_relaxed)) throw Stopped();
        const auto now = std::chrono::steady_clock::now();
        if (done <= last_ || done >= total_ || now - last_call_ < interval_) return;
        last_ = done;
        last_call_ = now;
        if (!callback_(done, total_)) {
            stopped_.store(true, std::memory_order_relaxed);
            throw Stopped();
        }
    }
    // The work is done and published: too late to stop, so the answer is not heard.
    void finished() {
        if (callback_) callback_(total_, total_);
    }

private:
    const ProgressCallback& callback_;
    const std::chrono::microseconds interval_ = progress_interval();
    std::uint64_t total_ = 0;
    std::uint64_t last_ = 0;
    std::chrono::steady_clock::time_point last_call_{};
    std::atomic<bool> stopped_{false};
    std::mutex lock_;
};

}  // namespace orrelin::stream
