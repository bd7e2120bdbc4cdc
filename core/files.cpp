#include "core/files.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#ifdef _WIN32
#include <malloc.h>
#endif

#include "core/openssl.hpp"
#include "core/sys.hpp"
#include "core/text/repr.hpp"

namespace orrelin::files {

namespace fs = std::filesystem;

namespace {

void check(int err, const fs::path& reported) {
    if (err != 0) fail_os(err, reported);
}

template <class Container>
Container read_whole(const fs::path& path) {
    sys::File in;
    check(sys::open_read(path, in), path);
    sys::Info info;
    check(in.info(info), path);
    if (info.type == sys::Type::Directory) fail_os(EISDIR, path);

    // The size is a hint only: files in /proc report 0, and a file may grow while being read.
    std::uint64_t hint = 0;
    if (info.type == sys::Type::Regular) check(in.size(hint), path);
    Container out;
    out.resize(static_cast<std::size_t>(hint));
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            // Full: probe for more before growing, so an exact size hint costs no reallocation.
            char probe[4096];
            std::size_t n = 0;
            check(in.read(probe, sizeof probe, n), path);
            if (n == 0) break;
            out.insert(out.end(), probe, probe + n);
            used += n;
            out.resize(std::max(out.size(), used + used / 2));
            continue;
        }
        std::size_t n = 0;
        check(in.read(reinterpret_cast<char*>(out.data()) + used, out.size() - used, n), path);
        if (n == 0) break;
        used += n;
    }
    out.resize(used);
    return out;
}

fs::path folder_of(const fs::path& p) {
    fs::path folder = p.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

void ignore_sigxfsz() {
#ifdef SIGXFSZ
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGXFSZ, SIG_IGN); });
#endif
}

// A hidden name beside the target, within the usual 255-byte limit on a name.
fs::path hidden_name(const fs::path& target) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint8_t random[6];
    ossl::random_bytes(random, sizeof random);
    std::string name(1, '.');
    name.append(target.filename().string(), 0, 200);
    name += '.';
    for (const std::uint8_t b : random) name += alphabet[b % 62];
    name += ".tmp";
    return folder_of(target) / name;
}

// ---- Named temporary files, removable from a signal handler --------------------------------------

// A slot is free (0), being filled or emptied (1), or holds a name the handler may remove (2).
struct PendingSlot {
    std::atomic<int> state{0};
    char path[4096];
};
std::array<PendingSlot, 16> g_pending;

class PendingName {
public:
    explicit PendingName(const fs::path& path) {
        const std::string text = path.string();
        if (text.size() >= sizeof g_pending[0].path) return;
        for (PendingSlot& slot : g_pending) {
            int expected = 0;
            if (!slot.state.compare_exchange_strong(expected, 1)) continue;
            std::memcpy(slot.path, text.c_str(), text.size() + 1);
            slot.state.store(2, std::memory_order_release);
            slot_ = &slot;
            return;
        }
    }
    PendingName(const PendingName&) = delete;
    PendingName& operator=(const PendingName&) = delete;
    ~PendingName() { release(); }
    void release() noexcept {
        if (slot_ == nullptr) return;
        slot_->state.store(1);
        slot_->state.store(0, std::memory_order_release);
        slot_ = nullptr;
    }

private:
    PendingSlot* slot_ = nullptr;
};

// ---- Sinks ---------------------------------------------------------------------------------------

std::atomic<std::uint64_t> g_sync_step{64 << 20};

// Makes a file durable up to where it has been written, on a thread of its own, while the writer
// goes on: the flush at the end, which the user waits for, then has little left to do.
class BackgroundSync {
public:
    explicit BackgroundSync(sys::File& file) : file_(file) {}
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;
    ~BackgroundSync() { (void)settle(); }

    // Asks for a flush and returns at once; a flush asked for while one runs follows it.
    void request() {
        std::lock_guard<std::mutex> hold(lock_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                return;  // no thread to spare: the flush at the end does it all
            }
        }
        requested_ = true;
        wake_.notify_one();
    }

    // Waits for the flushes asked for; answers the first one's error (an errno), else 0. Later
    // requests start a new thread.
    int settle() noexcept {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = false;
        return error_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return requested_ || stopping_; });
            if (!requested_) return;
            requested_ = false;
            hold.unlock();
            const int err = file_.sync();
            hold.lock();
            if (error_ == 0) error_ = err;
        }
    }

    sys::File& file_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::thread thread_;
    bool requested_ = false, stopping_ = false;
    int error_ = 0;
};

