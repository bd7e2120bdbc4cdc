// Reading back what a writer has put, beside it: the pieces of a read-back, and a follower thread
// that reads as the writer goes and waits for it when it has caught up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <span>

#include "core/base/types.hpp"
#include "core/stream/worker.hpp"

namespace orrelin::stream {

// What can be read back while it is written (io::Sink is one).
class Readable {
public:
    // Contents already put, from `offset` on, into `out`; fewer bytes than asked only at the end.
    virtual std::size_t read_back(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    // How much may be read back now, by any thread, while pieces are still being put.
    virtual std::uint64_t readable() const noexcept = 0;

protected:
    ~Readable() = default;
};

// Test seam: the data is read back in pieces of this many bytes (stream::kPiece unless changed),
// so that tests can cross every piece's boundary with little data. Returns the previous size.
std::size_t set_read_back_piece(std::size_t bytes) noexcept;
std::size_t read_back_piece() noexcept;

// Reads `source` from `base + from` up to `base + end()` (asked again after each piece) in pieces
// of `piece` bytes, each to `take`; answers where it stopped (relative to `base`). A source that
// ends early calls `cut_short`, which throws.
std::uint64_t read_back(Readable& source, std::uint64_t base, std::uint64_t from,
                        const std::function<std::uint64_t()>& end, std::size_t piece,
                        const std::function<void(ByteView)>& take, const std::function<void()>& cut_short);

// A thread that follows a writer: its body waits (wait()) until there is enough to read or the
// writer is done, reads, and waits again. It runs at a lower priority: it has time while the
// writer and the others set the pace.
class Follower {
public:
    Follower() = default;
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;
    ~Follower() { stop(); }

    // Starts `body` on its Worker (std::system_error when no thread can be had).
    void start(std::function<void()> body);
    // The writer's side: more has been put; everything has been put.
    void wake();
    void complete();
    // Stops the body where it is (it sees wait() answer false) and waits for it.
    void stop() noexcept;
    // Waits for the body to end; answers its exception, if any.
    std::exception_ptr join() noexcept { return worker_.join(); }

    // The body's side: waits until `enough()` holds, the writer is done or the follower stopped,
    // at most a moment (a poll, as the writer's last flush may not wake it); false once stopped.
    bool wait(const std::function<bool()>& enough);
    bool completed() const noexcept { return complete_.load(); }

private:
    std::atomic<bool> complete_{false}, abandoned_{false};
    std::mutex lock_;
    std::condition_variable wait_;
    Worker worker_;
};

}  // namespace orrelin::stream
