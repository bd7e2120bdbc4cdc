#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>

#include "core/openssl.hpp"

namespace orrelin::files {

namespace fs = std::filesystem;

namespace {

// Python's repr() of a path: single quotes unless the text holds one and no double quote;
// backslashes, the quote and control characters escaped; bytes above ASCII kept (UTF-8 paths).
std::string python_repr(const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    void reset(int fd) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports close's own error (a deferred write error on some file systems).
    int close() noexcept {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

template <class Container>
Container read_whole(const fs::path& path) {
    int raw_fd;
    do raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (raw_fd < 0 && errno == EINTR);
    if (raw_fd < 0) fail_os(errno, path);
    Fd fd(raw_fd);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail_os(errno, path);
    if (S_ISDIR(st.st_mode)) fail_os(EISDIR, path);

    // The size is a hint only: files in /proc report 0, and a file may grow while being read.
    Container out;
    out.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            // Full: probe for more before growing, so an exact size hint costs no reallocation.
            char probe[4096];
            const ssize_t n = ::read(fd.get(), probe, sizeof probe);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail_os(errno, path);
            if (n == 0) break;
            out.insert(out.end(), probe, probe + n);
            used += static_cast<std::size_t>(n);
            out.resize(std::max(out.size(), used + used / 2));
            continue;
        }
        const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_os(errno, path);
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return out;
}

void ignore_sigxfsz() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGXFSZ, SIG_IGN); });
}

// A symbolic link is written through: the file it names is replaced, the link stays.
fs::path resolve_links(const fs::path& path) {
    fs::path target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
        std::error_code ec;
        const fs::path link = fs::read_symlink(target, ec);
        if (ec) return target;
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    fail_os(ELOOP, path);
}

std::string temp_name(const std::string& name) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint8_t random[6];
    ossl::random_bytes(random, sizeof random);
    // Leave room for the decoration within the usual 255-byte limit on a name.
    std::string out(1, '.');
    out.append(name, 0, 200);
    out += '.';
    for (const std::uint8_t b : random) out += alphabet[b % 62];
    out += ".tmp";
    return out;
}

// The temporary file: removed on every path out except a completed rename.
class TempFile {
public:
    TempFile(const fs::path& target, const fs::path& reported, Mode mode) : fd_(-1) {
        fs::path folder = target.parent_path();
        if (folder.empty()) folder = ".";
        const std::string name = target.filename().string();
        const mode_t perms = mode == Mode::OwnerOnly ? 0600 : 0666;
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = folder / temp_name(name);
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms);
            if (fd >= 0) {
                fd_.reset(fd);
                armed_ = true;
                return;
            }
            if (errno != EEXIST && errno != EINTR) fail_os(errno, reported);
        }
        fail_os(EEXIST, reported);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_.get() >= 0) fd_.close();
        if (armed_) ::unlink(path_.c_str());
    }

    int fd() const noexcept { return fd_.get(); }
    const fs::path& path() const noexcept { return path_; }
    int close() noexcept { return fd_.close(); }
    void disarm() noexcept { armed_ = false; }

private:
    Fd fd_;
    fs::path path_;
    bool armed_ = false;
};

void write_fully(int fd, const std::uint8_t* data, std::size_t n, const fs::path& reported) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) fail_os(errno, reported);
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

struct AlignedFree {
    std::size_t size;
    void operator()(std::uint8_t* p) const noexcept {
        secure_wipe(p, size);
        std::free(p);
    }
};

// Gathers small pieces into whole writes; the buffer may hold plaintext, so it is wiped.
//
// A regular file also takes the middle of a large piece with O_DIRECT, switched on for it alone:
// the data goes from the caller's memory to the disk with no copy into the page cache, which for
// a file of a gigabyte is both the kernel's copy and a gigabyte of fresh page-cache memory.
// Direct writes cover block-aligned ranges only. Where the file system refuses O_DIRECT (tmpfs,
// some network file systems) everything is buffered.
class FileSink final : public Sink {
public:
    // `regular`: a regular file, flushed to disk and written directly where it can be; otherwise
    // a device or a pipe.
    FileSink(int fd, const fs::path& reported, bool regular) : fd_(fd), reported_(reported), regular_(regular) {}

    void put(ByteView piece) override {
        if (piece.empty()) return;
        if (piece.size() >= kDirectMin && regular_ && direct_usable_) return put_direct(piece);
        if (used_ + piece.size() > kCapacity) flush();
        if (piece.size() >= kCapacity) return write_out(piece.data(), piece.size());
        if (buf_.empty()) buf_.resize(kCapacity);
        std::memcpy(buf_.data() + used_, piece.data(), piece.size());
        used_ += piece.size();
    }

    // A device or a pipe has no disk to flush to: it is written, and that is all.
    void sync() override {
        flush();
        if (regular_ && ::fsync(fd_) != 0) fail_os(errno, reported_);
    }

    void flush() {
        write_out(buf_.data(), used_);
        used_ = 0;
    }

private:
    static constexpr std::size_t kCapacity = 256 * 1024;
    static constexpr std::size_t kAlign = 4096;          // the largest logical block size in use
    static constexpr std::size_t kDirectMin = 1 << 20;   // smaller pieces are not worth it
    static constexpr std::size_t kDirectChunk = 8 << 20; // one request at a time
    static constexpr std::size_t kBounce = 4 << 20;
    static constexpr std::size_t kHugePage = 2 << 20;

    void write_out(const std::uint8_t* data, std::size_t n) {
        write_fully(fd_, data, n, reported_);
        offset_ += n;
    }