// Gathers small pieces into whole writes; the buffer may hold plaintext, so it is wiped.
//
// A regular file also takes large amounts of data uncached where the system offers it: the data
// goes from memory to the disk with no copy into the page cache, which for a file of a gigabyte is
// both the kernel's copy and a gigabyte of fresh page-cache memory. Once kUncachedAfter bytes have
// come, whatever their pieces, the rest gathers in an aligned buffer that goes out in whole blocks
// at block-aligned offsets; what is short of a block is written through the cache. Where the file
// system refuses such writes (tmpfs, some network file systems) everything is buffered.
class FileSink final : public Sink {
public:
    FileSink(sys::File& file, const fs::path& reported, bool uncached_allowed)
        : file_(file),
          reported_(reported),
          uncached_usable_(uncached_allowed),
          sync_step_(g_sync_step.load()),
          background_(file) {}

    void put(ByteView piece) override {
        if (piece.empty()) return;
        if (uncached_usable_ && (staged_ > 0 || offset_ + used_ + piece.size() >= kUncachedAfter))
            return stage(piece);
        if (used_ + piece.size() > kCapacity) flush();
        if (piece.size() >= kCapacity) return write_out(piece.data(), piece.size());
        keep(piece);
    }

    void sync() override {
        flush();
        // A flush that failed in the background may not fail again: its error counts.
        check(background_.settle(), reported_);
        check(file_.sync(), reported_);
    }

    void flush() {
        flush_staged();
        if (used_ == 0) return;
        write_out(buf_.data(), used_);
        used_ = 0;
    }

    std::size_t read_back(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // Only the producer's own thread reads beyond what is in the file, or asks for it all.
        if (out.empty() || offset + out.size() > readable()) flush();
        const std::uint64_t end = readable();
        std::size_t got = 0;
        if (!out.empty() && offset < end) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end - offset));
            check(file_.read_at(out.data(), n, offset, got), reported_);
        }
        return got;
    }

    std::uint64_t readable() const noexcept override { return in_file_.load(std::memory_order_acquire); }

