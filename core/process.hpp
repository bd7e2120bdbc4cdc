// What the front ends ask of the core outside an operation: the clean-up before the process ends
// on a signal, a text file read whole, and an operating-system failure reported as the core
// reports its own.
#pragma once

#include <filesystem>
#include <string>

namespace orrelin {

// Removes the named temporary files of outputs still being written. Async-signal-safe: meant for
// a handler of SIGINT or SIGTERM that then ends the process.
void remove_unfinished_outputs() noexcept;

// The whole file as text, with the core's error kinds and messages.
std::string read_text_file(const std::filesystem::path& path);

// Throws the core's error for `errnum` (an errno) met on `path`.
[[noreturn]] void fail_on_file(int errnum, const std::filesystem::path& path);

}  // namespace orrelin
