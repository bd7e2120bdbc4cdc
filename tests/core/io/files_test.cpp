// Whole-file reads and atomic writes: the bytes on disk, the old file kept after every failure,
// the error kinds and their Python-style messages.
#include "core/io/file_sink.hpp"
#include "core/io/input.hpp"
#include "core/io/output.hpp"
#include "core/io/pending.hpp"
#include "core/io/spool_sink.hpp"
#include "core/sys/sys.hpp"
#include "support/temporaries.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orrelin {
namespace {

namespace fs = std::filesystem;

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
    return b;
}

using test_support::error_of;

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

using test_support::in_child;

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // Searchable by everyone, so a child running as nobody can reach what is inside.
        fs::permissions(dir_, fs::perms(0755));
        old_umask_ = ::umask(022);
    }
    void TearDown() override { ::umask(old_umask_); }

    void put(const fs::path& p, ByteView data) {
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    Bytes get(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Every name in the folder (tree), to show that no temporary file stayed behind.
    std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    test_support::TempFolder folder_{"orrelin-files"};
    const fs::path dir_ = folder_.path();
    mode_t old_umask_ = 022;
};

TEST_F(Files, AtomicWriteCreatesAndReplaces) {
    const fs::path target = dir_ / "out.crelt";
    io::write_file(target, bytes_of("first"));
    EXPECT_EQ(get(target), bytes_of("first"));
    const Bytes second = pattern(300000, 1);
    io::write_file(target, second);
    EXPECT_EQ(get(target), second);
    io::write_file(target, {});
    EXPECT_TRUE(get(target).empty());
    EXPECT_EQ(names(dir_), std::vector<std::string>{"out.crelt"});
}

TEST_F(Files, ReadAllReadsEveryByte) {
    const Bytes big = pattern(1024 * 1024 + 1, 7);
    put(dir_ / "big", big);
    put(dir_ / "empty", {});
    EXPECT_EQ(io::read_all(dir_ / "big"), big);
    EXPECT_TRUE(io::read_all(dir_ / "empty").empty());
    EXPECT_EQ(io::read_text(dir_ / "big"), std::string(big.begin(), big.end()));
    // Files in /proc report a size of 0; the reader must not trust it.
    EXPECT_NE(io::read_text("/proc/self/status").find("Pid:"), std::string::npos);
}

TEST_F(Files, PiecesFromAProducerArriveInOrder) {
    const fs::path target = dir_ / "pieces";
    Bytes expected;
    // Large pieces take the unbuffered path where the file system has one: at odd file offsets,
    // from odd addresses (through the aligned copy) and from block-aligned memory.
    Bytes big = pattern(9 * 1024 * 1024 + 4097, 11);
    // Flushes run in the background while the pieces come.
    const std::uint64_t step_was = io::set_sync_step(1 << 20);
    std::unique_ptr<std::uint8_t, decltype(&std::free)> aligned(
        static_cast<std::uint8_t*>(std::aligned_alloc(4096, 3 * 1024 * 1024)), &std::free);
    std::copy_n(pattern(3 * 1024 * 1024, 13).begin(), 3 * 1024 * 1024, aligned.get());
    io::write_file_with(target, [&](io::Sink& sink) {
        auto put = [&](ByteView piece) {
            sink.put(piece);
            expected.insert(expected.end(), piece.begin(), piece.end());
        };
        for (int i = 0; i < 1000; ++i) put(Bytes{static_cast<std::uint8_t>(i)});
        put(pattern(700 * 1024, 3));  // larger than any internal buffer
        put({});
        put(pattern(250 * 1024, 9));  // fills a buffer almost exactly
        put(ByteView(big).subspan(3));
        sink.sync();
        put(bytes_of("between"));
        put(ByteView(aligned.get(), 3 * 1024 * 1024));
        put(ByteView(big).first(2 * 1024 * 1024 + 1));
        // Medium pieces, as a decoder hands them on, with small ones among them.
        for (int i = 0; i < 40; ++i) {
            put(ByteView(big).subspan(static_cast<std::size_t>(i) * 1000, 216 * 1024 + i));
            if (i % 7 == 0) put(bytes_of("small"));
        }
        put(bytes_of("end"));
    });
    io::set_sync_step(step_was);
    EXPECT_EQ(get(target), expected);
}

struct ProducerFault {};

TEST_F(Files, ProducerExceptionKeepsTheOldTarget) {
    const fs::path target = dir_ / "keep.me";
    const Bytes old = pattern(5000, 5);
    put(target, old);
    EXPECT_THROW(io::write_file_with(target,
                                     [&](io::Sink& sink) {
                                         sink.put(pattern(600 * 1024, 2));  // reaches the disk
                                         sink.put(pattern(2 * 1024 * 1024, 3));
                                         sink.sync();
                                         throw ProducerFault{};
                                     }),
                 ProducerFault);
    EXPECT_EQ(get(target), old);
    EXPECT_EQ(names(dir_), std::vector<std::string>{"keep.me"});
}

// A file-size limit makes write() fail part way with EFBIG; SIGXFSZ must not kill the process.
// Also when the target is written in place (it has another name): the limit is found before an
// old byte is overwritten.
TEST_F(Files, FileSizeLimitIsOSErrorAndKeepsTheOldTarget) {
    const fs::path target = dir_ / "limited";
    const Bytes old = pattern(100 * 1024, 4);
    put(target, old);
    for (const bool linked : {false, true}) {
        if (linked) fs::create_hard_link(target, dir_ / "second name");
        const std::string report = in_child([&] {
            const rlimit limit{64 * 1024, 64 * 1024};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("<setrlimit failed>");
            io::write_file(target, pattern(1024 * 1024, 8));
            return std::string("written");
        });
        EXPECT_EQ(report, "OSError: [Errno 27] File too large: " + quoted(target)) << linked;
        EXPECT_EQ(get(target), old) << linked;
    }
    EXPECT_EQ(names(dir_), (std::vector<std::string>{"limited", "second name"}));
}

TEST_F(Files, ErrorKindsAndMessages) {
    const fs::path missing = dir_ / "x.key";
    const fs::path quote = dir_ / "it's.key";
    const fs::path folder = dir_ / "folder";
    const fs::path regular = dir_ / "regular";
    fs::create_directory(folder);
    put(regular, bytes_of("r"));

    struct Case {
        const char* what;
        std::function<void()> call;
        ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"read missing", [&] { io::read_all(missing); }, ErrorKind::FileNotFound,
         "[Errno 2] No such file or directory: " + quoted(missing)},
        {"read text missing", [&] { io::read_text(missing); }, ErrorKind::FileNotFound,
         "[Errno 2] No such file or directory: " + quoted(missing)},
        {"quote in the name", [&] { io::read_all(quote); }, ErrorKind::FileNotFound,
         "[Errno 2] No such file or directory: \"" + quote.string() + "\""},
        {"read a folder", [&] { io::read_all(folder); }, ErrorKind::IsADirectory,
         "[Errno 21] Is a directory: " + quoted(folder)},
        {"read below a file", [&] { io::read_all(regular / "x"); }, ErrorKind::FileNotFound,
         "[Errno 20] Not a directory: " + quoted(regular / "x")},
        {"write into a missing folder", [&] { io::write_file(dir_ / "no" / "out", bytes_of("d")); },
         ErrorKind::FileNotFound, "[Errno 2] No such file or directory: " + quoted(dir_ / "no" / "out")},
        {"write over a folder", [&] { io::write_file(folder, bytes_of("d")); }, ErrorKind::IsADirectory,
         "[Errno 21] Is a directory: " + quoted(folder)},
        {"write to a folder's path with a slash", [&] { io::write_file(dir_ / "new" / "", bytes_of("d")); },
         ErrorKind::IsADirectory, "[Errno 21] Is a directory: " + quoted(dir_ / "new" / "")},
        {"write below a file", [&] { io::write_file(regular / "out", bytes_of("d")); },
         ErrorKind::FileNotFound, "[Errno 20] Not a directory: " + quoted(regular / "out")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Error e = error_of(c.call);
        EXPECT_EQ(e.name(), kind_name(c.kind));
        EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(get(regular), bytes_of("r"));
    EXPECT_EQ(names(dir_), (std::vector<std::string>{"folder", "regular"}));
}

TEST_F(Files, OtherErrnoIsOSErrorWithTheSystemsText) {
    const Error e = error_of([] { io::fail_os(ENOSPC, "disk/out.crelt"); });
    EXPECT_EQ(e.kind(), ErrorKind::OSError);
    EXPECT_EQ(e.message(), "[Errno 28] No space left on device: 'disk/out.crelt'");
    EXPECT_EQ(error_of([] { io::fail_os(EPERM, "p"); }).kind(), ErrorKind::PermissionDenied);
}

TEST_F(Files, ModesOfNewAndReplacedFiles) {
    const fs::path key = dir_ / "id.key", pub = dir_ / "id_public.key";
    io::write_file(key, bytes_of("sealed"), io::Mode::OwnerOnly);
    io::write_file(pub, bytes_of("plain"));
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(pub), 0644u);  // 0666 less the umask 022

    // Replacing keeps the replaced file's mode; a private key is owner-only whatever it replaces.
    fs::permissions(pub, fs::perms(0640));
    io::write_file(pub, bytes_of("plain again"));
    EXPECT_EQ(mode_of(pub), 0640u);
    io::write_file(pub, bytes_of("sealed now"), io::Mode::OwnerOnly);
    EXPECT_EQ(mode_of(pub), 0600u);
    EXPECT_EQ(get(pub), bytes_of("sealed now"));

    ::umask(0);
    io::write_file(dir_ / "open", bytes_of("o"));
    io::write_file(dir_ / "closed", bytes_of("c"), io::Mode::OwnerOnly);
    EXPECT_EQ(mode_of(dir_ / "open"), 0666u);
    EXPECT_EQ(mode_of(dir_ / "closed"), 0600u);
    ::umask(077);
    io::write_file(dir_ / "private", bytes_of("p"), io::Mode::OwnerOnly);
    EXPECT_EQ(mode_of(dir_ / "private"), 0600u);
    EXPECT_EQ(names(dir_),
              (std::vector<std::string>{"closed", "id.key", "id_public.key", "open", "private"}));
}

// While an output fills, its temporary file is owner-only, whatever the target will be: nobody
// else may read contents that are not yet in place (plaintext, on decryption). It takes the
// target's bits at commit, and the target keeps its own until then.
TEST_F(Files, TemporaryIsOwnerOnlyUntilCommit) {
    struct Row {
        const char* name;
        std::optional<unsigned> existing;  // the replaced file's mode, if there is one
        io::Mode mode;
        mode_t umask;
        unsigned final_mode;
    };
    const Row rows[] = {
        {"a new file", std::nullopt, io::Mode::Default, 022, 0644},
        {"a new file, no umask", std::nullopt, io::Mode::Default, 0, 0666},
        {"a new file, umask 077", std::nullopt, io::Mode::Default, 077, 0600},
        {"a replaced 0640 file", 0640, io::Mode::Default, 022, 0640},
        {"a replaced 0604 file", 0604, io::Mode::Default, 022, 0604},
        {"a new owner-only file", std::nullopt, io::Mode::OwnerOnly, 0, 0600},
        {"an owner-only file over a 0644 one", 0644, io::Mode::OwnerOnly, 022, 0600},
    };
    const Bytes contents = pattern(300000, 3);
    for (const bool named : {false, true}) {
        const bool was = io::set_unnamed_temporaries(!named);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) +
                         (named ? ", named temporary" : ", unnamed temporary if any"));
            const fs::path target = dir_ / "out.txt";
            fs::remove(target);
            if (row.existing) {
                put(target, bytes_of("old"));
                fs::permissions(target, fs::perms(*row.existing));
            }
            ::umask(row.umask);
            {
                io::Output out(target, row.mode);
                out.sink().put(contents);
                out.sink().sync();
                const std::vector<test_support::Temporary> seen = test_support::temporaries_of(target);
                ASSERT_EQ(seen.size(), 1u) << "one temporary file, found by its name or descriptor";
                EXPECT_EQ(seen[0].named, out.temporary_is_named());
                if (named) {
                    EXPECT_TRUE(seen[0].named);
                }
                EXPECT_EQ(seen[0].mode, 0600u);
                if (row.existing) {
                    EXPECT_EQ(mode_of(target), *row.existing);
                    EXPECT_EQ(get(target), bytes_of("old"));
                }
                out.commit();
            }
            ::umask(022);
            EXPECT_EQ(mode_of(target), row.final_mode);
            EXPECT_EQ(get(target), contents);
            EXPECT_EQ(names(dir_), std::vector<std::string>{"out.txt"});
        }
        io::set_unnamed_temporaries(was);
    }
}

