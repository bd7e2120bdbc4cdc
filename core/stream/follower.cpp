/*
 * Lets one thread read back what another is still writing. read_back() asks for the end anew
 * before each piece, and Follower supplies the waiting between a body and its writer through two
 * flags and a condition variable.
 */
#include "core/stream/follower.hpp"

#include <algorithm>
#include <chrono>

#include "core/stream/pieces.hpp"

namespace orrelin::stream {
namespace {

std::atomic<std::size_t> g_read_back_piece{kPiece};

}  // namespace

std::size_t set_read_back_piece(std::size_t bytes) noexcept {
    return g_read_back_piece.exchange(std::max<std::size_t>(bytes, 1));
}

std::size_t read_back_piece() noexcept {
    return g_read_back_piece.load();
}

std::uint64_t read_back(Readable& source, std::uint64_t base, std::uint64_t from,
                        const std::function<std::uint64_t()>& end, std::size_t piece,
                        const std::function<void(ByteView)>& take, const std::function<void()>& cut_short) {
    Bytes back(piece);
    for (std::uint64_t at = from;;) {
        const std::uint64_t to = end();
        if (at >= to) return at;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(back.size(), to - at));
        const std::size_t got = source.read_back(base + at, std::span(back).first(want));
        // Must throw: with nothing read, `at` would stay put and the loop would never end.
        if (got == 0) cut_short();
        take(ByteView(back.data(), got));
        at += got;
    }
}

void Follower::start(std::function<void()> body) {
    worker_.start_or_throw(std::move(body), true);
}

void Follower::wake() {
    std::lock_guard<std::mutex> hold(lock_);
    wait_.notify_one();
}

void Follower::complete() {
    complete_ = true;
    wake();
}

void Follower::stop() noexcept {
    if (!worker_.running()) return;
    // Set before lock_ is taken, so the body either sees the flag in its check or is already
    // waiting when the notification comes.
    abandoned_ = true;
    {
        std::lock_guard<std::mutex> hold(lock_);
        wait_.notify_one();
    }
    (void)worker_.join();
}

bool Follower::wait(const std::function<bool()>& enough) {
    std::unique_lock<std::mutex> hold(lock_);
    // A timeout also answers true, so the body must check again what it can read. `enough` runs
    // with lock_ held and must not call wake().
    wait_.wait_for(hold, std::chrono::milliseconds(20),
                   [&] { return abandoned_.load() || complete_.load() || enough(); });
    return !abandoned_.load();
}

}  // namespace orrelin::stream
