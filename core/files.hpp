// Whole-file reads and atomic writes, with operating-system failures mapped to error kinds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/types.hpp"

namespace orrelin::files {

// FileNotFound, PermissionDenied, IsADirectory, else OSError with the system's message.
[[noreturn]] void fail_os(int errnum, const std::filesystem::path& path);

Bytes read_all(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);

enum class Mode { Default, OwnerOnly };

// Writes into a temporary file in the target's folder, flushes it, and renames it over the
// target only when complete. On any failure no partial file remains and an old target is intact.
void write_atomic(const std::filesystem::path& path, ByteView data, Mode mode = Mode::Default);
// The same, for contents produced in pieces: `produce` calls `sink` as often as it likes.
void write_atomic_with(const std::filesystem::path& path,
                       const std::function<void(const std::function<void(ByteView)>& sink)>& produce,
                       Mode mode = Mode::Default);

}  // namespace orrelin::files
