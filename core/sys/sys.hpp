// The core's one door to the operating system: files, folders and what the system knows of
// them. Two implementations sit behind it, chosen when the core is built:
//   posix.cpp         Linux and other POSIX systems (unnamed temporary files, owners, descriptors);
//   portable.cpp      the C++ standard library and stdio, with guarded calls for macOS and Windows.
// Every call answers an errno value (0 for success) instead of throwing, so that the caller reports
// the failure under the path the user gave; io::fail_os maps it to an error kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orrelin::sys {

using Path = std::filesystem::path;

// What this implementation can do; tests of a missing ability say so and skip.
struct Abilities {
    bool unnamed_temporaries;  // a file with no name until it is linked into place
    bool owners;               // owners and groups, read and set
    bool descriptor_paths;     // /dev/stdout, /dev/fd/N recognised as this process's descriptors
    bool thread_priorities;    // a thread can give way to the others (yield_to_other_threads)
};
const Abilities& abilities() noexcept;

enum class Type { Regular, Directory, Symlink, Other };  // Other: a FIFO, a device, a socket

struct Info {
    Type type = Type::Regular;
    unsigned perms = 0;  // the permission bits, 07777
    std::uint64_t links = 1;
    std::optional<std::uint32_t> uid, gid;  // where the system has owners
};

// The system's own words for `err`, which a call of this layer answered on this thread: "[Errno N]"
// and strerror's text, or on Windows "[WinError N]" and Windows' text for the error behind it.
std::string describe_error(int err);

// `follow`: a symbolic link answers for the file it names.
int info(const Path& path, bool follow, Info& out);
int read_link(const Path& path, Path& out);
// Whether the caller, with its effective ids, may write to `path` (a file) or create in it (a folder).
int check_writable(const Path& path);
int check_can_create_in(const Path& folder);
// Both paths name the same existing file, links followed.
bool same_file(const Path& a, const Path& b);
std::optional<std::uint32_t> effective_uid();

// The calling thread gives way to the process's other threads when they all want the processor
// (work that can wait: it then fills the time the others leave). Nothing where the system cannot.
void yield_to_other_threads() noexcept;
// When `path` names one of this process's open descriptors through the system's descriptor
// folder (/proc/self/fd/N, reached from /dev/stdout or /dev/fd/N), that descriptor.
std::optional<int> descriptor_of(const Path& path);

// One open file. Closed by its destructor; close() reports close's own error.
class File {
public:
    File() noexcept = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const noexcept;
    int info(Info& out) const;
    // Whole writes and reads; reads answer fewer bytes only at the end of the file.
    int write(const void* data, std::size_t n);
    int read(void* out, std::size_t n, std::size_t& got);
    int read_at(void* out, std::size_t n, std::uint64_t offset, std::size_t& got);
    int seek(std::uint64_t offset);
    int size(std::uint64_t& out) const;
    int truncate(std::uint64_t n);
    // Sets aside room for `n` bytes without changing the size, so that a full disk is known before
    // any old byte is overwritten; ENOTSUP where the file system cannot.
    int reserve(std::uint64_t n);
    int set_perms(unsigned perms);
    // A file that create_new made stays once closed: until this, the system removes it when it is
    // closed or the process ends, where it can (Windows); elsewhere nothing to do, 0.
    int keep();
    // Owner and group where the caller may set them; the group alone where it may set only that.
    void set_owner_if_allowed(std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid);
    // Flushes the contents to the disk; a pipe or a device has no disk and answers 0.
    int sync();
    // Writes bypass the page cache from now on (or no longer); false where that is not offered.
    bool set_uncached(bool on) noexcept;
    int close() noexcept;

    struct Handle;

private:
    explicit File(Handle* h) noexcept : h_(h) {}
    Handle* h_ = nullptr;
    friend struct Opener;
    friend int link_unnamed(File& file, const Path& as);
};

