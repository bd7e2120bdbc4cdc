// The system layer on Linux and other POSIX systems.
#include "core/sys/sys.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/base/types.hpp"
#include "core/sys/faults.hpp"

namespace orrelin {

// Rounds the start up and the end down to 2 MiB borders, so the advice covers only whole blocks
// inside the buffer. With `p` at 3 MiB and `n` of 6 MiB, the range is 4 to 8 MiB; a buffer that
// holds no whole block gets no call. The answer of madvise is dropped, as it is only advice.
void advise_huge_pages(void* p, std::size_t n) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = 2 * 1024 * 1024;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace orrelin

namespace orrelin::sys {

// Allocated by Opener::make and deleted by File::close, which closes `fd` first. The fault seam is
// handed its address to tell open files apart.
struct File::Handle {
    int fd;
};

// File's constructor from a Handle is private; this friend lets the free functions below use it.
// The File takes over `fd` and closes it.
struct Opener {
    static File make(int fd) { return File(new File::Handle{fd}); }
};

namespace {

// Answers -1 with errno still set, so callers must read errno before any other call. `mode` counts
// only with flags that create a file, and the umask is taken from it.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Symlink can come only from lstat, since stat and fstat describe the file behind a link.
Info info_of(const struct stat& st) {
    Info out;
    if (S_ISREG(st.st_mode))
        out.type = Type::Regular;
    else if (S_ISDIR(st.st_mode))
        out.type = Type::Directory;
    else if (S_ISLNK(st.st_mode))
        out.type = Type::Symlink;
    else
        out.type = Type::Other;
    // Drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
    out.perms = st.st_mode & 07777;
    out.links = st.st_nlink;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    return out;
}

// An empty TMPDIR counts as unset.
Path temp_folder() {
    const char* env = std::getenv("TMPDIR");
    return env != nullptr && *env != '\0' ? Path(env) : Path("/tmp");
}

// The system refuses unnamed files for this folder's file system (or knows none at all).
bool unnamed_unsupported(int err) {
    // EISDIR comes from a kernel that does not know O_TMPFILE: it sees only a folder being opened
    // for writing.
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

}  // namespace

// The values are positional, in the order of the struct's fields. Without O_TMPFILE the first and
// the third are false.
const Abilities& abilities() noexcept {
#if defined(__linux__)
    constexpr bool priorities = true;  // a nice value per thread
#else
    constexpr bool priorities = false;
#endif
#ifdef O_TMPFILE
    static constexpr Abilities a{true, true, true, priorities};
#else
    static constexpr Abilities a{false, true, false, priorities};
#endif
    return a;
}

// On an error `out` is left as it was.
int info(const Path& path, bool follow, Info& out) {
    if (const int err = faults::call(Op::Info).error) return err;
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
    out = info_of(st);
    return 0;
}

// readlink cuts a long target without saying so, so a full buffer may hold only part of it and is
// doubled. A target of 300 bytes fills the first 256, then fits in 512; one of exactly 256 also
// takes the second round.
int read_link(const Path& path, Path& out) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            out = buf;
            return 0;
        }
        buf.resize(buf.size() * 2);
    }
}

