// Whole-file reads and atomic writes, with operating-system failures mapped to error kinds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/types.hpp"

namespace orrelin::files {

// FileNotFound (ENOENT, ENOTDIR), PermissionDenied (EACCES, EPERM), IsADirectory (EISDIR), else
// OSError. The message reads as Python's: "[Errno 2] No such file or directory: 'x.key'", with
// the system's text (strerror) and the path as given.
[[noreturn]] void fail_os(int errnum, const std::filesystem::path& path);

// The whole file. A folder is IsADirectory.
Bytes read_all(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);

// Default: 0666 less the umask, as an ordinary new file. OwnerOnly: exactly 0600.
// The written file always has the new mode, also when it replaces an existing one.
enum class Mode { Default, OwnerOnly };

// Writes into a temporary file in the target's folder (".NAME.XXXXXX.tmp"), flushes it to disk,
// and renames it over the target only when complete. On any failure (a write error, a full disk,
// a file-size limit, an exception from the producer) the temporary file is removed and an old
// target is left as it was. A target that is a folder is IsADirectory; a target that exists but
// may not be written by the caller is PermissionDenied, as opening it for writing would be; a
// missing folder is FileNotFound. A symbolic link as target is written through, not replaced;
// so is a device or a FIFO (/dev/null, a named pipe), which has no meaning as a renamed file.
// SIGXFSZ is ignored from the first call on, so that exceeding a file-size limit is an error
// (EFBIG) rather than the end of the process.
void write_atomic(const std::filesystem::path& path, ByteView data, Mode mode = Mode::Default);
// Receives a file's contents in pieces, in order.
class Sink {
public:
    virtual void put(ByteView piece) = 0;
    // Flushes everything put so far to the disk now, so that the last flush before the rename
    // has little left to do; a producer calls it before waiting on other work.
    virtual void sync() = 0;

protected:
    ~Sink() = default;
};

// The same, for contents produced in pieces: `produce` puts as many pieces as it likes. Large
// pieces go to the disk without passing through the page cache where the file system allows
// it. An exception thrown by `produce` propagates unchanged once the temporary file is gone.
void write_atomic_with(const std::filesystem::path& path, const std::function<void(Sink&)>& produce,
                       Mode mode = Mode::Default);

// Removes the named temporary files of writes still in progress. Async-signal-safe: meant for a
// handler of SIGINT or SIGTERM that then ends the process. Unnamed temporary files need nothing.
void remove_pending_temporaries() noexcept;

}  // namespace orrelin::files
