// Operating-system failures as the core's error kinds, in one place.
#pragma once

#include <filesystem>

#include "core/base/types.hpp"

namespace orrelin::io {

// FileNotFound (ENOENT, ENOTDIR), PermissionDenied (EACCES, EPERM), IsADirectory (EISDIR), else
// OSError. The message reads as Python's: "[Errno 2] No such file or directory: 'x.key'", with
// the system's text (strerror) and the path as given.
[[noreturn]] void fail_os(int errnum, const std::filesystem::path& path);

// fail_os(err, reported) unless `err` is 0.
inline void check(int err, const std::filesystem::path& reported) {
    if (err != 0) fail_os(err, reported);
}

}  // namespace orrelin::io