// A folder with a default ACL decides a new file's bits in place of the umask, as the system
// does for any new file there: the owner, mask (else owning group) and other entries within 0666.
TEST_F(Files, ANewFileInAFolderWithADefaultAclTakesTheAclsBits) {
    // The kernel's form of an ACL: version 2, then (tag, permissions, id) entries, little-endian.
    auto acl = [](std::vector<std::pair<unsigned, unsigned>> entries) {
        std::vector<unsigned char> b = {2, 0, 0, 0};
        for (const auto& [tag, perm] : entries)
            b.insert(b.end(), {static_cast<unsigned char>(tag), 0, static_cast<unsigned char>(perm), 0, 0xff,
                               0xff, 0xff, 0xff});
        return b;
    };
    constexpr unsigned kOwner = 0x01, kGroup = 0x04, kMask = 0x10, kOther = 0x20;
    struct Row {
        const char* name;
        std::vector<unsigned char> acl;
        unsigned final_mode;
    };
    const Row rows[] = {
        {"others shut out", acl({{kOwner, 7}, {kGroup, 7}, {kOther, 0}}), 0660},
        {"a mask narrower than the group", acl({{kOwner, 6}, {kGroup, 7}, {kMask, 4}, {kOther, 4}}), 0644},
        {"an owner that may only read", acl({{kOwner, 4}, {kGroup, 0}, {kOther, 0}}), 0400},
    };
    const fs::path folder = dir_ / "acl";
    for (const bool named : {false, true}) {
        const bool was = io::set_unnamed_temporaries(!named);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (named ? ", named temporary" : ""));
            fs::remove_all(folder);
            fs::create_directory(folder);
            if (::setxattr(folder.c_str(), "system.posix_acl_default", row.acl.data(), row.acl.size(), 0) !=
                0)
                GTEST_SKIP() << "no default ACLs here: " << std::strerror(errno);
            io::write_file(folder / "new.txt", bytes_of("contents"));
            EXPECT_EQ(mode_of(folder / "new.txt"), row.final_mode);
            EXPECT_EQ(names(folder), std::vector<std::string>{"new.txt"});
            // What the system itself gives a file created there.
            const int fd = ::open((folder / "plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
            ASSERT_GE(fd, 0);
            ::close(fd);
            EXPECT_EQ(mode_of(folder / "plain"), row.final_mode);
        }
        io::set_unnamed_temporaries(was);
    }
}

