// The system layer in portable terms: the C++ standard library and stdio, with the few calls
// that macOS and Windows need for durability and replacement behind guards. It is the layer of
// the macOS and Windows builds, and is built and tested on Linux too (ORRELIN_PORTABLE_SYS).
#include "core/sys/sys.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#if defined(__unix__) || defined(__APPLE__)
#define ORRELIN_HAS_UNISTD 1
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "core/sys/windows.hpp"
#endif

#include "core/base/types.hpp"
#include "core/sys/faults.hpp"

namespace orrelin {

void advise_huge_pages(void*, std::size_t) noexcept {}

}  // namespace orrelin

namespace orrelin::sys {

namespace fs = std::filesystem;

struct File::Handle {
    std::FILE* f;
    Path path;        // empty for scratch space
    std::mutex lock;  // stdio has one position per stream; positioned reads take turns
};

struct Opener {
    static File make(std::FILE* f, Path path) { return File(new File::Handle{f, std::move(path), {}}); }
};

namespace {

// The errno value of a standard-library error.
int errno_of(const std::error_code& ec) {
    const int v = ec.default_error_condition().value();
    return v != 0 ? v : EIO;
}

int last_errno() {
    return errno != 0 ? errno : EIO;
}

Type type_of(fs::file_type t) {
    switch (t) {
        case fs::file_type::regular:
            return Type::Regular;
        case fs::file_type::directory:
            return Type::Directory;
        case fs::file_type::symlink:
            return Type::Symlink;
        default:
            return Type::Other;
    }
}

int seek_to(std::FILE* f, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0 ? 0 : last_errno();
#else
    return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : last_errno();
#endif
}

int read_from(std::FILE* f, void* out, std::size_t n, std::size_t& got) {
    errno = 0;
    got = std::fread(out, 1, n, f);
    return got < n && std::ferror(f) ? last_errno() : 0;
}

std::int64_t tell(std::FILE* f) {
#ifdef _WIN32
    return _ftelli64(f);
#else
    return static_cast<std::int64_t>(::ftello(f));
#endif
}

}  // namespace

const Abilities& abilities() noexcept {
#ifdef ORRELIN_HAS_UNISTD
    static constexpr Abilities a{false, true, true, false};
#else
    static constexpr Abilities a{false, false, false, false};
#endif
    return a;
}

#ifdef _WIN32
// What the handle of an open file tells: its type, the read-only attribute as the write bits, its links.
int info_of_handle(HANDLE h, Info& out) {
    out = Info{};
    const DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        out.type = Type::Other;
        out.perms = 0666;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!GetFileInformationByHandle(h, &fi)) {
        // A standard handle inherited for a redirected file may not tell more than its type (Wine's
        // do not): a file on a disk, then, with one name.
        if (GetLastError() != ERROR_INVALID_HANDLE) return windows::last_error();
        out.type = Type::Regular;
        out.perms = 0666;
        return 0;
    }
    const bool folder = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.type = folder ? Type::Directory : Type::Regular;
    out.perms = (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    if (folder) out.perms |= 0111;
    out.links = fi.nNumberOfLinks;
    return 0;
}

// Opens `path` for its attributes only (folders too; a link itself unless `follow`).
HANDLE open_for_info(const Path& path, bool follow) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(windows::api_path(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}
#endif

int info(const Path& path, bool follow, Info& out) {
    if (const int err = faults::call(Op::Info).error) return err;
#ifdef _WIN32
    if (windows::standard_descriptor(path)) {
        out = Info{};
        out.type = Type::Other;
        out.perms = 0666;
        return 0;
    }
    HANDLE h = open_for_info(path, follow);
    if (h == INVALID_HANDLE_VALUE) return windows::last_error();
    int err = info_of_handle(h, out);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (err == 0 && !follow && GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK)
        out.type = Type::Symlink;
    CloseHandle(h);
    return err;
#endif
    std::error_code ec;
    const fs::file_status st = follow ? fs::status(path, ec) : fs::symlink_status(path, ec);
    if (ec) return errno_of(ec);
    if (st.type() == fs::file_type::not_found) return ENOENT;
    out = Info{};
    out.type = type_of(st.type());
    out.perms = static_cast<unsigned>(st.permissions()) & 07777;
    if (out.type != Type::Symlink) {
        const auto links = fs::hard_link_count(path, ec);
        out.links = ec ? 1 : links;
    }
#ifdef ORRELIN_HAS_UNISTD
    struct stat s {};
    if ((follow ? ::stat(path.c_str(), &s) : ::lstat(path.c_str(), &s)) == 0) {
        out.uid = s.st_uid;
        out.gid = s.st_gid;
    }
#endif
    return 0;
}

int read_link(const Path& path, Path& out) {
    std::error_code ec;
    out = fs::read_symlink(path, ec);
    return ec ? errno_of(ec) : 0;
}

int check_writable(const Path& path) {
#ifdef ORRELIN_HAS_UNISTD
    return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
#elif defined(_WIN32)
    Info i;
    if (const int err = info(path, true, i)) return err;
    return (i.perms & 0200) != 0 ? 0 : EACCES;
#else
    std::error_code ec;
    const fs::perms p = fs::status(path, ec).permissions();
    if (ec) return errno_of(ec);
    return (p & fs::perms::owner_write) != fs::perms::none ? 0 : EACCES;
#endif
}

int check_can_create_in(const Path& folder) {
#ifdef ORRELIN_HAS_UNISTD
    return ::access((folder.empty() ? Path(".") : folder).c_str(), W_OK | X_OK) == 0 ? 0 : errno;
#else
    (void)folder;
    return 0;  // found out by trying
#endif
}

bool same_file(const Path& a, const Path& b) {
#ifdef _WIN32
    // The volume and the file index name a file, whatever path reached it.
    BY_HANDLE_FILE_INFORMATION fa{}, fb{};
    HANDLE ha = open_for_info(a, true);
    HANDLE hb = open_for_info(b, true);
    const bool both = ha != INVALID_HANDLE_VALUE && hb != INVALID_HANDLE_VALUE &&
                      GetFileInformationByHandle(ha, &fa) && GetFileInformationByHandle(hb, &fb);
    if (ha != INVALID_HANDLE_VALUE) CloseHandle(ha);
    if (hb != INVALID_HANDLE_VALUE) CloseHandle(hb);
    return both && fa.dwVolumeSerialNumber == fb.dwVolumeSerialNumber &&
           fa.nFileIndexHigh == fb.nFileIndexHigh && fa.nFileIndexLow == fb.nFileIndexLow;
#endif
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

void yield_to_other_threads() noexcept {}

std::optional<std::uint32_t> effective_uid() {
#ifdef ORRELIN_HAS_UNISTD
    return ::geteuid();
#else
    return std::nullopt;
#endif
}

std::optional<int> descriptor_of(const Path& path) {
#ifdef ORRELIN_HAS_UNISTD
    // /dev/fd/N (macOS, the BSDs) or /proc/PID/fd/N (Linux), reached through /dev/stdout and the like.
    const std::string name = path.filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::error_code ec;
    const Path folder = fs::canonical(path.parent_path().empty() ? Path(".") : path.parent_path(), ec);
    if (ec) return std::nullopt;
    const std::string f = folder.string();
    if (f != "/dev/fd" && f != "/proc/" + std::to_string(::getpid()) + "/fd") return std::nullopt;
    const int fd = std::stoi(name);
    if (::fcntl(fd, F_GETFD) == -1) return std::nullopt;
    return fd;
#elif defined(_WIN32)
    // Standard input is read through open_read; the output streams are written as descriptors.
    const std::optional<int> fd = windows::standard_descriptor(path);
    if (fd && *fd == 0) return std::nullopt;
    return fd;
#else
    (void)path;
    return std::nullopt;
#endif
}

// ---- File ----------------------------------------------------------------------------------------

int File::info(Info& out) const {
    if (const int err = faults::call(Op::FileInfo).error) return err;
#ifdef ORRELIN_HAS_UNISTD
    struct stat s {};
    if (::fstat(::fileno(h_->f), &s) != 0) return errno;
    out = Info{};
    out.type = S_ISREG(s.st_mode) ? Type::Regular : S_ISDIR(s.st_mode) ? Type::Directory : Type::Other;
    out.perms = s.st_mode & 07777;
    out.links = s.st_nlink;
    out.uid = s.st_uid;
    out.gid = s.st_gid;
    return 0;
#elif defined(_WIN32)
    return info_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(h_->f))), out);
#else
    if (h_->path.empty()) {
        out = Info{};
        return 0;
    }
    return sys::info(h_->path, true, out);
#endif
}

