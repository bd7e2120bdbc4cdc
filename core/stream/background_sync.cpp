/*
 * A single worker thread sleeps until request() or settle() sets a flag under the shared lock, and
 * syncs the file with that lock released so the writer is not held up.
 */
#include "core/stream/background_sync.hpp"

namespace orrelin::stream {

void BackgroundSync::request() {
    std::lock_guard<std::mutex> hold(lock_);
    // No thread to spare: the flush at the end does it all.
    if (!worker_.running() && !worker_.start([this] { run(); })) return;
    requested_ = true;
    wake_.notify_one();
}

int BackgroundSync::settle() noexcept {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        wake_.notify_one();
    }
    (void)worker_.join();
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = false;
    return error_;
}

void BackgroundSync::run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [&] { return requested_ || stopping_; });
        // Testing requested_ rather than stopping_ lets a flush still pending at settle() run
        // before the thread ends.
        if (!requested_) return;
        // Cleared before the sync, so requests arriving during it cause one more pass, however
        // many they are.
        requested_ = false;
        hold.unlock();
        const int err = file_.sync();
        hold.lock();
        if (error_ == 0) error_ = err;
    }
}

}  // namespace orrelin::stream