// As root, a replaced file keeps its owner and group too.
TEST_F(Files, ReplacingKeepsOwnerAndGroup) {
    if (::geteuid() != 0 || !sys::abilities().owners) GTEST_SKIP() << "needs root and a system with owners";
    const fs::path p = dir_ / "theirs.txt";
    put(p, bytes_of("old"));
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    fs::permissions(p, fs::perms(0604));
    io::write_file(p, bytes_of("new"));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(get(p), bytes_of("new"));
}

TEST_F(Files, SymbolicLinkIsWrittenThrough) {
    const fs::path real = dir_ / "real", link = dir_ / "link";
    put(real, bytes_of("old"));
    fs::create_symlink("real", link);
    io::write_file(link, bytes_of("new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(get(real), bytes_of("new"));
}

// Renaming over a device or a pipe would replace it with a regular file; it is written into,
// large pieces and early flushes included (neither can be flushed to a disk).
TEST_F(Files, NamedPipeAndDeviceAreWrittenInto) {
    const fs::path fifo = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Bytes data = pattern(3 * 1024 * 1024 + 5, 6);  // more than the pipe holds at once
    Bytes received;
    std::thread reader([&] {
        std::ifstream in(fifo, std::ios::binary);
        received.assign(std::istreambuf_iterator<char>(in), {});
    });
    auto produce = [&](io::Sink& sink) {
        sink.put(ByteView(data).first(7));
        sink.sync();
        sink.put(ByteView(data).subspan(7));
        sink.sync();
    };
    io::write_file_with(fifo, produce);
    reader.join();
    EXPECT_EQ(received, data);
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(names(dir_), std::vector<std::string>{"pipe"});

    EXPECT_NO_THROW(io::write_file_with("/dev/null", produce));
    EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
}

TEST_F(Files, LongNameStillGetsATemporaryFile) {
    const fs::path target = dir_ / std::string(250, 'n');
    io::write_file(target, bytes_of("long"));
    EXPECT_EQ(get(target), bytes_of("long"));
    EXPECT_EQ(names(dir_).size(), 1u);
}

// Root bypasses permission bits, so the refusals are shown in a child that has become nobody.
TEST_F(Files, RefusedAccessIsPermissionDenied) {
    const fs::path secret = dir_ / "secret.key";      // root's, 0600
    const fs::path closed = dir_ / "closed";          // root's folder, 0755
    const fs::path open = dir_ / "open";              // nobody's folder
    const fs::path readonly = open / "readonly.key";  // root's file, 0644, in nobody's folder
    put(secret, bytes_of("s"));
    fs::permissions(secret, fs::perms(0600));
    fs::create_directory(closed);
    fs::permissions(closed, fs::perms(0755));
    fs::create_directory(open);
    put(readonly, bytes_of("keep"));
    fs::permissions(readonly, fs::perms(0644));

    const bool root = ::geteuid() == 0;
    if (root && ::chown(open.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot hand a folder to nobody";
    if (!root) fs::permissions(secret, fs::perms(0));  // as an ordinary user the bits apply directly
    if (!root) fs::permissions(closed, fs::perms(0555));

    const std::string report = in_child([&] {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            return std::string("<cannot become nobody>");
        std::string out;
        auto attempt = [&](const std::function<void()>& fn) {
            try {
                fn();
                out += "succeeded\n";
            } catch (const Error& e) {
                out += std::string(e.name()) + ": " + e.message() + "\n";
            }
        };
        attempt([&] { io::read_all(secret); });
        attempt([&] { io::write_file(closed / "out", bytes_of("d")); });
        attempt([&] { io::write_file(secret, bytes_of("d")); });
        if (root) attempt([&] { io::write_file(readonly, bytes_of("d")); });
        return out;
    });
    if (report == "<cannot become nobody>") GTEST_SKIP() << "cannot drop privileges to uid 65534";

    std::string expected = "PermissionDenied: [Errno 13] Permission denied: " + quoted(secret) + "\n" +
                           "PermissionDenied: [Errno 13] Permission denied: " + quoted(closed / "out") +
                           "\n" + "PermissionDenied: [Errno 13] Permission denied: " + quoted(secret) + "\n";
    // A file nobody may write is refused even where the folder would let it be replaced.
    if (root) expected += "PermissionDenied: [Errno 13] Permission denied: " + quoted(readonly) + "\n";
    EXPECT_EQ(report, expected);
    EXPECT_EQ(get(readonly), bytes_of("keep"));
    EXPECT_TRUE(fs::is_empty(closed));
    EXPECT_EQ(names(open), std::vector<std::string>{"readonly.key"});
}

}  // namespace
}  // namespace orrelin

namespace orrelin {
namespace {

// /dev/stdout and /dev/fd/N name descriptors the process already has: a regular file behind one
// is written at that descriptor's offset (what the shell wrote before stays), a pipe is written
// into, and neither sees a byte from a write that fails.
TEST_F(Files, DescriptorTargets) {
    // A regular file opened by "the shell", which wrote a header through it.
    const fs::path out = dir_ / "out.txt";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "header\n", 7), 7);
    const fs::path by_fd = "/dev/fd/" + std::to_string(fd);
    auto failing = [](io::Sink& sink) {
        sink.put(bytes_of("half a file"));
        throw std::runtime_error("signing failed");
    };
    EXPECT_THROW(io::write_file_with(by_fd, failing), std::runtime_error);
    if (sys::abilities().descriptor_paths) {
        io::write_file(by_fd, bytes_of("body\n"));
        ASSERT_EQ(::write(fd, "trailer\n", 8), 8);
        EXPECT_EQ(get(out), bytes_of("header\nbody\ntrailer\n"));
    }
    ::close(fd);

    // A pipe, reached through the descriptor's name.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const fs::path pipe_end = "/dev/fd/" + std::to_string(p[1]);
    EXPECT_THROW(io::write_file_with(pipe_end, failing), std::runtime_error);
    io::write_file(pipe_end, bytes_of("through the pipe"));
    ::close(p[1]);
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    EXPECT_EQ(got, "through the pipe");
    EXPECT_EQ(names(dir_), std::vector<std::string>{"out.txt"});
}

// A write still in progress can be cleaned up from a signal handler: its named temporary file
// goes, and so does nothing else.
TEST_F(Files, PendingTemporariesCanBeRemovedFromAHandler) {
    const bool unnamed = io::set_unnamed_temporaries(false);
    put(dir_ / "keep", bytes_of("k"));
    {
        io::Output out(dir_ / "target");
        out.sink().put(bytes_of("partial"));
        const std::vector<std::string> during = names(dir_);
        ASSERT_EQ(during.size(), 2u);
        EXPECT_TRUE(during[0].starts_with(".target.") && during[0].ends_with(".tmp")) << during[0];
        io::remove_pending_temporaries();
        EXPECT_EQ(names(dir_), (std::vector<std::string>{"keep"}));
    }
    // Finished writes leave nothing registered: a later clean-up removes nothing of theirs.
    io::write_file(dir_ / "done", bytes_of("d"));
    io::remove_pending_temporaries();
    EXPECT_EQ(names(dir_), (std::vector<std::string>{"done", "keep"}));
    io::set_unnamed_temporaries(unnamed);
}

// Both ways to a replaced file (unnamed, linked and renamed in; named and renamed) and both
// holding places for contents that must wait (memory, scratch file) give the same bytes.
TEST_F(Files, TemporaryAndSpoolKindsGiveTheSameFilesAndReadBack) {
    const Bytes data = pattern(300001, 9);
    // Every kind of sink gives back what was put, and goes on writing at the end after that.
    auto produce = [&](io::Sink& sink) {
        const std::size_t first = data.size() - 1000;
        for (std::size_t at = 0; at < first; at += 4099)
            sink.put(ByteView(data).subspan(at, std::min<std::size_t>(4099, first - at)));
        Bytes back(first + 10);
        std::size_t got = 0;
        for (std::size_t n;
             (n = sink.read_back(
                  got, std::span(back).subspan(got, std::min<std::size_t>(65536, back.size() - got)))) > 0;)
            got += n;
        ASSERT_EQ(got, first);
        ASSERT_TRUE(
            std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first), back.begin()));
        sink.put(ByteView(data).subspan(first));
    };
    for (const bool unnamed : {true, false}) {
        const bool was = io::set_unnamed_temporaries(unnamed);
        put(dir_ / "f", bytes_of("old"));
        io::write_file_with(dir_ / "f", produce);  // replaces
        io::write_file_with(dir_ / "g", produce);  // new
        io::set_unnamed_temporaries(was);
        EXPECT_EQ(get(dir_ / "f"), data);
        EXPECT_EQ(get(dir_ / "g"), data);
        fs::remove(dir_ / "g");
    }
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1000}, std::size_t{1} << 20}) {
        const std::size_t was = io::set_memory_spool_limit(limit);
        fs::create_hard_link(dir_ / "f", dir_ / "f2");  // written in place, after a spool
        io::write_file(dir_ / "f", bytes_of("short"));
        io::write_file_with(dir_ / "f", produce);
        io::set_memory_spool_limit(was);
        EXPECT_EQ(get(dir_ / "f2"), data) << limit;
        fs::remove(dir_ / "f2");
    }
    EXPECT_EQ(names(dir_), std::vector<std::string>{"f"});
}