private:
    static constexpr std::size_t kCapacity = 256 * 1024;
    static constexpr std::size_t kAlign = 4096;             // the largest logical block size in use
    static constexpr std::size_t kUncachedAfter = 1 << 20;  // smaller files stay in the cache
    static constexpr std::size_t kStaging = 4 << 20;        // one uncached request at a time
    static constexpr std::size_t kHugePage = 2 << 20;
    static_assert(kStaging % kAlign == 0);

    struct AlignedFree {
        void operator()(std::uint8_t* p) const noexcept {
            secure_wipe(p, kStaging);
#ifdef _WIN32
            _aligned_free(p);
#else
            std::free(p);
#endif
        }
    };

    // Into the buffer, which has room for it.
    void keep(ByteView piece) {
        if (buf_.empty()) buf_.resize(kCapacity);
        std::memcpy(buf_.data() + used_, piece.data(), piece.size());
        used_ += piece.size();
    }

    void write_out(const std::uint8_t* data, std::size_t n) {
        check(file_.write(data, n), reported_);
        advance(n);
    }

    void advance(std::size_t n) {
        offset_ += n;
        in_file_.store(offset_, std::memory_order_release);
        if (offset_ - synced_to_ >= sync_step_) {
            background_.request();
            synced_to_ = offset_;
        }
    }

    void stage(ByteView piece) {
        if (staged_ == 0) {
            // The staged bytes begin at a block boundary: the buffer takes the bytes before it.
            const std::size_t lead = std::min(piece.size(), (kAlign - (offset_ + used_) % kAlign) % kAlign);
            if (used_ + lead > kCapacity) flush();
            keep(piece.first(lead));
            piece = piece.subspan(lead);
            flush();
            if (piece.empty()) return;
            if (!staging_) {
                // Aligned for huge pages too: the kernel pins the pages of every direct request.
#ifdef _WIN32
                auto* p = static_cast<std::uint8_t*>(_aligned_malloc(kStaging, kHugePage));  // no aligned_alloc
#else
                auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, kStaging));
#endif
                if (p == nullptr) throw std::bad_alloc();
                advise_huge_pages(p, kStaging);
                staging_.reset(p);
            }
        }
        while (!piece.empty()) {
            const std::size_t n = std::min(piece.size(), kStaging - staged_);
            std::memcpy(staging_.get() + staged_, piece.data(), n);
            staged_ += n;
            piece = piece.subspan(n);
            if (staged_ == kStaging) flush_staged();
        }
    }

    // The staged whole blocks go out uncached; the rest (less than a block, or everything when the
    // file system turns such writes down) through the page cache.
    void flush_staged() {
        if (staged_ == 0) return;
        const std::size_t done = write_uncached(staging_.get(), staged_ / kAlign * kAlign);
        if (done < staged_) write_out(staging_.get() + done, staged_ - done);
        staged_ = 0;
    }

    // Writes `n` bytes (whole blocks, from aligned memory, at a block-aligned offset) uncached;
    // returns 0 when the file system refuses, with the file offset where it was.
    std::size_t write_uncached(const std::uint8_t* data, std::size_t n) {
        if (n == 0 || !uncached_usable_) return 0;
        if (!file_.set_uncached(true)) {
            uncached_usable_ = false;
            return 0;
        }
        int err = file_.write(data, n);
        const bool off = file_.set_uncached(false);
        if (err == EINVAL) {
            // Refused as unaligned: this and all later data go through the cache.
            uncached_usable_ = false;
            check(file_.seek(offset_), reported_);
            return 0;
        }
        check(err, reported_);
        if (!off) fail_os(EIO, reported_);
        advance(n);
        return n;
    }

    sys::File& file_;
    const fs::path& reported_;
    bool uncached_usable_;
    std::unique_ptr<std::uint8_t, AlignedFree> staging_;  // may hold plaintext, so it is wiped
    std::size_t staged_ = 0;
    SecretBytes buf_;
    std::size_t used_ = 0;
    std::uint64_t offset_ = 0;
    std::atomic<std::uint64_t> in_file_{0};  // offset_, for readers on other threads
    const std::uint64_t sync_step_;
    std::uint64_t synced_to_ = 0;
    BackgroundSync background_;  // last: its thread stops before the rest goes
};

std::atomic<std::size_t> g_memory_spool_limit{4 << 20};
std::atomic<bool> g_unnamed_temporaries{true};
std::atomic<bool> g_uncached_writes{true};

// Holds contents that may reach the target only at the end: in memory while small (wiped), in
// an unnamed scratch file beyond that.
class SpoolSink final : public Sink {
public:
    explicit SpoolSink(const fs::path& reported) : reported_(reported), limit_(g_memory_spool_limit.load()) {}

    void put(ByteView piece) override {
        if (piece.empty()) return;
        if (!scratch_.is_open() && memory_.size() + piece.size() <= limit_) {
            memory_.insert(memory_.end(), piece.begin(), piece.end());
            return;
        }
        if (!scratch_.is_open()) {
            check(sys::create_scratch(scratch_), reported_);
            check(scratch_.write(memory_.data(), memory_.size()), reported_);
            size_ = memory_.size();
            SecretBytes().swap(memory_);
        }
        check(scratch_.write(piece.data(), piece.size()), reported_);
        size_ += piece.size();
    }

    void sync() override {}

    std::uint64_t size() const noexcept { return scratch_.is_open() ? size_ : memory_.size(); }

