// Whole-file reads and the output layer every writer goes through (key files, crelt files,
// decrypted files), with operating-system failures mapped to error kinds.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/sys.hpp"
#include "core/types.hpp"

namespace orrelin::files {

// FileNotFound (ENOENT, ENOTDIR), PermissionDenied (EACCES, EPERM), IsADirectory (EISDIR), else
// OSError. The message reads as Python's: "[Errno 2] No such file or directory: 'x.key'", with
// the system's text (strerror) and the path as given.
[[noreturn]] void fail_os(int errnum, const std::filesystem::path& path);

// The whole file. A folder is IsADirectory.
Bytes read_all(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);

// A file read from its start to its end in pieces, with the errors of read_all.
class Input {
public:
    explicit Input(const std::filesystem::path& path);
    bool regular() const noexcept { return regular_; }
    // A regular file's size when it was opened (it may change while it is read); else 0.
    std::uint64_t size_hint() const noexcept { return size_; }
    // The next bytes, as many as fit in `out` unless the end comes first; 0 at the end.
    std::size_t read(std::span<std::uint8_t> out);

private:
    std::filesystem::path path_;
    sys::File file_;
    bool regular_ = false;
    std::uint64_t size_ = 0;
};

// Default: a new file gets 0666 less the umask; a replaced file keeps its own permission bits.
// OwnerOnly (a sealed private key): exactly 0600, also over a file that had other bits.
enum class Mode { Default, OwnerOnly };

// Receives a file's contents in pieces, in order.
class Sink {
public:
    virtual void put(ByteView piece) = 0;
    // Flushes what was put so far towards the disk now, so that the flush at the end has little
    // left to do; a producer calls it before waiting on other work. Never makes bytes visible
    // at the target.
    virtual void sync() = 0;
    // Reads back contents already put, from `offset` of the contents on, into `out`; answers the
    // number of bytes read, fewer than asked only at the end of what was put. For a producer that
    // must pass over its own output a second time without holding it in memory.
    virtual std::size_t read_back(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    // How much of the contents is in place for reading back while pieces are still being put:
    // another thread may read back below this at any time (0 where nothing can be read so).
    // Once nothing is put any more and the producer has called read_back (with an empty `out`
    // if it needs nothing back itself), everything is, and several threads may read back at once.
    virtual std::uint64_t readable() const noexcept = 0;

protected:
    ~Sink() = default;
};

// One output file, as create-or-truncate promises it, without its hazards. The contents are
// complete and every check of the caller done before the target sees a byte:
//
// - A new or replaced regular file is written into an unnamed temporary file in the target's
//   folder (a hidden named one, ".NAME.XXXXXX.tmp", where the file system has no unnamed files),
//   flushed, linked or renamed over the target, and the folder flushed. A killed process leaves
//   no unnamed file behind (a named one: see remove_pending_temporaries); on any failure an old
//   target keeps its contents.
// - The temporary file is owner-only (0600) while it fills. It takes its final permission bits
//   at commit(), before it is linked or renamed into place: a new file's are 0666 less the umask.
// - Replacing keeps identity: the new file gets the old file's owner and group where the process
//   may set them, before any content is written, and the old file's permission bits at commit()
//   (OwnerOnly: 0600).
// - A target with other hard links, or in a folder the caller may not write to, is written in
//   place once the new contents are complete elsewhere (in memory when small, else in an unnamed
//   scratch file), so every name sees them; a full disk found before that step changes nothing.
// - A FIFO, a device, a socket, and this process's own descriptors named as /dev/stdout or
//   /dev/fd/N, are written into only at commit(), never renamed over; a regular file reached
//   through a descriptor is written at that descriptor's offset.
// - A symbolic link as the last component is followed as the kernel's protected_symlinks rule
//   allows, whatever the system's setting: not in a sticky world-writable folder unless the link
//   belongs to the caller or to the folder's owner (else PermissionDenied, nothing written).
// - A target that is a folder is IsADirectory; a missing folder FileNotFound; a target the caller
//   may not write PermissionDenied; all of them before the producer runs.
//
// Nothing reaches the target unless commit() is called; destroying an uncommitted Output
// discards everything. SIGXFSZ is ignored from the first Output on, so that exceeding a
// file-size limit is an error (EFBIG) rather than the end of the process.
class Output {
public:
    // `read_back`: the producer will read its output back (Sink::read_back), so large pieces stay
    // in the page cache instead of going to the disk uncached.
    Output(const std::filesystem::path& path, Mode mode = Mode::Default, bool read_back = false);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();

    Sink& sink();
    void commit();
    // Whether the contents wait, until commit(), in a temporary file with a name beside the
    // target, which a process killed outright (SIGKILL, a power cut) leaves behind. False for an
    // unnamed temporary file and for contents that wait in memory or in an unnamed scratch file.
    bool temporary_is_named() const noexcept;

    struct State;

private:
    std::unique_ptr<State> s_;
};

// The whole contents at once, or produced in pieces by `produce`; an exception from `produce`
// propagates unchanged and leaves the target as it was.
void write_file(const std::filesystem::path& path, ByteView data, Mode mode = Mode::Default);
void write_file_with(const std::filesystem::path& path, const std::function<void(Sink&)>& produce,
                     Mode mode = Mode::Default);

// True when both paths name one existing regular file (same device and inode), links followed.
// A terminal or a pipe named twice (/dev/stdin and /dev/stdout on one terminal) is not one file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes the named temporary files of writes still in progress. Async-signal-safe: meant for a
// handler of SIGINT or SIGTERM that then ends the process. Unnamed temporary files need nothing.
void remove_pending_temporaries() noexcept;

// Test seam: contents up to this size wait in memory before the target may see them, larger ones
// in a scratch file. Returns the previous limit.
std::size_t set_memory_spool_limit(std::size_t bytes) noexcept;
// Test seam: a file being written is flushed towards the disk in the background after every
// this many bytes (the flush at the end finishes the job). Returns the previous step.
std::uint64_t set_sync_step(std::uint64_t bytes) noexcept;
// Test and benchmark seam: false sends large pieces through the page cache like small ones.
// Returns the previous setting.
bool set_uncached_writes(bool allowed) noexcept;
// Test seam: false makes every temporary file a named one, as on systems without unnamed files.
// Returns the previous setting.
bool set_unnamed_temporaries(bool allowed) noexcept;

}  // namespace orrelin::files
