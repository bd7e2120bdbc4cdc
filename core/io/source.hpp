// What the engine reads a file to encrypt from, and what it writes a result into: interfaces, so
// that an engine can be run over a source or a destination of a test's making.
#pragma once

#include <cstdint>
#include <span>

#include "core/io/sink.hpp"

namespace orrelin::io {

// Bytes from their start to their end, in pieces.
class Source {
public:
    // The size when it is known beforehand (it may change while it is read); else 0.
    virtual std::uint64_t size_hint() const noexcept = 0;
    // The next bytes, as many as fit in `out` unless the end comes first; 0 at the end.
    virtual std::size_t read(std::span<std::uint8_t> out) = 0;

protected:
    ~Source() = default;
};

// One result: its contents go to sink(), and reach their place only at commit(); a destination
// destroyed uncommitted leaves nothing.
class Destination {
public:
    virtual ~Destination() = default;
    virtual Sink& sink() = 0;
    virtual void commit() = 0;
    // Whether the contents wait, until commit(), where a process killed outright leaves them.
    virtual bool temporary_is_named() const noexcept = 0;
};

}  // namespace orrelin::io
