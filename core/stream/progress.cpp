/*
 * Holds the process-wide interval, in microseconds, that a ProgressReport copies when it is made,
 * so a change reaches only later reports.
 */
#include "core/stream/progress.hpp"

namespace orrelin::stream {
namespace {

std::atomic<std::int64_t> g_interval_us{5000};

}  // namespace

void set_progress_interval(std::chrono::microseconds interval) noexcept {
    g_interval_us.store(interval.count(), std::memory_order_relaxed);
}

std::chrono::microseconds progress_interval() noexcept {
    return std::chrono::microseconds(g_interval_us.load(std::memory_order_relaxed));
}

}  // namespace orrelin::stream
