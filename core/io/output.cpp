#include "core/io/output.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>

#include "core/io/file_sink.hpp"
#include "core/io/pending.hpp"
#include "core/io/spool_sink.hpp"
#include "core/io/target.hpp"
#include "core/sys/sys.hpp"

namespace orrelin::io {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_unnamed_temporaries{true};

void ignore_sigxfsz() {
#ifdef SIGXFSZ
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGXFSZ, SIG_IGN); });
#endif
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
        // The temporary is owner-only while it fills, whatever it will hold, from the call that
        // creates it on: a named one is readable by its name, an unnamed one through
        // /proc/PID/fd, and a descriptor another user opens while wider bits last reads all that
        // comes later. It takes the target's bits only at commit(), complete, before it is linked
        // or renamed into place; a new file's are those the system gives a new file there (0666
        // less the umask, or what the folder's default ACL makes of 0666).
        create_temporary(0600);
        if (mode == Mode::OwnerOnly)
            final_perms = 0600;
        else if (existing)
            final_perms = existing->perms & 0777;
        else
            final_perms = sys::new_file_perms(folder_of(target), 0666) & 0777;
        if (existing) file.set_owner_if_allowed(existing->uid, existing->gid);
        file_sink.emplace(file, reported, uncached_writes_allowed() && !read_back);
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
                check(file.keep(), reported);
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

void write_file(const fs::path& path, ByteView data, Mode mode) {
    write_file_with(
        path, [&](Sink& sink) { sink.put(data); }, mode);
}

void write_file_with(const fs::path& path, const std::function<void(Sink&)>& produce, Mode mode) {
    Output out(path, mode);
    produce(out.sink());
    out.commit();
}

bool set_unnamed_temporaries(bool allowed) noexcept {
    return g_unnamed_temporaries.exchange(allowed);
}

}  // namespace orrelin::io