    // Switches O_DIRECT on or off for the descriptor; false if the file system refuses it.
    bool set_direct(bool on) noexcept {
        const int flags = ::fcntl(fd_, F_GETFL);
        return flags != -1 && ::fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
    }

    void put_direct(ByteView piece) {
        // Bring the file offset to a block boundary through the buffer.
        const std::size_t lead = std::min(piece.size(), (kAlign - (offset_ + used_) % kAlign) % kAlign);
        put(piece.first(lead));
        piece = piece.subspan(lead);
        flush();
        const std::size_t body = piece.size() / kAlign * kAlign;
        std::size_t done = 0;
        if (set_direct(true)) {
            try {
                done = write_direct(piece.first(body));
            } catch (...) {
                set_direct(false);
                throw;
            }
            if (!set_direct(false)) fail_os(errno, reported_);
        }
        offset_ += done;
        piece = piece.subspan(done);
        if (done < body) direct_usable_ = false;  // refused: buffered from here on
        for (; !piece.empty();) {                 // the rest, buffered (less than a block, or all)
            const ByteView part = piece.first(std::min(piece.size(), kCapacity - 1));
            put(part);
            piece = piece.subspan(part.size());
        }
    }

    // Writes `body` (a multiple of kAlign, at a block-aligned offset) with O_DIRECT; returns how
    // much was written before the file system turned the request down as unaligned (EINVAL).
    std::size_t write_direct(ByteView body) {
        const bool aligned = reinterpret_cast<std::uintptr_t>(body.data()) % kAlign == 0;
        if (!aligned && !bounce_) {
            // Aligned for huge pages too: the kernel pins the pages of every direct request.
            auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, kBounce));
            if (p == nullptr) throw std::bad_alloc();
            advise_huge_pages(p, kBounce);
            bounce_.reset(p);
        }
        const std::size_t step = aligned ? kDirectChunk : kBounce;
        std::size_t done = 0;
        while (done < body.size()) {
            const std::size_t n = std::min(step, body.size() - done);
            const std::uint8_t* src = body.data() + done;
            if (!aligned) {
                std::memcpy(bounce_.get(), src, n);
                src = bounce_.get();
            }
            const ssize_t w = ::write(fd_, src, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EINVAL) break;
            if (w < 0) fail_os(errno, reported_);
            // A short direct write ends at a block boundary or at a limit: the rest is retried,
            // and buffered if it is not whole blocks.
            done += static_cast<std::size_t>(w);
            if (static_cast<std::size_t>(w) % kAlign != 0) break;
        }
        return done;
    }

    int fd_;
    const fs::path& reported_;
    bool regular_;
    bool direct_usable_ = true;
    std::unique_ptr<std::uint8_t, AlignedFree> bounce_{nullptr, AlignedFree{kBounce}};
    SecretBytes buf_;
    std::size_t used_ = 0;
    std::uint64_t offset_ = 0;
};

void write_into(const fs::path& target, const fs::path& reported, const std::function<void(Sink&)>& produce) {
    int raw_fd;
    do raw_fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    while (raw_fd < 0 && errno == EINTR);
    if (raw_fd < 0) fail_os(errno, reported);
    Fd fd(raw_fd);
    FileSink out(fd.get(), reported, false);
    produce(out);
    out.flush();
    if (fd.close() != 0) fail_os(errno, reported);
}

}  // namespace

void fail_os(int errnum, const fs::path& path) {
    ErrorKind kind = ErrorKind::OSError;
    switch (errnum) {
        case ENOENT:
        case ENOTDIR:
            kind = ErrorKind::FileNotFound;
            break;
        case EACCES:
        case EPERM:
            kind = ErrorKind::PermissionDenied;
            break;
        case EISDIR:
            kind = ErrorKind::IsADirectory;
            break;
        default:
            break;
    }
    fail(kind, "[Errno " + std::to_string(errnum) + "] " + std::strerror(errnum) + ": " +
                   python_repr(path.string()));
}

Bytes read_all(const fs::path& path) {
    return read_whole<Bytes>(path);
}

std::string read_text(const fs::path& path) {
    return read_whole<std::string>(path);
}

void write_atomic(const fs::path& path, ByteView data, Mode mode) {
    write_atomic_with(
        path, [&](Sink& sink) { sink.put(data); }, mode);
}

void write_atomic_with(const fs::path& path, const std::function<void(Sink&)>& produce, Mode mode) {
    ignore_sigxfsz();
    const fs::path target = resolve_links(path);
    if (target.filename().empty()) fail_os(EISDIR, path);

    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail_os(EISDIR, path);
        // Opening the file for writing would be refused; replacing it must be refused too.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail_os(errno, path);
        // A device or a pipe (/dev/null, a FIFO) is written into: renaming over it would put a
        // regular file in its place.
        if (!S_ISREG(st.st_mode)) return write_into(target, path, produce);
    } else if (errno != ENOENT) {
        fail_os(errno, path);
    }

    TempFile temp(target, path, mode);
    // The umask may have taken bits from 0600; owner-only means exactly read and write.
    if (mode == Mode::OwnerOnly && ::fchmod(temp.fd(), 0600) != 0) fail_os(errno, path);

    FileSink out(temp.fd(), path, true);
    produce(out);
    out.flush();

    if (::fsync(temp.fd()) != 0) fail_os(errno, path);
    if (temp.close() != 0) fail_os(errno, path);
    if (::rename(temp.path().c_str(), target.c_str()) != 0) fail_os(errno, path);
    temp.disarm();

    // Make the rename itself durable; the data is already in place if this fails.
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

}  // namespace orrelin::files
