// No other user can open an output's temporary file at any moment, nor a sealed key file: while
// one ordinary user encrypts, decrypts and saves keys, a second (nobody) watches the folder with
// inotify and opens every file the moment it appears. A descriptor opened in that moment would read whatever
// is written later, whatever bits the file takes afterwards.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "core/hybrid.hpp"
#include "core/io/output.hpp"
#include "core/keys.hpp"
#include "core/sys/sys.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

// What the watcher made of one name: whether it could open the file, its size at that moment,
// and what it read through the descriptor once the operations were over.
struct Seen {
    bool opened = false;
    bool lost = false;  // the watcher could not try: out of descriptors, or of room for names
    long long size_when_opened = 0;
    long long bytes = 0;
};

// A child process running as nobody that opens every file created in `folder`, at once, until
// it is stopped; then it reads each file it got through its descriptor and reports.
class Watcher {
public:
    explicit Watcher(const fs::path& folder) {
        int ready[2], stop[2], report[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0 || ::pipe(report) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            ::close(report[0]);
            watch(folder.c_str(), ready[1], stop[0], report[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        ::close(report[1]);
        stop_ = stop[1];
        report_ = report[0];
        char c = 0;
        started_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~Watcher() {
        if (pid_ > 0 && stop_ >= 0) finish();
    }

    bool started() const { return started_; }

    std::map<std::string, Seen> finish() {
        std::map<std::string, Seen> seen;
        ::close(stop_);
        stop_ = -1;
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(report_, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        ::close(report_);
        ::waitpid(pid_, nullptr, 0);
        std::istringstream lines(text);
        std::string name;
        int opened = 0;
        long long size = 0, bytes = 0;
        while (lines >> name >> opened >> size >> bytes) {
            Seen& s = seen[name];
            s.opened = s.opened || opened == 1;
            s.lost = s.lost || opened == 2;
            s.size_when_opened = size;
            s.bytes += bytes;
        }
        return seen;
    }

private:
    // The child: no allocation after the fork (the parent may have had other threads).
    [[noreturn]] static void watch(const char* folder, int ready, int stop, int report) {
        const bool dropped = test_support::become_nobody();
        const int dir = dropped ? ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        const int events = dir >= 0 ? ::inotify_init1(IN_CLOEXEC) : -1;
        const bool ok = events >= 0 && ::inotify_add_watch(events, folder, IN_CREATE | IN_MOVED_TO) >= 0;
        const char answer = ok ? 'y' : 'n';
        [[maybe_unused]] const ssize_t told = ::write(ready, &answer, 1);
        ::close(ready);
        if (!ok) ::_exit(1);

        constexpr int kMax = 4096;
        static char names[kMax][256];
        static int fds[kMax];     // kept open for temporaries only, to read through at the end
        static int states[kMax];  // 0 refused, 1 opened, 2 not tried (no descriptor left)
        static long long sizes[kMax];
        int count = 0;
        bool full = false;
        alignas(struct inotify_event) static char buf[64 * 1024];
        auto take_events = [&](bool wait) {
            struct pollfd p[2] = {{events, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(p, wait ? 2 : 1, wait ? -1 : 0) <= 0) return false;
            if ((p[0].revents & POLLIN) != 0) {
                const ssize_t n = ::read(events, buf, sizeof buf);
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
                    if (e->len == 0) continue;
                    if (count == kMax) {
                        full = true;
                        continue;
                    }
                    const int fd = ::openat(dir, e->name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    states[count] = fd >= 0 ? 1 : errno == EMFILE || errno == ENFILE ? 2 : 0;
                    struct stat st {};
                    sizes[count] = fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_size : -1;
                    fds[count] = fd;
                    if (fd >= 0 && e->name[0] != '.') {
                        ::close(fd);
                        fds[count] = -1;
                    }
                    std::strncpy(names[count], e->name, sizeof names[count] - 1);
                    ++count;
                }
                return true;
            }
            return (p[1].revents & (POLLIN | POLLHUP)) == 0;  // stop: its pipe closed
        };
        while (take_events(true)) {
        }
        while (take_events(false)) {
        }
        static char line[512];
        static char data[1 << 16];
        for (int i = 0; i < count; ++i) {
            long long bytes = 0;
            if (fds[i] >= 0)
                for (ssize_t n; (n = ::read(fds[i], data, sizeof data)) > 0;) bytes += n;
            const int len =
                std::snprintf(line, sizeof line, "%s %d %lld %lld\n", names[i], states[i], sizes[i], bytes);
            [[maybe_unused]] const ssize_t w = ::write(report, line, static_cast<std::size_t>(len));
        }
        if (full) {
            static const char lost[] = "<more-names-than-room> 2 0 0\n";
            [[maybe_unused]] const ssize_t w = ::write(report, lost, sizeof lost - 1);
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int stop_ = -1;
    int report_ = -1;
    bool started_ = false;
};

// The owner of the files, an ordinary user that need not exist in the user database.
constexpr uid_t kOwner = 23456;

bool is_temporary(const std::string& name) {
    return name.starts_with(".") && name.ends_with(".tmp");
}

class OwnerOnly : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        sender_ = &test_support::two_keypairs().sender;
        recipient_ = &test_support::two_keypairs().recipient;
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to watch as nobody";
        fs::permissions(dir_.path(), fs::perms(0755));
        umask_was_ = ::umask(022);
        unnamed_was_ = io::set_unnamed_temporaries(GetParam());
    }
    void TearDown() override {
        ::umask(umask_was_);
        io::set_unnamed_temporaries(unnamed_was_);
    }

    static const HybridKeypair* sender_;
    static const HybridKeypair* recipient_;
    test_support::TempFolder dir_{"orrelin-owner-only"};
    mode_t umask_was_ = 022;
    bool unnamed_was_ = true;
};
const HybridKeypair* OwnerOnly::sender_ = nullptr;
const HybridKeypair* OwnerOnly::recipient_ = nullptr;

// The bits come with the file in the call that creates it: 0600 for every temporary and for a
// sealed key file, so the watcher is refused every one of them while it fills, and reads the
// public outputs. A finished temporary takes the target's bits before it is renamed into place;
// one linked under a hidden name only then may be opened, complete, as the target could be.
TEST_P(OwnerOnly, NoOtherUserOpensATemporaryOrASealedKeyFile) {
    const fs::path dir = dir_.path();
    const std::string plain = test_support::pattern(3u << 20);
    test_support::write_file(dir / "plain.bin", plain);
    fs::permissions(dir / "plain.bin", fs::perms(0600));
    for (const fs::path& p : {dir, dir / "plain.bin"}) ASSERT_EQ(::chown(p.c_str(), kOwner, kOwner), 0);

    Watcher watcher(dir);
    ASSERT_TRUE(watcher.started()) << "the watcher could not watch " << dir << " as nobody";
    constexpr int kRounds = 6;
    constexpr int kNotes = 40;
    static constexpr char kNote[] = "a note for its owner's eyes";
    // The files' owner is an ordinary user too, another than nobody.
    const std::string ran = test_support::in_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOwner) != 0 || ::setuid(kOwner) != 0)
            return "<no setuid>";
        for (int round = 0; round < kRounds; ++round) {
            fs::remove(dir / "out.bin");
            fs::remove(dir / "sealed.key");
            hybrid_encrypt_file(dir / "plain.bin", dir / "plain.bin.crelt",
                                {recipient_->public_key, recipient_->pqc_public_key},
                                sender_->signing_private_key, sender_->ml_dsa_65_private_key);
            for (int again = 0; again < 2; ++again)  // a new output, then one that replaces it
                hybrid_decrypt_file(dir / "plain.bin.crelt", dir / "out.bin", *recipient_,
                                    sender_->signing_public_key, sender_->ml_dsa_65_public_key, {},
                                    [](std::string_view) {});
            for (int again = 0; again < 2; ++again)
                save_keypair_to_file(*recipient_, dir / "sealed.key", std::string_view("pw"));
            // Many more temporaries, quickly: every one is a moment the watcher might win.
            for (int note = 0; note < kNotes; ++note) {
                if (note % 2 == 0) fs::remove(dir / "note.txt");
                io::write_file(dir / "note.txt", as_bytes(std::string_view(kNote)));
            }
        }
        return "";
    });
    ASSERT_EQ(ran, "");
    ASSERT_EQ(test_support::read_file(dir / "out.bin"), plain);
    const auto crelt_size = fs::file_size(dir / "plain.bin.crelt");  // the same in every round
    const std::map<std::string, Seen> seen = watcher.finish();

    int temporaries = 0;
    for (const auto& [name, s] : seen) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(s.lost) << "the watcher could not try to open it";
        if (is_temporary(name)) {
            ++temporaries;
            const auto complete = static_cast<long long>(name.starts_with(".out.bin.")    ? plain.size()
                                                         : name.starts_with(".note.txt.") ? sizeof kNote - 1
                                                                                          : crelt_size);
            EXPECT_TRUE(!s.opened || (!name.starts_with(".sealed.key.") && s.size_when_opened == complete))
                << "another user opened a temporary file of " << s.size_when_opened << " bytes and read "
                << s.bytes << " bytes through it";
        }
        if (name == "sealed.key") {
            EXPECT_FALSE(s.opened) << "another user opened the sealed key file and read " << s.bytes
                                   << " bytes";
        }
    }
    // The watcher saw the files come and could open what is meant for everyone.
    ASSERT_TRUE(seen.contains("out.bin"));
    EXPECT_TRUE(seen.at("out.bin").opened);
    EXPECT_TRUE(seen.at("plain.bin.crelt").opened);
    if (!GetParam() || !sys::abilities().unnamed_temporaries) {
        EXPECT_GE(temporaries, kRounds * (5 + kNotes)) << "the named temporaries were not seen";
    }
}

INSTANTIATE_TEST_SUITE_P(Temporaries, OwnerOnly, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("UnnamedWherePossible") : std::string("AllNamed");
});

}  // namespace
}  // namespace orrelin
