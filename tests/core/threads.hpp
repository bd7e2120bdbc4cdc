// How many threads this process has, for tests that check that the core leaves none behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace orrelin::test_support {

inline std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count once it has come down to `expected`, or as it stands after two seconds. A
// joined thread has finished its work, but the kernel may list it in /proc a moment longer (the
// join wakes when the thread clears its id, before the thread is released); one still running
// after two seconds was left behind.
inline std::size_t thread_count_settled(std::size_t expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t n = thread_count();
    while (n > expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = thread_count();
    }
    return n;
}

}  // namespace orrelin::test_support
