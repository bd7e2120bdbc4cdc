// Hands one stream of bytes to several consumers at once, each on a thread of its own, through a
// fixed ring of buffers: memory stays the ring's size whatever the stream's length, and the
// slowest consumer sets the pace.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/types.hpp"
#include "core/stream/pieces.hpp"
#include "core/stream/worker.hpp"

namespace orrelin::stream {

// The ring every new Fanout takes: `count` buffers of `bytes` each.
struct Ring {
    std::size_t bytes = kRingBytes;
    std::size_t count = kRingCount;
};
// Test seam: tests shrink the ring to reach every boundary. Returns the previous ring.
Ring set_ring(Ring ring) noexcept;

class Fanout {
public:
    // A consumer sees the pieces put on the channels in its mask, in order. One that throws sees
    // nothing more; its exception waits in finish()'s answer.
    struct Consumer {
        unsigned channels;
        std::function<void(ByteView piece)> take;
        // Runs at a lower priority (sys::yield_to_other_threads): for consumers with less work than
        // the slowest one, so that the slowest keeps a processor to itself and the others share the
        // time it leaves.
        bool yields = false;
    };

    explicit Fanout(std::vector<Consumer> consumers);
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;
    // Without finish(), the consumers are stopped where they are (an error on the producer's side).
    ~Fanout();

    // Copies `data` into the ring for the consumers of `channels`; waits while the ring is full.
    void put(ByteView data, unsigned channels);
    // Waits until every consumer has taken everything; answers each one's exception (or none), in
    // the order the consumers were given.
    std::vector<std::exception_ptr> finish();

private:
    struct Slot {
        // Made when the producer first reaches the slot, and never zero-filled: a short stream
        // touches only the pages it uses.
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t used = 0;
        unsigned channels = 0;
    };

    void publish_current();  // with the lock held
    void run(std::size_t index);
    void stop() noexcept;

    std::vector<Consumer> consumers_;
    std::vector<Slot> slots_;
    std::size_t slot_bytes_;
    std::vector<std::uint64_t> taken_;  // per consumer: slots taken so far
    std::vector<std::exception_ptr> errors_;
    std::vector<std::unique_ptr<Worker>> threads_;
    std::mutex lock_;
    std::condition_variable producer_wait_, consumer_wait_;
    std::uint64_t published_ = 0;  // slots handed to the consumers so far
    std::size_t filling_ = 0;      // bytes in the slot the producer fills (index published_)
    unsigned filling_channels_ = 0;
    bool closed_ = false, abandoned_ = false;
};

}  // namespace orrelin::stream