    std::size_t read_back(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (out.empty() || offset >= size()) return 0;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size() - offset));
        if (!scratch_.is_open()) {
            std::memcpy(out.data(), memory_.data() + offset, n);
            return n;
        }
        std::size_t got = 0;
        check(scratch_.read_at(out.data(), n, offset, got), reported_);
        return got;
    }

    // Contents wait in memory until the end (they may move as the memory grows); none is read
    // back while pieces are still put.
    std::uint64_t readable() const noexcept override { return 0; }

    // Everything put, in order, into `out`.
    void replay(sys::File& out) {
        if (!scratch_.is_open()) {
            check(out.write(memory_.data(), memory_.size()), reported_);
            return;
        }
        SecretBytes buf(1 << 20);
        for (std::uint64_t at = 0; at < size_;) {
            std::size_t got = 0;
            check(scratch_.read_at(buf.data(), buf.size(), at, got), reported_);
            if (got == 0) fail_os(EIO, reported_);  // the scratch file was cut short under us
            check(out.write(buf.data(), got), reported_);
            at += got;
        }
    }

private:
    const fs::path& reported_;
    std::size_t limit_;
    SecretBytes memory_;
    sys::File scratch_;
    std::uint64_t size_ = 0;
};

// ---- Where the contents go -----------------------------------------------------------------------

// The kernel's rules for shared folders (protected_symlinks, protected_regular, protected_fifos),
// applied whatever the system's setting: in a sticky folder that everyone may write to, a link is
// followed, and an existing file or FIFO written, only when it belongs to the caller or to the
// folder's owner. Anyone else's could send the contents where its owner reads them.
void check_not_planted(const fs::path& entry, const sys::Info& entry_info, const fs::path& reported) {
    sys::Info folder;
    if (sys::info(folder_of(entry), true, folder) != 0) return;
    const bool shared = (folder.perms & 01000) != 0 && (folder.perms & 0002) != 0;
    if (!shared) return;
    const std::optional<std::uint32_t> me = sys::effective_uid();
    if (!entry_info.uid || !me) fail_os(EACCES, reported);  // owners unknown: refused
    if (*entry_info.uid == *me || (folder.uid && *entry_info.uid == *folder.uid)) return;
    fail_os(EACCES, reported);
}

struct Target {
    std::optional<int> descriptor;  // one of this process's descriptors
    fs::path path;                  // else the file, with its last component no link
    std::optional<sys::Info> existing;
};

// Follows links in the last component, one at a time, as the kernel would.
Target resolve(const fs::path& path) {
    fs::path cur = path;
    for (int hops = 0; hops < 40; ++hops) {
        if (const std::optional<int> fd = sys::descriptor_of(cur)) return {fd, {}, {}};
        sys::Info here;
        const int err = sys::info(cur, false, here);
        if (err == ENOENT) return {{}, cur, {}};
        check(err, path);
        if (here.type != sys::Type::Symlink) return {{}, cur, here};
        check_not_planted(cur, here, path);
        // What the link leads to may not be a path at all (a pipe through /proc): a pipe or a
        // device is opened through the link by the system, never renamed over.
        sys::Info there;
        if (sys::info(cur, true, there) == 0 && there.type == sys::Type::Other) return {{}, cur, there};
        fs::path next;
        check(sys::read_link(cur, next), path);
        cur = next.is_absolute() ? next : folder_of(cur) / next;
    }
    fail_os(ELOOP, path);
}

}  // namespace

struct Output::State {
    enum class Plan { Replace, InPlace, Stream };

    State(const fs::path& reported_path, Mode m, bool back)
        : reported(reported_path), mode(m), read_back(back) {}

    fs::path reported;
    Mode mode;
    bool read_back;
    Plan plan = Plan::Replace;
    fs::path target;
    bool target_exists = false;

    sys::File file;               // Replace: the temporary file; InPlace: the target, opened early; Stream: a
                                  // copy of the descriptor named, else opened at commit
    fs::path named;               // Replace on a file system without unnamed files: the temporary's name
    unsigned final_perms = 0600;  // Replace: the bits the temporary takes at commit
    std::optional<PendingName> pending;
    std::optional<FileSink> file_sink;
    std::optional<SpoolSink> spool;
    bool committed = false;