int File::write(const void* data, std::size_t n) {
    const faults::Verdict fault = faults::call(Op::Write, h_, n);
    n = std::min(n, fault.limit);
    std::lock_guard<std::mutex> hold(h_->lock);
    errno = 0;
    if (n != 0 && std::fwrite(data, 1, n, h_->f) != n) return last_errno();
    return fault.error;
}

int File::read(void* out, std::size_t n, std::size_t& got) {
    got = 0;
    const faults::Verdict fault = faults::read_call(Op::Read, h_, n, [&] {
        const std::int64_t at = tell(h_->f);
        return at < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(at);
    });
    if (fault.error != 0) return fault.error;
    return read_from(h_->f, out, std::min(n, fault.limit), got);
}

int File::read_at(void* out, std::size_t n, std::uint64_t offset, std::size_t& got) {
    // A positioned read leaves the stream's position where it was, as pread does, so that a
    // writer on another thread goes on at its own place.
    got = 0;
    const faults::Verdict fault = faults::read_call(Op::ReadAt, h_, n, [&] { return offset; });
    if (fault.error != 0) return fault.error;
    n = std::min(n, fault.limit);
    std::lock_guard<std::mutex> hold(h_->lock);
    if (std::fflush(h_->f) != 0) return last_errno();
    const auto was = tell(h_->f);
    if (was < 0) return last_errno();
    if (const int err = seek_to(h_->f, offset)) return err;
    const int err = read_from(h_->f, out, n, got);
    if (const int back = seek_to(h_->f, static_cast<std::uint64_t>(was))) return err != 0 ? err : back;
    return err;
}

