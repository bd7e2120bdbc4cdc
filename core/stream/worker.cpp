/*
 * Wraps a thread so that an exception in its body is stored and handed over by join(), instead of
 * ending the process. run_both() builds on this to pair a job with the calling thread's own.
 */
#include "core/stream/worker.hpp"

#include <system_error>
#include <utility>

#include "core/sys/sys.hpp"

namespace orrelin::stream {

bool Worker::start(std::function<void()> body, bool yields) noexcept {
    // A body that has ended but was not joined still counts as running, so join() must come before
    // another start().
    if (thread_.joinable()) return false;
    error_ = nullptr;
    try {
        thread_ = std::thread([this, yields, body = std::move(body)] {
            if (yields) sys::yield_to_other_threads();
            try {
                body();
            } catch (...) {
                // Needs no lock, because join() reads error_ only after the thread has ended.
                error_ = std::current_exception();
            }
        });
    } catch (...) {
        return false;
    }
    return true;
}

void Worker::start_or_throw(std::function<void()> body, bool yields) {
    if (!start(std::move(body), yields))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread could be started");
}

std::exception_ptr Worker::join() noexcept {
    if (thread_.joinable()) thread_.join();
    return std::exchange(error_, nullptr);
}

void run_both(bool parallel, const std::function<void()>& main, const std::function<void()>& side) {
    Worker worker;
    if (parallel && worker.start(side)) {
        std::exception_ptr main_error;
        try {
            main();
        } catch (...) {
            // Held back so that `side` is joined first; if both fail, only this one is thrown.
            main_error = std::current_exception();
        }
        const std::exception_ptr side_error = worker.join();
        if (main_error) std::rethrow_exception(main_error);
        if (side_error) std::rethrow_exception(side_error);
        return;
    }
    main();
    side();
}

}  // namespace orrelin::stream