// While a producer still puts pieces, another thread reads back what is in the file already.
TEST_F(Files, ReadingBackBesideTheWriter) {
    const Bytes data = pattern(5 << 20, 3);
    io::Output out(dir_ / "f", io::Mode::Default, true);
    io::Sink& sink = out.sink();
    std::atomic<bool> done{false};
    std::size_t checked = 0;
    bool same = true;
    std::thread reader([&] {
        Bytes back(70000);
        while (checked < data.size()) {
            // `done` first: seen true, everything is readable already, so a reader that read
            // `readable` just before the last flush looks once more instead of stopping short.
            const bool finished = done.load();
            const std::uint64_t ready = sink.readable();
            if (ready <= checked) {
                if (finished) break;
                std::this_thread::yield();
                continue;
            }
            const std::size_t n =
                std::min<std::size_t>(back.size(), static_cast<std::size_t>(ready) - checked);
            const std::size_t got = sink.read_back(checked, std::span(back).first(n));
            same = same && got == n &&
                   std::equal(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n),
                              data.begin() + static_cast<std::ptrdiff_t>(checked));
            checked += got;
        }
    });
    for (std::size_t at = 0; at < data.size(); at += 4099)
        sink.put(ByteView(data).subspan(at, std::min<std::size_t>(4099, data.size() - at)));
    sink.read_back(0, {});  // the rest into the file
    done = true;
    reader.join();
    EXPECT_TRUE(same);
    EXPECT_EQ(checked, data.size());
    out.commit();
    EXPECT_EQ(get(dir_ / "f"), data);
}

}  // namespace
}  // namespace orrelin