int File::seek(std::uint64_t offset) {
    if (const int err = faults::call(Op::Seek).error) return err;
    // Under the lock of read_at, which moves the same position.
    std::lock_guard<std::mutex> hold(h_->lock);
    if (std::fflush(h_->f) != 0) return last_errno();
    return seek_to(h_->f, offset);
}

int File::size(std::uint64_t& out) const {
    if (const int err = faults::call(Op::FileInfo).error) return err;
#ifdef ORRELIN_HAS_UNISTD
    struct stat s {};
    if (::fstat(::fileno(h_->f), &s) != 0) return errno;
    out = static_cast<std::uint64_t>(s.st_size);
    return 0;
#elif defined(_WIN32)
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(h_->f))), &n))
        return windows::last_error();
    out = static_cast<std::uint64_t>(n.QuadPart);
    return 0;
#else
    std::error_code ec;
    out = fs::file_size(h_->path, ec);
    return ec ? errno_of(ec) : 0;
#endif
}

int File::truncate(std::uint64_t n) {
    if (const int err = faults::call(Op::Truncate).error) return err;
    if (std::fflush(h_->f) != 0) return last_errno();
#ifdef ORRELIN_HAS_UNISTD
    return ::ftruncate(::fileno(h_->f), static_cast<off_t>(n)) == 0 ? 0 : errno;
#elif defined(_WIN32)
    return _chsize_s(_fileno(h_->f), static_cast<__int64>(n)) == 0 ? 0 : last_errno();
#else
    std::error_code ec;
    fs::resize_file(h_->path, n, ec);
    return ec ? errno_of(ec) : 0;
#endif
}