    void prepare_replace(const std::optional<sys::Info>& existing) {
        // The temporary is owner-only while it fills, whatever it will hold: a named one is
        // readable by its name, an unnamed one through /proc/PID/fd. It takes the target's bits
        // only at commit(), complete, before it is linked or renamed into place.
        if (existing || mode == Mode::OwnerOnly) {
            create_temporary(0600);
            final_perms = mode == Mode::OwnerOnly ? 0600 : existing->perms & 0777;
            if (existing) file.set_owner_if_allowed(existing->uid, existing->gid);
        } else {
            // A new file's bits are 0666 less the umask (or what a default ACL of the folder makes
            // of them): the system applies them as it creates the file, still empty.
            create_temporary(0666);
            sys::Info made;
            check(file.info(made), reported);
            final_perms = made.perms & 0777;
            check(file.set_perms(0600), reported);
        }
        file_sink.emplace(file, reported, g_uncached_writes.load() && !read_back);
    }

    // Unnamed where the file system allows it, else under a hidden name that a signal handler
    // can remove.
    void create_temporary(unsigned perms) {
        const int err =
            g_unnamed_temporaries.load() ? sys::create_unnamed(folder_of(target), perms, file) : ENOTSUP;
        if (err == 0) return;
        if (err != ENOTSUP) fail_os(err, reported);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path candidate = hidden_name(target);
            const int made = sys::create_new(candidate, perms, file);
            if (made == 0) {
                named = candidate;
                pending.emplace(candidate);
                return;
            }
            if (made != EEXIST) fail_os(made, reported);
        }
        fail_os(EEXIST, reported);
    }

    void prepare_in_place(const sys::Info& existing) {
        if (mode == Mode::OwnerOnly) {
            // The bits must become 0600 before a private key lands in the file; only its owner
            // (or root) may set them.
            const std::optional<std::uint32_t> me = sys::effective_uid();
            if (me && existing.uid && *me != 0 && *me != *existing.uid) fail_os(EPERM, reported);
        }
        check(sys::open_existing(target, file), reported);
        plan = Plan::InPlace;
        spool.emplace(reported);
    }

    void prepare() {
        ignore_sigxfsz();
        Target t = resolve(reported);
        if (t.descriptor) {
            check(sys::open_descriptor(*t.descriptor, file), reported);
            sys::Info info;
            check(file.info(info), reported);
            if (info.type == sys::Type::Directory) fail_os(EISDIR, reported);
            plan = Plan::Stream;
            spool.emplace(reported);
            return;
        }
        target = std::move(t.path);
        if (target.filename().empty() || target.filename() == "." || target.filename() == "..")
            fail_os(EISDIR, reported);
        if (!t.existing) return prepare_replace(std::nullopt);

        const sys::Info& existing = *t.existing;
        target_exists = true;
        if (existing.type == sys::Type::Directory) fail_os(EISDIR, reported);
        check_not_planted(target, existing, reported);
        // Opening the file for writing would be refused; replacing it must be refused too.
        check(sys::check_writable(target), reported);
        if (existing.type == sys::Type::Other) {
            plan = Plan::Stream;
            spool.emplace(reported);
            return;
        }
        const bool folder_writable = sys::check_can_create_in(folder_of(target)) == 0;
        if (existing.links > 1 || !folder_writable) return prepare_in_place(existing);
        try {
            prepare_replace(existing);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::PermissionDenied) throw;
            // The folder refused a new file after all: the file itself may still be written.
            file.close();
            if (!named.empty()) sys::remove(named);
            pending.reset();
            named.clear();
            file_sink.reset();
            prepare_in_place(existing);
        }
    }

    Sink& sink() {
        if (file_sink) return *file_sink;
        return *spool;
    }

    // Links the finished temporary file in as the target, replacing what is there.
    void publish() {
        const fs::path folder = folder_of(target);
        if (!named.empty()) {
            check(sys::rename_over(named, target), reported);
            pending.reset();
            named.clear();
            return;
        }
        // Straight into place when nothing is there; else under a hidden name, then renamed over.
        if (!target_exists) {
            const int err = sys::link_unnamed(file, target);
            if (err == 0) return;
            if (err != EEXIST) fail_os(err, reported);
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path candidate = hidden_name(target);
            const int err = sys::link_unnamed(file, candidate);
            if (err == EEXIST) continue;  // not ours: never registered, never removed
            check(err, reported);
            PendingName guard(candidate);
            const int moved = sys::rename_over(candidate, target);
            if (moved != 0) {
                sys::remove(candidate);
                fail_os(moved, reported);
            }
            return;
        }
        fail_os(EEXIST, reported);
    }

    void commit() {
        switch (plan) {
            case Plan::Replace: {
                file_sink->sync();
                check(file.set_perms(final_perms), reported);
                // A named temporary is closed before it is renamed, so that close's error still
                // leaves the target as it was; an unnamed one must stay open to be linked.
                if (!named.empty()) check(file.close(), reported);
                publish();
                // The contents were flushed and the target shows them: close has nothing left to lose.
                file.close();
                // Make the rename itself durable; the data is already in place if this fails.
                sys::sync_folder(folder_of(target));
                break;
            }
            case Plan::InPlace: {
                if (mode == Mode::OwnerOnly) check(file.set_perms(0600), reported);
                // Room for the new contents first: a full disk is found before an old byte goes.
                const int reserved = file.reserve(spool->size());
                if (reserved != 0 && reserved != ENOTSUP) fail_os(reserved, reported);
                spool->replay(file);
                check(file.truncate(spool->size()), reported);
                check(file.sync(), reported);
                // The target holds the new contents, flushed: close has nothing left to lose.
                file.close();
                break;
            }
            case Plan::Stream: {
                // A FIFO is opened only now: with no reader the wait comes after success.
                if (!file.is_open()) check(sys::open_existing(target, file), reported);
                spool->replay(file);
                check(file.sync(), reported);
                check(file.close(), reported);
                break;
            }
        }
        committed = true;
    }

    ~State() {
        file_sink.reset();  // its background flushes end before the file closes
        if (committed) return;
        file.close();
        if (!named.empty()) sys::remove(named);
    }
};

