// Hands an operation's progress to the caller's callback: never backwards, never the end before
// the work is done, at most one call every few milliseconds, from any thread, one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace orrelin::stream {

using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

class ProgressReport {
public:
    explicit ProgressReport(const ProgressCallback& callback) : callback_(callback) {}

    void set_total(std::uint64_t total) noexcept { total_ = total; }
    std::uint64_t total() const noexcept { return total_; }

    // `fraction` of the work done (0 to 1); costs a branch when nobody listens.
    void at(double fraction) {
        if (!callback_ || total_ == 0 || !(fraction > 0)) return;
        const auto done = static_cast<std::uint64_t>(fraction * static_cast<double>(total_));
        std::lock_guard<std::mutex> hold(lock_);
        const auto now = std::chrono::steady_clock::now();
        if (done <= last_ || done >= total_ || now - last_call_ < kInterval) return;
        last_ = done;
        last_call_ = now;
        callback_(done, total_);
    }
    void finished() {
        if (callback_) callback_(total_, total_);
    }

private:
    static constexpr std::chrono::milliseconds kInterval{5};

    const ProgressCallback& callback_;
    std::uint64_t total_ = 0;
    std::uint64_t last_ = 0;
    std::chrono::steady_clock::time_point last_call_{};
    std::mutex lock_;
};

}  // namespace orrelin::stream