int File::reserve(std::uint64_t n) {
    if (const int err = faults::call(Op::Reserve).error) return err;
#ifdef ORRELIN_HAS_UNISTD
    // A file-size limit would stop the writes part way; it is known now.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && n > limit.rlim_cur)
        return EFBIG;
#else
    (void)n;
#endif
    return ENOTSUP;
}

int File::set_perms(unsigned perms) {
    if (const int err = faults::call(Op::SetPerms).error) return err;
    if (h_->path.empty()) return ENOTSUP;
#ifdef _WIN32
    return windows::set_access(h_->f, h_->path, perms);
#endif
    std::error_code ec;
    fs::permissions(h_->path, static_cast<fs::perms>(perms & 07777), fs::perm_options::replace, ec);
    return ec ? errno_of(ec) : 0;
}

void File::set_owner_if_allowed(std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid) {
#ifdef ORRELIN_HAS_UNISTD
    const int fd = ::fileno(h_->f);
    const uid_t u = uid ? static_cast<uid_t>(*uid) : static_cast<uid_t>(-1);
    const gid_t g = gid ? static_cast<gid_t>(*gid) : static_cast<gid_t>(-1);
    // An ordinary user may still hand the file to another group of theirs; else it keeps the caller's.
    if (::fchown(fd, u, g) != 0 && gid) {
        [[maybe_unused]] const int kept_callers = ::fchown(fd, static_cast<uid_t>(-1), g);
    }
#else
    (void)uid;
    (void)gid;
#endif
}

int File::keep() {
#ifdef _WIN32
    if (!h_->path.empty()) return windows::keep(h_->f);
#endif
    return 0;
}

int File::sync() {
    if (const int err = faults::call(Op::Sync).error) return err;
    // A writer on another thread may be between a seek and its write.
    std::lock_guard<std::mutex> hold(h_->lock);
    if (std::fflush(h_->f) != 0) return last_errno();
#if defined(__APPLE__)
    // fsync on macOS leaves the data in the drive's cache; F_FULLFSYNC asks the drive to write it.
    const int fd = ::fileno(h_->f);
    struct stat s {};
    if (::fstat(fd, &s) != 0) return errno;
    if (!S_ISREG(s.st_mode)) return 0;
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    return ::fsync(fd) == 0 ? 0 : errno;
#elif defined(ORRELIN_HAS_UNISTD)
    const int fd = ::fileno(h_->f);
    struct stat s {};
    if (::fstat(fd, &s) != 0) return errno;
    if (!S_ISREG(s.st_mode)) return 0;
    return ::fsync(fd) == 0 ? 0 : errno;
#elif defined(_WIN32)
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(h_->f)));
    if (GetFileType(h) != FILE_TYPE_DISK) return 0;
    return FlushFileBuffers(h) ? 0 : windows::last_error();
#else
    return 0;
#endif
}

bool File::set_uncached(bool on) noexcept {
#if defined(__APPLE__)
    return std::fflush(h_->f) == 0 && ::fcntl(::fileno(h_->f), F_NOCACHE, on ? 1 : 0) != -1;
#else
    (void)on;
    return false;
#endif
}

int File::close() noexcept {
    if (h_ == nullptr) return 0;
    const int injected = faults::call(Op::Close, h_).error;
    errno = 0;
    const int rc = std::fclose(h_->f);
    const int err = rc == 0 ? 0 : last_errno();
    delete h_;
    h_ = nullptr;
    return injected != 0 ? injected : err;
}

// ---- Opening and naming ----------------------------------------------------------------------------

