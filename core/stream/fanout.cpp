/*
 * Copies a producer's bytes into a ring of slots that several consumer threads read side by side.
 * put() fills the slot at index published_ outside the lock and publishes it when it is full or
 * the channels change; run() takes published slots in order and counts them in taken_, which lets
 * put() reuse a slot. finish() hands over the partly filled slot and lets the consumers drain the
 * ring, while stop() makes them leave early. put() and finish() belong to one producer thread,
 * since filling_ is also changed without the lock.
 */
#include "core/stream/fanout.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace orrelin::stream {
namespace {

std::atomic<std::size_t> g_ring_bytes{Ring{}.bytes};
std::atomic<std::size_t> g_ring_count{Ring{}.count};

}  // namespace

Ring set_ring(Ring ring) noexcept {
    // With 0 bytes put() would copy nothing and loop for ever; with 0 slots its modulo would
    // divide by zero. A Fanout already built keeps its sizes.
    Ring was{g_ring_bytes.exchange(std::max<std::size_t>(ring.bytes, 1)),
             g_ring_count.exchange(std::max<std::size_t>(ring.count, 2))};
    return was;
}

Fanout::Fanout(std::vector<Consumer> consumers)
    : consumers_(std::move(consumers)),
      slots_(g_ring_count.load()),
      slot_bytes_(g_ring_bytes.load()),
      taken_(consumers_.size(), 0),
      errors_(consumers_.size()) {
    threads_.reserve(consumers_.size());
    try {
        for (std::size_t i = 0; i < consumers_.size(); ++i) {
            threads_.push_back(std::make_unique<Worker>());
            threads_.back()->start_or_throw([this, i] { run(i); }, consumers_[i].yields);
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, so threads already started are
        // ended here.
        stop();
        throw;
    }
}

Fanout::~Fanout() {
    stop();
}

void Fanout::stop() noexcept {
    {
        std::lock_guard<std::mutex> hold(lock_);
        abandoned_ = true;
        closed_ = true;
    }
    consumer_wait_.notify_all();
    producer_wait_.notify_all();
    for (const std::unique_ptr<Worker>& t : threads_) (void)t->join();
}

void Fanout::put(ByteView data, unsigned channels) {
    while (!data.empty()) {
        std::unique_lock<std::mutex> hold(lock_);
        if (filling_ > 0 && filling_channels_ != channels) publish_current();
        if (filling_ == 0) {
            // The slot to fill must have been taken by every consumer the last time round.
            producer_wait_.wait(hold, [&] {
                // With 8 slots and published_ at 8, a consumer at 0 may still need slot 0 (0 + 8 >
                // 8 is false); at 1 it has let go.
                return abandoned_ || std::all_of(taken_.begin(), taken_.end(), [&](std::uint64_t t) {
                           return t + slots_.size() > published_;
                       });
            });
            if (abandoned_) throw std::logic_error("stream: put after the fanout was stopped");
            filling_channels_ = channels;
        }
        Slot& slot = slots_[published_ % slots_.size()];
        hold.unlock();  // no consumer reads the slot being filled
        if (!slot.data) slot.data.reset(new std::uint8_t[slot_bytes_]);
        const std::size_t n = std::min(data.size(), slot_bytes_ - filling_);
        std::memcpy(slot.data.get() + filling_, data.data(), n);
        filling_ += n;
        data = data.subspan(n);
        if (filling_ == slot_bytes_) {
            hold.lock();
            publish_current();
        }
    }
}

void Fanout::publish_current() {
    Slot& slot = slots_[published_ % slots_.size()];
    slot.used = filling_;
    slot.channels = filling_channels_;
    filling_ = 0;
    ++published_;
    consumer_wait_.notify_all();
}

std::vector<std::exception_ptr> Fanout::finish() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (filling_ > 0) publish_current();
        closed_ = true;
    }
    consumer_wait_.notify_all();
    for (const std::unique_ptr<Worker>& t : threads_) (void)t->join();
    return errors_;
}

void Fanout::run(std::size_t index) {
    const Consumer& me = consumers_[index];
    bool failed = false;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        consumer_wait_.wait(hold, [&] { return abandoned_ || taken_[index] < published_ || closed_; });
        if (abandoned_) return;
        if (taken_[index] == published_) return;  // closed and all taken
        const Slot& slot = slots_[taken_[index] % slots_.size()];
        hold.unlock();
        // A consumer that failed, or shares no channel bit with the slot, still counts it as taken
        // below; otherwise put() would wait for ever once the ring is full.
        if (!failed && (slot.channels & me.channels) != 0) {
            try {
                me.take(ByteView(slot.data.get(), slot.used));
            } catch (...) {
                // Needs no lock: each thread writes only its own element, and finish() reads them
                // after the joins.
                errors_[index] = std::current_exception();
                failed = true;
            }
        }
        hold.lock();
        ++taken_[index];
        producer_wait_.notify_one();
    }
}

}  // namespace orrelin::stream