int check_writable(const Path& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Making an entry needs both write and search permission on the folder.
int check_can_create_in(const Path& folder) {
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// An inode number is unique only within its device, so both must match. When either path cannot be
// examined the answer is false, even for two equal paths.
bool same_file(const Path& a, const Path& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The 10 is an absolute nice value, not a step, so repeated calls do not add up. A refusal is
// ignored.
void yield_to_other_threads() noexcept {
#if defined(__linux__)
    // Linux keeps a nice value per thread.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#endif
}

std::optional<std::uint32_t> effective_uid() {
    return ::geteuid();
}

// Only the folder is resolved: resolving the whole path would follow the descriptor's link to the
// file behind it. /dev/fd/5 thus becomes folder /proc/PID/fd and number 5. The last component must
// itself be the number, so a name such as `stdout` gives nothing.
std::optional<int> descriptor_of(const Path& path) {
    const std::string name = path.filename().string();
    // Nine digits at most keep the number within an int for atoi below.
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    Path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    char real[PATH_MAX];
    if (::realpath(folder.c_str(), real) == nullptr) return std::nullopt;
    const std::string own = "/proc/" + std::to_string(::getpid());
    const std::string_view r = real;
    const bool process_fds = r == own + "/fd";
    // /proc/thread-self/fd: /proc/PID/task/TID/fd.
    const bool thread_fds = r.starts_with(own + "/task/") && r.ends_with("/fd");
    if (!process_fds && !thread_fds) return std::nullopt;
    const int fd = std::atoi(name.c_str());
    // The name may be well formed and still belong to no open descriptor.
    if (::fcntl(fd, F_GETFD) == -1) return std::nullopt;
    return fd;
}

// ---- File ----------------------------------------------------------------------------------------

int File::info(Info& out) const {
    if (const int err = faults::call(Op::FileInfo).error) return err;
    struct stat st {};
    if (::fstat(h_->fd, &st) != 0) return errno;
    out = info_of(st);
    return 0;
}

// The fault's error is answered after the loop, so that a Short fault writes its part first: of
// 100 bytes, 50 go out and then the error comes back. After a real error, the bytes already
// written stay in the file and their count is not reported.
int File::write(const void* data, std::size_t n) {
    const faults::Verdict fault = faults::call(Op::Write, h_, n);
    n = std::min(n, fault.limit);
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(h_->fd, p, n);
        // This must come before `p` and `n` move, as `w` is -1 here.
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return fault.error;
}

// The end of the file is no error: the answer is 0 with `got` below `n`, so callers must compare
// the two. After an error `got` holds what was read before it.
int File::read(void* out, std::size_t n, std::size_t& got) {
    got = 0;
    const faults::Verdict fault = faults::read_call(Op::Read, h_, n, [&] {
        const off_t at = ::lseek(h_->fd, 0, SEEK_CUR);
        // A pipe has no offset; the seam is told 0.
        return at < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(at);
    });
    if (fault.error != 0) return fault.error;
    n = std::min(n, fault.limit);
    auto* p = static_cast<std::uint8_t*>(out);
    while (got < n) {
        const ssize_t r = ::read(h_->fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

// pread leaves the file's own offset alone, so this does not disturb read or write. With `offset`
// 1000 and `n` 300, a first answer of 200 bytes is followed by a request for 100 at 1200.
int File::read_at(void* out, std::size_t n, std::uint64_t offset, std::size_t& got) {
    got = 0;
    const faults::Verdict fault = faults::read_call(Op::ReadAt, h_, n, [&] { return offset; });
    if (fault.error != 0) return fault.error;
    n = std::min(n, fault.limit);
    auto* p = static_cast<std::uint8_t*>(out);
    while (got < n) {
        const ssize_t r = ::pread(h_->fd, p + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

int File::seek(std::uint64_t offset) {
    if (const int err = faults::call(Op::Seek).error) return err;
    return ::lseek(h_->fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

int File::size(std::uint64_t& out) const {
    if (const int err = faults::call(Op::FileInfo).error) return err;
    struct stat st {};
    if (::fstat(h_->fd, &st) != 0) return errno;
    out = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

// The file offset stays where it was; a file made longer reads as zeros in the new part.
int File::truncate(std::uint64_t n) {
    if (const int err = faults::call(Op::Truncate).error) return err;
    int rc;
    do rc = ::ftruncate(h_->fd, static_cast<off_t>(n));
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int File::reserve(std::uint64_t n) {
    if (const int err = faults::call(Op::Reserve).error) return err;
    // Room set aside beyond the size does not count against a file-size limit; the writes would.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && n > limit.rlim_cur)
        return EFBIG;
#if defined(__linux__)
    // fallocate refuses a length of zero with EINVAL.
    if (n == 0) return 0;
    if (::fallocate(h_->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(n)) == 0) return 0;
    return errno == EOPNOTSUPP ? ENOTSUP : errno;
#else
    (void)n;
    return ENOTSUP;
#endif
}

// fchmod ignores the umask, so the file gets exactly these bits, unlike at its creation.
int File::set_perms(unsigned perms) {
    if (const int err = faults::call(Op::SetPerms).error) return err;
    return ::fchmod(h_->fd, static_cast<mode_t>(perms)) == 0 ? 0 : errno;
}

void File::set_owner_if_allowed(std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid) {
    // An id of -1 tells fchown to leave that one unchanged.
    const uid_t u = uid ? static_cast<uid_t>(*uid) : static_cast<uid_t>(-1);
    const gid_t g = gid ? static_cast<gid_t>(*gid) : static_cast<gid_t>(-1);
    if (::fchown(h_->fd, u, g) == 0) return;
    // An ordinary user may still hand the file to another group of theirs; else it keeps the caller's.
    if (gid) {
        [[maybe_unused]] const int kept_callers = ::fchown(h_->fd, static_cast<uid_t>(-1), g);
    }
}

int File::keep() {
    return 0;
}

// The regular-file test comes before fsync, which fails on a pipe with EINVAL.
int File::sync() {
    if (const int err = faults::call(Op::Sync).error) return err;
    struct stat st {};
    if (::fstat(h_->fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return 0;
    return ::fsync(h_->fd) == 0 ? 0 : errno;
}

// Changes one bit and keeps the other status flags, such as append mode. They belong to the open
// file description, so on a File from open_descriptor the original descriptor changes too. Direct
// writes commonly need aligned buffers, lengths and offsets, which File::write does not arrange.
bool File::set_uncached(bool on) noexcept {
#ifdef O_DIRECT
    const int flags = ::fcntl(h_->fd, F_GETFL);
    return flags != -1 && ::fcntl(h_->fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
#else
    (void)on;
    return false;
#endif
}

// May be called again: a closed File answers 0. The destructor and move assignment rely on that.
int File::close() noexcept {
    if (h_ == nullptr) return 0;
    // Asked while the handle still exists, but answered only at the end, so that an injected
    // failure still releases the descriptor.
    const int injected = faults::call(Op::Close, h_).error;
    const int rc = ::close(h_->fd);
    // Saved before `delete`, which may change errno.
    const int err = rc == 0 ? 0 : errno;
    delete h_;
    h_ = nullptr;
    if (injected != 0) return injected;
    // EINTR from close leaves the descriptor closed on Linux; nothing was lost.
    return err == EINTR ? 0 : err;
}

// ---- Opening and naming ----------------------------------------------------------------------------

int open_read(const Path& path, File& out) {
    if (const int err = faults::call(Op::OpenRead).error) return err;
    const int fd = open_retrying(path.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    // Move assignment closes whatever file `out` held before; on a failure `out` is not touched.
    out = Opener::make(fd);
    return 0;
}

int open_existing(const Path& path, File& out) {
    if (const int err = faults::call(Op::OpenExisting).error) return err;
    const int fd = open_retrying(path.c_str(), O_WRONLY);
    if (fd < 0) return errno;
    out = Opener::make(fd);
    return 0;
}

int open_descriptor(int fd, File& out) {
    if (const int err = faults::call(Op::OpenDescriptor).error) return err;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) return errno;
    // The same error a write to a read-only descriptor would give, known before any work is done.
    if ((flags & O_ACCMODE) == O_RDONLY) return EBADF;
    // The File owns a duplicate, so closing it leaves the caller's `fd` open. Both share one
    // offset.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    out = Opener::make(copy);
    return 0;
}

namespace {

// Counts no fault itself, so create_unnamed and create_scratch each count under their own
// operation. The various refusals become ENOTSUP, which callers can tell from a real failure such
// as a full disk.
int open_unnamed(const Path& folder, unsigned perms, int access, File& out) {
#ifdef O_TMPFILE
    // A bare file name has an empty parent path, which open would refuse.
    const Path dir = folder.empty() ? Path(".") : folder;
    const int fd = open_retrying(dir.c_str(), O_TMPFILE | access, static_cast<mode_t>(perms));
    if (fd >= 0) {
        out = Opener::make(fd);
        return 0;
    }
    return unnamed_unsupported(errno) ? ENOTSUP : errno;
#else
    (void)folder;
    (void)perms;
    (void)access;
    (void)out;
    return ENOTSUP;
#endif
}

}  // namespace

int create_unnamed(const Path& folder, unsigned perms, File& out) {
    if (const int err = faults::call(Op::CreateUnnamed).error) return err;
    // O_EXCL must stay out of these flags: with O_TMPFILE it would forbid link_unnamed from naming
    // the file later.
    return open_unnamed(folder, perms, O_RDWR, out);
}

int create_new(const Path& path, unsigned perms, File& out) {
    if (const int err = faults::call(Op::CreateNew).error) return err;
    // O_EXCL also refuses a symbolic link at `path`, even one that leads nowhere.
    const int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(perms));
    if (fd < 0) return errno;
    out = Opener::make(fd);
    return 0;
}

int create_scratch(File& out) {
    if (const int err = faults::call(Op::CreateScratch).error) return err;
    // Written, then read back.
    if (open_unnamed(temp_folder(), 0600, O_RDWR, out) == 0) return 0;
    // mkostemp writes the chosen name over the X's, so it needs a string of its own, which unlink
    // then uses.
    std::string name = (temp_folder() / "orrelin-scratch-XXXXXX").string();
    int fd;
    do fd = ::mkostemp(name.data(), O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // It needs no name: it lives as long as its descriptor.
    ::unlink(name.c_str());
    out = Opener::make(fd);
    return 0;
}

Path scratch_folder() {
    return temp_folder();
}

int room_in(const Path& folder, std::uint64_t& available, std::uint64_t& total) {
    if (const int err = faults::call(Op::Info).error) return err;
    struct statvfs st {};
    int rc;
    do rc = ::statvfs((folder.empty() ? Path(".") : folder).c_str(), &st);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno;
    // f_bavail leaves out blocks kept for the superuser. Widening before the product avoids
    // overflow where the fields are 32 bits: 1000 blocks of 4096 give 4096000 bytes.
    available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    return 0;
}

// The /proc entry is a symbolic link to the open file, and AT_SYMLINK_FOLLOW makes linkat name
// that file rather than the link. `file` must still be open, and `as` must lie in the same file
// system.
int link_unnamed(File& file, const Path& as) {
    if (const int err = faults::call(Op::LinkUnnamed).error) return err;
    const std::string self = "/proc/self/fd/" + std::to_string(file.h_->fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, as.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Both paths must be in one file system; otherwise rename answers EXDEV and nothing moves.
int rename_over(const Path& from, const Path& to) {
    if (const int err = faults::call(Op::RenameOver).error) return err;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Removes a symbolic link itself, not its target.
int remove(const Path& path) {
    if (const int err = faults::call(Op::Remove).error) return err;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// Takes a plain string and skips the fault seam. unlink may change errno, which a signal handler
// must restore.
void remove_now(const char* path) noexcept {
    ::unlink(path);
}

int sync_folder(const Path& folder) {
    if (const int err = faults::call(Op::SyncFolder).error) return err;
    const Path dir = folder.empty() ? Path(".") : folder;
    const int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return errno;
    const int rc = ::fsync(fd);
    // Kept before close, which may overwrite errno.
    const int err = rc == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the data itself is on the disk.
    return err == EINVAL || err == EROFS ? 0 : err;
}

}  // namespace orrelin::sys
