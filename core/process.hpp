// What the front ends ask of the core outside an operation: no core dumps, the clean-up before
// the process ends on a signal, a password file and a text file read, and an operating-system
// failure reported as the core reports its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/base/types.hpp"

namespace orrelin {

// Keeps this process's memory (passwords, private keys, file keys, plaintext) out of core dumps
// and away from other processes of the same user: no core file whatever the limit a shell set,
// and on Linux not dumpable (no ptrace attach, /proc/PID/mem and /proc/PID/environ root's alone).
// Called first in main, before any secret exists. Nothing on Windows, whose crash dumps are set
// up outside the process.
void disable_core_dumps() noexcept;

// Removes the named temporary files of outputs still being written. Async-signal-safe: meant for
// a handler of SIGINT or SIGTERM that then ends the process.
void remove_unfinished_outputs() noexcept;

// The longest password file read: more is InvalidValue, found before it is read or, for a pipe or
// a device, once that many bytes have come without a line feed.
inline constexpr std::size_t kLargestPasswordFile = 64 * 1024;

// The first line of a password file, without its line end (LF or CRLF), exactly as it stands
// otherwise; at most kLargestPasswordFile bytes are read.
SecretString read_password_file(const std::filesystem::path& path);

// The whole file as text, with the core's error kinds and messages.
std::string read_text_file(const std::filesystem::path& path);

// Throws the core's error for `errnum` (an errno) met on `path`.
[[noreturn]] void fail_on_file(int errnum, const std::filesystem::path& path);

}  // namespace orrelin
