// Windows' own terms for the portable system layer: UTF-16 names, paths past MAX_PATH, Win32
// error codes and the system's texts for them, and the standard streams that "-" names.
#pragma once
#ifdef _WIN32

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/sys/sys.hpp"

namespace orrelin::sys::windows {

// UTF-8 to UTF-16 and back; the program's narrow strings are UTF-8 throughout.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The errno value nearest to the Win32 error `code` (as Python maps them), remembered with the
// code on this thread, so that the report of the failure quotes Windows' own text for it.
int from_win32(unsigned long code);
// The same for GetLastError().
int last_error();

// `path` as the wide API takes it: absolute under the \\?\ prefix when it is too long for the
// MAX_PATH limit of the plain form, else as given.
std::wstring api_path(const Path& path);

// The descriptor (0, 1 or 2) that /dev/stdin, /dev/stdout or /dev/stderr name: the names that
// "-" stands for. Its handle is switched to binary mode, so that no CRLF translation touches data.
std::optional<int> standard_descriptor(const Path& path);

// How open_stream opens: a file that must exist (for reading, or for writing without truncating),
// or a new one that must not.
enum class Opening { Read, ReadWrite, Write, CreateNew };
// Opens `path` through CreateFileW, shared with other readers and writers, and wraps it in a
// binary stdio stream. nullptr on failure, with `err` set (from_win32).
// A new file (CreateNew) is a temporary until it is kept: its access list grants the user running
// the program alone, from the first byte (none of the folder's inheritable entries), and it is
// marked for deletion, so that the system removes it when the program closes it or dies before
// keep(). While marked, Windows lets no other process open it (Wine does).
std::FILE* open_stream(const Path& path, Opening how, int& err);

// The file stays when its last handle closes: the mark of a new file is cleared. 0 or an errno.
int keep(std::FILE* file);

// The access a file's permission bits `perms` stand for: the user alone (protected from the
// folder's entries) when they give group and others nothing, else what the folder hands down to a
// new file; and the read-only attribute without any write bit. Through the open handle where it
// can, else by `path`. 0 or an errno.
int set_access(std::FILE* file, const Path& path, unsigned perms);

}  // namespace orrelin::sys::windows

#endif
