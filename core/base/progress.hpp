// The callback a long operation reports its progress to: the one header a front end needs for it.
#pragma once

#include <cstdint>
#include <functional>

namespace orrelin {

// Reports how far a long operation has come: `done` of `total` units (bytes of the file being
// read), `done` never decreasing and reaching `total` at the end. It may be called from any of the
// engine's threads, one call at a time, and must return quickly without throwing. Its answer false
// stops the operation at its next piece: the call then throws Stopped, having published nothing
// and removed what it made (an existing file at the output path is left as it was).
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

}  // namespace orrelin
