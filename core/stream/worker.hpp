// The one way the core starts a thread: a body run once, its exception kept for whoever joins.
// Every thread of the core (the fan-out's consumers, background flushes, a signature's follower,
// the second of two jobs run at once) is a Worker.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace orrelin::stream {

class Worker {
public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // Joins a worker still running.
    ~Worker() { (void)join(); }

    // Starts `body` on a new thread; false (and nothing runs) when no thread can be had.
    // `yields`: the thread runs at a lower priority (sys::yield_to_other_threads), for work that
    // has time while another thread sets the pace.
    bool start(std::function<void()> body, bool yields = false) noexcept;
    // As start(), but std::system_error when no thread can be had.
    void start_or_throw(std::function<void()> body, bool yields = false);
    bool running() const noexcept { return thread_.joinable(); }
    // Waits for the body to end; answers the exception it threw, if any (once).
    std::exception_ptr join() noexcept;

private:
    std::thread thread_;
    std::exception_ptr error_;
};

// Runs `side` on a Worker (or after `main`, on this thread, when none can be had, or when
// `parallel` is false) while this thread runs `main`; both always finish. Throws `main`'s
// exception first, then `side`'s.
void run_both(bool parallel, const std::function<void()>& main, const std::function<void()>& side);

}  // namespace orrelin::stream
