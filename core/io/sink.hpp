// What receives an output's contents in pieces.
#pragma once

#include <cstdint>
#include <span>

#include "core/base/types.hpp"
#include "core/stream/follower.hpp"

namespace orrelin::io {

// Receives a file's contents in pieces, in order; what was put can be read back beside the writer.
class Sink : public stream::Readable {
public:
    virtual void put(ByteView piece) = 0;
    // Flushes what was put so far towards the disk now, so that the flush at the end has little
    // left to do; a producer calls it before waiting on other work. Never makes bytes visible
    // at the target.
    virtual void sync() = 0;
    // Reads back contents already put, from `offset` of the contents on, into `out`; answers the
    // number of bytes read, fewer than asked only at the end of what was put. For a producer that
    // must pass over its own output a second time without holding it in memory.
    std::size_t read_back(std::uint64_t offset, std::span<std::uint8_t> out) override = 0;
    // How much of the contents is in place for reading back while pieces are still being put:
    // another thread may read back below this at any time (0 where nothing can be read so).
    // Once nothing is put any more and the producer has called read_back (with an empty `out`
    // if it needs nothing back itself), everything is, and several threads may read back at once.
    std::uint64_t readable() const noexcept override = 0;

protected:
    ~Sink() = default;
};

}  // namespace orrelin::io