int open_read(const Path& path, File& out) {
    if (const int err = faults::call(Op::OpenRead).error) return err;
#ifdef _WIN32
    if (const std::optional<int> fd = windows::standard_descriptor(path)) {
        std::FILE* f = _fdopen(_dup(*fd), "rb");
        if (f == nullptr) return last_errno();
        out = Opener::make(f, Path());
        return 0;
    }
    int err = 0;
    std::FILE* stream = windows::open_stream(path, windows::Opening::Read, err);
    if (stream == nullptr) return err;
    out = Opener::make(stream, path);
    return 0;
#endif
    errno = 0;
    std::FILE* f = std::fopen(path.string().c_str(), "rb");
    if (f == nullptr) return last_errno();
    out = Opener::make(f, path);
    return 0;
}

int open_existing(const Path& path, File& out) {
    if (const int err = faults::call(Op::OpenExisting).error) return err;
    std::error_code ec;
    // A regular file is written from its start without truncating it; a pipe or a device is
    // opened for writing as it is.
    const bool regular = fs::is_regular_file(path, ec);
#ifdef _WIN32
    int err = 0;
    std::FILE* stream =
        windows::open_stream(path, regular ? windows::Opening::ReadWrite : windows::Opening::Write, err);
    if (stream == nullptr) return err;
    out = Opener::make(stream, path);
    return 0;
#endif
    errno = 0;
    std::FILE* f = std::fopen(path.string().c_str(), regular ? "r+b" : "wb");
    if (f == nullptr) return last_errno();
    out = Opener::make(f, path);
    return 0;
}

int open_descriptor(int fd, File& out) {
    if (const int err = faults::call(Op::OpenDescriptor).error) return err;
#ifdef ORRELIN_HAS_UNISTD
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) return errno;
    if ((flags & O_ACCMODE) == O_RDONLY) return EBADF;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    // fdopen never truncates: the writes continue at the descriptor's own offset.
    std::FILE* f = ::fdopen(copy, "wb");
    if (f == nullptr) {
        const int err = last_errno();
        ::close(copy);
        return err;
    }
    out = Opener::make(f, Path());
    return 0;
#elif defined(_WIN32)
    // Writes in binary mode, whatever the descriptor's own mode is: data passes as it is.
    const int copy = _dup(fd);
    if (copy < 0) return last_errno();
    _setmode(copy, _O_BINARY);
    std::FILE* f = _fdopen(copy, "wb");
    if (f == nullptr) {
        const int err = last_errno();
        _close(copy);
        return err;
    }
    out = Opener::make(f, Path());
    return 0;
#else
    (void)fd;
    (void)out;
    return ENOTSUP;
#endif
}

int create_unnamed(const Path&, unsigned, File&) {
    if (const int err = faults::call(Op::CreateUnnamed).error) return err;
    return ENOTSUP;
}

int create_new(const Path& path, unsigned perms, File& out) {
    if (const int err = faults::call(Op::CreateNew).error) return err;
#ifdef ORRELIN_HAS_UNISTD
    // The bits come with the file, in the call that makes it: a stream opened by name would take
    // the umask's bits, readable by others until a chmod.
    int fd;
    do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perms));
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    errno = 0;
    std::FILE* f = ::fdopen(fd, "w+b");  // over a descriptor, w+ truncates nothing
    if (f == nullptr) {
        const int err = last_errno();
        ::close(fd);
        ::unlink(path.c_str());
        return err;
    }
    out = Opener::make(f, path);
    return 0;
#else
#ifdef _WIN32
    int opened = 0;
    std::FILE* f = windows::open_stream(path, windows::Opening::CreateNew, opened);
    if (f == nullptr) return opened;
#else
    errno = 0;
    std::FILE* f = std::fopen(path.string().c_str(), "w+bx");
    if (f == nullptr) return last_errno();
#endif
    out = Opener::make(f, path);
    // 0666 is an ordinary new file, which the C library already made with the umask taken off.
    if (const int err = perms == 0666 ? 0 : out.set_perms(perms)) {
        out.close();
        sys::remove(path);
        return err;
    }
    return 0;
#endif
}