Output::Output(const fs::path& path, Mode mode, bool read_back)
    : s_(std::make_unique<State>(path, mode, read_back)) {
    s_->prepare();
}

Output::~Output() = default;

Sink& Output::sink() {
    return s_->sink();
}

void Output::commit() {
    s_->commit();
}

bool Output::temporary_is_named() const noexcept {
    return !s_->named.empty();
}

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
    fail(kind, sys::describe_error(errnum) + ": " + text::python_repr(path.string()));
}

Input::Input(const fs::path& path) : path_(path) {
    check(sys::open_read(path, file_), path);
    sys::Info info;
    check(file_.info(info), path);
    if (info.type == sys::Type::Directory) fail_os(EISDIR, path);
    regular_ = info.type == sys::Type::Regular;
    if (regular_) check(file_.size(size_), path);
}

std::size_t Input::read(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    check(file_.read(out.data(), out.size(), got), path_);
    return got;
}

Bytes read_all(const fs::path& path) {
    return read_whole<Bytes>(path);
}

std::string read_text(const fs::path& path) {
    return read_whole<std::string>(path);
}

void write_file(const fs::path& path, ByteView data, Mode mode) {
    write_file_with(
        path, [&](Sink& sink) { sink.put(data); }, mode);
}

void write_file_with(const fs::path& path, const std::function<void(Sink&)>& produce, Mode mode) {
    Output out(path, mode);
    produce(out.sink());
    out.commit();
}

bool same_file(const fs::path& a, const fs::path& b) {
    sys::Info info;
    return sys::info(a, true, info) == 0 && info.type == sys::Type::Regular && sys::same_file(a, b);
}

void remove_pending_temporaries() noexcept {
    for (PendingSlot& slot : g_pending) {
        if (slot.state.load(std::memory_order_acquire) == 2) sys::remove_now(slot.path);
    }
}

std::size_t set_memory_spool_limit(std::size_t bytes) noexcept {
    return g_memory_spool_limit.exchange(bytes);
}

std::uint64_t set_sync_step(std::uint64_t bytes) noexcept {
    return g_sync_step.exchange(bytes);
}

bool set_uncached_writes(bool allowed) noexcept {
    return g_uncached_writes.exchange(allowed);
}

bool set_unnamed_temporaries(bool allowed) noexcept {
    return g_unnamed_temporaries.exchange(allowed);
}

}  // namespace orrelin::files
