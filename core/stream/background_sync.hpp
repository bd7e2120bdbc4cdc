// Makes a file durable up to where it has been written, on a thread of its own, while the writer
// goes on: the flush at the end, which the user waits for, then has little left to do.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/stream/worker.hpp"
#include "core/sys/sys.hpp"

namespace orrelin::stream {

class BackgroundSync {
public:
    explicit BackgroundSync(sys::File& file) : file_(file) {}
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;
    ~BackgroundSync() { (void)settle(); }

    // Asks for a flush and returns at once; a flush asked for while one runs follows it.
    void request();
    // Waits for the flushes asked for; answers the first one's error (an errno), else 0. Later
    // requests start a new thread.
    int settle() noexcept;

private:
    void run();

    sys::File& file_;
    std::mutex lock_;
    std::condition_variable wake_;
    Worker worker_;
    bool requested_ = false, stopping_ = false;
    int error_ = 0;
};

}  // namespace orrelin::stream