int create_scratch(File& out) {
    if (const int err = faults::call(Op::CreateScratch).error) return err;
#ifdef _WIN32
    // The C library's tmpfile() makes its file in the root of the drive, which users may not
    // write to: a file in the user's temporary folder that Windows deletes when it is closed.
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"orl", 0, name) == 0)
        return windows::last_error();
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const int err = windows::last_error();
        DeleteFileW(name);
        return err;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    std::FILE* stream = fd < 0 ? nullptr : _fdopen(fd, "w+b");
    if (stream == nullptr) {
        const int err = last_errno();
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(h);
        return err;
    }
    out = Opener::make(stream, Path());
    return 0;
#endif
#ifdef ORRELIN_HAS_UNISTD
    // In the temporary folder the user chose (tmpfile() may take another), owner-only from the
    // start (mkstemp's 0600), and nameless as soon as it is open.
    std::string name = (scratch_folder() / "orrelin-scratch-XXXXXX").string();
    int fd;
    do fd = ::mkstemp(name.data());
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    ::unlink(name.c_str());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    errno = 0;
    std::FILE* f = ::fdopen(fd, "w+b");
    if (f == nullptr) {
        const int err = last_errno();
        ::close(fd);
        return err;
    }
#else
    errno = 0;
    std::FILE* f = std::tmpfile();
    if (f == nullptr) return last_errno();
#endif
    out = Opener::make(f, Path());
    return 0;
}

Path scratch_folder() {
    std::error_code ec;
    Path folder = fs::temp_directory_path(ec);
    return ec ? Path(".") : folder;
}

int room_in(const Path& folder, std::uint64_t& available, std::uint64_t& total) {
    if (const int err = faults::call(Op::Info).error) return err;
    std::error_code ec;
    const fs::space_info room = fs::space(folder, ec);
    if (ec) return errno_of(ec);
    available = room.available;
    total = room.capacity;
    return 0;
}

int link_unnamed(File&, const Path&) {
    if (const int err = faults::call(Op::LinkUnnamed).error) return err;
    return ENOTSUP;
}

int rename_over(const Path& from, const Path& to) {
    if (const int err = faults::call(Op::RenameOver).error) return err;
#ifdef _WIN32
    // One step that replaces the target, flushed before it returns (no folder to sync after).
    const std::wstring target = windows::api_path(to);
    if (MoveFileExW(windows::api_path(from).c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    const DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
        // Windows says only "access denied" when another process holds the target open; asking for
        // the right to delete it tells that case apart, and the report names it.
        HANDLE h = CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
            return windows::from_win32(ERROR_SHARING_VIOLATION);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    return windows::from_win32(code);
#else
    errno = 0;
    return std::rename(from.string().c_str(), to.string().c_str()) == 0 ? 0 : last_errno();
#endif
}

int remove(const Path& path) {
    if (const int err = faults::call(Op::Remove).error) return err;
#ifdef _WIN32
    return DeleteFileW(windows::api_path(path).c_str()) ? 0 : windows::last_error();
#endif
    errno = 0;
    return std::remove(path.string().c_str()) == 0 ? 0 : last_errno();
}

void remove_now(const char* path) noexcept {
#ifdef _WIN32
    // The name is UTF-8; the console's handler thread may convert it, without allocating.
    wchar_t wide[4096];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 4096) > 0) DeleteFileW(wide);
#else
    std::remove(path);
#endif
}

int sync_folder(const Path& folder) {
    if (const int err = faults::call(Op::SyncFolder).error) return err;
#ifdef ORRELIN_HAS_UNISTD
    const Path dir = folder.empty() ? Path(".") : folder;
    const int fd = ::open(dir.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    const int rc = ::fsync(fd);
    const int err = rc == 0 ? 0 : errno;
    ::close(fd);
    return err == EINVAL || err == EROFS ? 0 : err;
#else
    (void)folder;
    return 0;  // Windows flushes the rename itself (MOVEFILE_WRITE_THROUGH)
#endif
}

}  // namespace orrelin::sys