int open_read(const Path& path, File& out);
// For writing into an existing file or device, at its start, without truncating or creating it.
int open_existing(const Path& path, File& out);
// This process's descriptor `fd`, written at its own offset (and its own append mode).
int open_descriptor(int fd, File& out);
// New files: `perms` less the umask, as for any new file (0666: an ordinary one, 0600: owner-only),
// given in the call that creates the file: no other user can open it at any moment unless `perms`
// lets them.
// A new file in `folder` with the permission bits `perms`, seen by nobody until it is linked into
// place with link_unnamed; ENOTSUP where the system or the folder's file system has no such files.
int create_unnamed(const Path& folder, unsigned perms, File& out);
// A new file at `path` with the permission bits `perms`, open for writing and reading back;
// EEXIST when the name is taken.
int create_new(const Path& path, unsigned perms, File& out);
// Scratch space for contents that must wait: unnamed, in the system's temporary folder, owner-only.
int create_scratch(File& out);
// The folder create_scratch makes its files in.
Path scratch_folder();
// The bytes an ordinary user may still write in the file system of `folder`, and its size; counted
// as an Info call by the fault seam.
int room_in(const Path& folder, std::uint64_t& available, std::uint64_t& total);
// The permission bits a new file created with `perms` in `folder` gets: under a default ACL of
// the folder (Linux), the ACL's owner, group-class and other entries within `perms`, as the
// system gives them; else `perms` less the umask.
unsigned new_file_perms(const Path& folder, unsigned perms);
// Gives an unnamed temporary file the name `as`; EEXIST when the name is taken.
int link_unnamed(File& file, const Path& as);
// Renames `from` over `to` (replacing it where it exists), as one step.
int rename_over(const Path& from, const Path& to);
int remove(const Path& path);
// The same for a signal handler: async-signal-safe, no allocation.
void remove_now(const char* path) noexcept;
// Makes the folder's entries (a rename) durable; where the system cannot, answers 0.
int sync_folder(const Path& folder);

// ---- Test seam: faults at the system calls ---------------------------------------------------------

// The calls above, as the fault seam counts them. The open kinds are one each; Read and ReadAt are
// File::read and File::read_at; Info is info() by path, FileInfo File::info and File::size. Sync is
// File::sync on the thread that made the guard, BackgroundSync the same on any other thread (the
// output layer's background flushes).
enum class Op : unsigned {
    OpenRead,
    OpenExisting,
    OpenDescriptor,
    CreateUnnamed,
    CreateNew,
    CreateScratch,
    Read,
    ReadAt,
    Write,
    Seek,
    Truncate,
    Reserve,
    SetPerms,
    Sync,
    BackgroundSync,
    LinkUnnamed,
    RenameOver,
    Remove,
    SyncFolder,
    Info,
    FileInfo,
    Close,
    Count_  // the number of operations
};
const char* name_of(Op op) noexcept;

// Counts the calls of every operation, on every thread, while it lives. One at a time: a Fault
// counts too, and the two never live together.
class CallCount {
public:
    CallCount();
    CallCount(const CallCount&) = delete;
    CallCount& operator=(const CallCount&) = delete;
    ~CallCount();
    std::uint64_t calls(Op op) const noexcept;
};

// Makes the nth call (from 1) of `op` fail while it lives, counting as CallCount does.
//   Fail:  the call does nothing and answers `error`; a failed close still releases the file.
//   Short: a read answers fewer bytes than asked (half), as if the file ended there: while it is
//          open, no read of that file answers bytes from that offset on (`error` unused, 0). A
//          write writes half of its bytes, then answers `error` (ENOSPC, say). Other operations
//          fail as with Fail.
// Disarmed, each call costs one relaxed atomic load.
class Fault {
public:
    enum class Effect { Fail, Short };
    Fault(Op op, std::uint64_t nth, int error, Effect effect = Effect::Fail);
    Fault(const Fault&) = delete;
    Fault& operator=(const Fault&) = delete;
    ~Fault();
    // Whether the nth call came.
    bool fired() const noexcept;
    std::uint64_t calls(Op o) const noexcept;
};

}  // namespace orrelin::sys
