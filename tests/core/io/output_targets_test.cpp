// Every kind of output target, through the real writers (key generation, encryption, decryption),
// as an unprivileged user: root bypasses the permission checks these cases are about.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/hybrid.hpp"
#include "core/io/file_sink.hpp"
#include "core/io/input.hpp"
#include "core/io/output.hpp"
#include "core/io/pending.hpp"
#include "core/io/spool_sink.hpp"
#include "core/keys.hpp"
#include "core/sys/sys.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

constexpr uid_t kNobody = test_support::kNobody;
constexpr uid_t kStranger = 54321;  // owns the planted link: neither the caller nor the folder's owner
// Large enough for the encryption that streams its output while it signs.
const std::string& plain() {
    // Built once, on the first call, as 2 MiB + 3 = 2097155 bytes. The i / 251 term stops the
    // pattern from repeating every 256 bytes: byte 0 is 0, while byte 256 is (33536 + 1) & 0xff =
    // 1, so a block moved or repeated by such a distance shows up in a comparison.
    static const std::string text = [] {
        std::string s((2u << 20) + 3, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
        return s;
    }();
    return text;
}
constexpr char kOld[] = "old contents";

enum class Writer { Keygen, Encrypt, Decrypt };

const char* name_of(Writer w) {
    switch (w) {
        case Writer::Keygen:
            return "keygen";
        case Writer::Encrypt:
            return "encrypt";
        case Writer::Decrypt:
            return "decrypt";
    }
    return "?";
}

using Keys = test_support::TwoKeypairs;

// What a writer leaves when it succeeds, recognisable without the random parts.
bool holds_new_contents(Writer w, const std::string& bytes) {
    switch (w) {
        case Writer::Keygen:
            // kOld is 12 characters long, so a target that was left alone fails the length test.
            return bytes.size() > 16 && bytes != kOld;  // salt and token
        case Writer::Encrypt:
            // Looks only at the opening brace and one field name; whether the file decrypts is not
            // tested here.
            return bytes.starts_with("{") && bytes.find("\"encrypted_data\"") != std::string::npos;
        case Writer::Decrypt:
            // A full comparison, so truncated output or old bytes left at the end would fail.
            return bytes == plain();
    }
    return false;
}

// The fixture stays root in the parent process and prepares inputs that the unprivileged child can
// read. Each test gets a new fixture object, and so its own folder and its own encrypted files,
// while the key pairs are shared by the suite.
class OutputTargets : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keys_ = &test_support::two_keypairs(); }

    void SetUp() override {
        // GTEST_SKIP returns from SetUp and also keeps the test body from running, so the tests
        // may rely on being root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to set up other users' files and then drop to nobody";
        fs::permissions(dir_, fs::perms(0755));
        // The writers' inputs, readable by nobody.
        write_file(dir_ / "plain.txt", plain());
        hybrid_encrypt_file(dir_ / "plain.txt", dir_ / "good.crelt", recipient_keys(),
                            keys_->sender.signing_private_key, keys_->sender.ml_dsa_65_private_key);
        // Signed by the sender but made for someone else: fails after the verification line.
        const HybridKeypair other = generate_hybrid_keypair();
        // The sender's signature is good, so decryption gets past verification and then fails,
        // because the recipient's private keys do not match.
        hybrid_encrypt_file(dir_ / "plain.txt", dir_ / "foreign.crelt",
                            {other.public_key, other.pqc_public_key}, keys_->sender.signing_private_key,
                            keys_->sender.ml_dsa_65_private_key);
        for (const char* f : {"plain.txt", "good.crelt", "foreign.crelt"})
            fs::permissions(dir_ / f, fs::perms(0644));
    }
    static RecipientPublicKeys recipient_keys() {
        return {keys_->recipient.public_key, keys_->recipient.pqc_public_key};
    }

    // Runs one writer on `target`; `failing` picks inputs that fail once the output layer has its
    // target in hand (a malformed ML-DSA-65 key at signing, a file for another recipient).
    static void run(Writer w, const fs::path& target, const fs::path& dir, bool failing) {
        // Reports failure only by letting the writer's exception out; a normal return means
        // success. Keygen ignores `failing`, so callers must not expect it to fail.
        switch (w) {
            case Writer::Keygen:
                save_keypair_to_file(keys_->sender, target, std::string_view("pw"));
                return;
            case Writer::Encrypt: {
                // One byte shorter than the real key, which is what makes it malformed. The other
                // arguments stay valid.
                SecretBytes bad_ml_dsa(keys_->sender.ml_dsa_65_private_key.size() - 1, 7);
                hybrid_encrypt_file(
                    dir / "plain.txt", target, recipient_keys(), keys_->sender.signing_private_key,
                    failing ? ByteView(bad_ml_dsa) : ByteView(keys_->sender.ml_dsa_65_private_key));
                return;
            }
            case Writer::Decrypt:
                ::testing::internal::CaptureStdout();
                // The capture has to end on both paths: googletest allows one stdout capture at a
                // time and aborts when a second is started. The captured text is dropped.
                try {
                    hybrid_decrypt_file(dir / (failing ? "foreign.crelt" : "good.crelt"), target,
                                        keys_->recipient, keys_->sender.signing_public_key,
                                        keys_->sender.ml_dsa_65_public_key);
                } catch (...) {
                    ::testing::internal::GetCapturedStdout();
                    // Rethrown so that the kind of error still reaches the caller.
                    throw;
                }
                ::testing::internal::GetCapturedStdout();
                return;
        }
    }

    static const Keys* keys_;
    // Must stay declared before dir_, which is initialised from it; members are initialised in
    // order of declaration.
    test_support::TempFolder folder_{"orrelin-targets"};
    const fs::path dir_ = folder_.path();
};
const Keys* OutputTargets::keys_ = nullptr;

// Follows symbolic links. A file that cannot be examined gives 0, which matches none of the modes
// the rows expect.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sorted because directory iteration has no fixed order. Rows compare the whole list, so a stray
// temporary file fails them.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// One row: how the target is laid out (as root, before dropping to nobody), the path the writer
// is given, what the writer should answer, and what must hold afterwards.
struct Row {
    const char* name;
    std::function<fs::path(const fs::path& case_dir)> lay_out;
    // Compared with the report text before its first colon. The special value "fails" accepts any
    // outcome other than "ok".
    const char* error;  // "" for success, else the kind's name
    bool failing;       // the writer's inputs fail at signing or after verification
    // Runs as root in the parent, after the child has ended, so permissions do not hinder the
    // checks.
    std::function<void(const fs::path& case_dir, Writer w)> then;
};

// Uses lchown so that a symbolic link changes owner itself, not the file it points to. ASSERT_EQ
// needs a function returning void, and a failure leaves only this helper, not the calling row.
void chown_nobody(const fs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p;
}

TEST_F(OutputTargets, EveryKindOfTargetThroughEveryWriter) {
    const std::vector<Row> rows = {
        {"new file",
         [](const fs::path& d) {
             // Case folders start out owned by root with mode 0755, so without this nobody could
             // not create a file here.
             chown_nobody(d);
             return d / "out";
         },
         "", false,
         [](const fs::path& d, Writer w) {
             EXPECT_TRUE(holds_new_contents(w, read_file(d / "out")));
             // With the child's umask of 022, an ordinary new file gets 0666 & ~022 = 0644; a key
             // file must be narrower.
             EXPECT_EQ(mode_of(d / "out"), w == Writer::Keygen ? 0600u : 0644u);
             EXPECT_EQ(names_in(d), std::vector<std::string>{"out"});
         }},
        {"existing 0600 file",
         [](const fs::path& d) {
             chown_nobody(d);
             write_file(d / "out", kOld);
             chown_nobody(d / "out");
             fs::permissions(d / "out", fs::perms(0600));
             return d / "out";
         },
         "", false,
         [](const fs::path& d, Writer w) {
             EXPECT_TRUE(holds_new_contents(w, read_file(d / "out")));
             // Encrypt and Decrypt must keep the existing mode, not widen it to the 0644 a new
             // file would get.
             EXPECT_EQ(mode_of(d / "out"), 0600u);
         }},
        {"existing 0644 file",
         [](const fs::path& d) {
             chown_nobody(d);
             write_file(d / "out", kOld);
             chown_nobody(d / "out");
             fs::permissions(d / "out", fs::perms(0644));
             return d / "out";
         },
         "", false,
         [](const fs::path& d, Writer w) {
             EXPECT_TRUE(holds_new_contents(w, read_file(d / "out")));
             // A private key is owner-only even over a file others could read.
             EXPECT_EQ(mode_of(d / "out"), w == Writer::Keygen ? 0600u : 0644u);
         }},
        {"hard-linked file",
         [](const fs::path& d) {
             chown_nobody(d);
             write_file(d / "out", kOld);
             chown_nobody(d / "out");
             fs::create_hard_link(d / "out", d / "other-name");
             return d / "out";
         },
         "", false,
         [](const fs::path& d, Writer w) {
             EXPECT_TRUE(holds_new_contents(w, read_file(d / "out")));
             // Both names must show the new bytes, so the file has to be written in place.
             // Renaming a new file over "out" would leave "other-name" with the old contents and a
             // link count of 1.
             EXPECT_EQ(read_file(d / "other-name"), read_file(d / "out"));
             EXPECT_EQ(fs::hard_link_count(d / "out"), 2u);
         }},
        {"own symbolic link in a shared folder",
         [](const fs::path& d) {
             // World-writable with the sticky bit, as /tmp usually is: nobody may add entries but
             // may not remove or rename those of others.
             fs::permissions(d, fs::perms(01777));
             fs::create_directory(d / "home");
             chown_nobody(d / "home");
             write_file(d / "home" / "real", kOld);
             chown_nobody(d / "home" / "real");
             fs::create_symlink(d / "home" / "real", d / "out");
             chown_nobody(d / "out");
             return d / "out";
         },
         "", false,
         [](const fs::path& d, Writer w) {
             // The write goes through the link; the link itself must not be replaced by a regular
             // file.
             EXPECT_TRUE(fs::is_symlink(d / "out"));
             EXPECT_TRUE(holds_new_contents(w, read_file(d / "home" / "real")));
         }},
        {"another user's link in a shared folder",
         [](const fs::path& d) {
             fs::permissions(d, fs::perms(01777));
             fs::create_directory(d / "home");
             chown_nobody(d / "home");
             write_file(d / "home" / "bashrc", kOld);
             // The file behind the link belongs to nobody, so its own permissions would allow the
             // write. Only the ownership of the link gives a reason to refuse.
             chown_nobody(d / "home" / "bashrc");
             fs::create_symlink(d / "home" / "bashrc", d / "out");
             // EXPECT_EQ here, since ASSERT_EQ cannot be used in a lambda that returns a value.
             EXPECT_EQ(::lchown((d / "out").c_str(), kStranger, kStranger), 0);
             return d / "out";
         },
         "PermissionDenied", false,
         [](const fs::path& d, Writer) {
             EXPECT_EQ(read_file(d / "home" / "bashrc"), kOld);
             EXPECT_EQ(names_in(d / "home"), std::vector<std::string>{"bashrc"});
             EXPECT_EQ(names_in(d), (std::vector<std::string>{"home", "out"}));
         }},
        {"another user's file in a shared folder",
         [](const fs::path& d) {
             fs::permissions(d, fs::perms(01777));
             write_file(d / "out", kOld);
             EXPECT_EQ(::chown((d / "out").c_str(), kStranger, kStranger), 0);
             // Mode 0666 lets nobody write as far as the file's permissions go, so the refusal has
             // to come from the foreign owner in a sticky folder.
             fs::permissions(d / "out", fs::perms(0666));
             return d / "out";
         },
         "PermissionDenied", false,
         [](const fs::path& d, Writer) {
             EXPECT_EQ(read_file(d / "out"), kOld);
             EXPECT_EQ(names_in(d), std::vector<std::string>{"out"});
         }},
        {"writable file in a read-only folder",
         [](const fs::path& d) {
             // The folder stays root's, so nobody can neither create a temporary file beside "out"
             // nor rename over it. Writing into the existing file is the only way to succeed.
             write_file(d / "out", kOld);
             chown_nobody(d / "out");
             return d / "out";
         },
         "", false,
         [](const fs::path& d, Writer w) {
             EXPECT_TRUE(holds_new_contents(w, read_file(d / "out")));
             EXPECT_EQ(names_in(d), std::vector<std::string>{"out"});
         }},
        {"writable file in a read-only folder, writer fails",
         [](const fs::path& d) {
             // Same layout, but the old contents must survive, so the writer may not truncate or
             // overwrite "out" before the step that fails.
             write_file(d / "out", kOld);
             chown_nobody(d / "out");
             return d / "out";
         },
         "fails", true, [](const fs::path& d, Writer) { EXPECT_EQ(read_file(d / "out"), kOld); }},
        {"FIFO, writer fails",
         [](const fs::path& d) {
             chown_nobody(d);
             // No reader exists during the run, so an ordinary blocking open for writing would
             // hang this case.
             EXPECT_EQ(::mkfifo((d / "out").c_str(), 0666), 0);
             chown_nobody(d / "out");
             return d / "out";
         },
         "fails", true,
         [](const fs::path& d, Writer) {
             // Nothing was written: a reader that opens it now finds no writer and no bytes.
             const int fd = ::open((d / "out").c_str(), O_RDONLY | O_NONBLOCK);
             ASSERT_GE(fd, 0);
             char c;
             // End of file, 0, means that no process holds the write end; with a writer still
             // attached, the read would give -1 with EAGAIN.
             EXPECT_EQ(::read(fd, &c, 1), 0);
             ::close(fd);
             EXPECT_EQ(fs::status(d / "out").type(), fs::file_type::fifo);
         }},
        {"/dev/null", [](const fs::path&) { return fs::path("/dev/null"); }, "", false,
         [](const fs::path&, Writer) {
             // The device node must still be there, not replaced by a regular file.
             EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
         }},
        {"folder",
         [](const fs::path& d) {
             chown_nobody(d);
             // Nobody owns both the folder and its parent, so permissions are no obstacle and the
             // error has to come from the kind of target.
             fs::create_directory(d / "out");
             chown_nobody(d / "out");
             return d / "out";
         },
         "IsADirectory", false, [](const fs::path& d, Writer) { EXPECT_TRUE(fs::is_empty(d / "out")); }},
        {"missing folder",
         [](const fs::path& d) {
             chown_nobody(d);
             // The parent folder is deliberately absent, and the check afterwards shows that the
             // writer did not create it.
             return d / "missing" / "out";
         },
         "FileNotFound", false, [](const fs::path& d, Writer) { EXPECT_TRUE(fs::is_empty(d)); }},
    };

    // Numbers the case folders so that no case sees another's files. Of the 13 rows, 11 run with
    // three writers and the 2 failing ones with two, giving 37 cases, case0 to case36.
    int case_no = 0;
    for (const Row& row : rows) {
        for (const Writer w : {Writer::Keygen, Writer::Encrypt, Writer::Decrypt}) {
            if (row.failing && w == Writer::Keygen) continue;  // key generation has nothing left to fail
            SCOPED_TRACE(std::string(row.name) + " / " + name_of(w));
            const fs::path case_dir = dir_ / ("case" + std::to_string(case_no++));
            fs::create_directory(case_dir);
            fs::permissions(case_dir, fs::perms(0755));
            // Has to run before the child starts, since it needs root to change owners.
            const fs::path target = row.lay_out(case_dir);
            const fs::path dir = dir_;
            const bool failing = row.failing;
            // A child process is used because dropping to nobody cannot be undone, and the parent
            // must stay root for the checks and the later cases.
            const std::string report = test_support::in_child([&] {
                if (!test_support::become_nobody()) return std::string("<cannot become nobody>");
                ::umask(022);
                run(w, target, dir, failing);
                return std::string("ok");
            });
            // Checked on its own because the "fails" rows accept anything but "ok" and would take
            // this report for a failing writer.
            ASSERT_NE(report, "<cannot become nobody>");
            const std::string expected = *row.error == '\0' ? "ok" : row.error;
            if (expected == "fails") {
                EXPECT_NE(report, "ok");
            } else {
                // A report such as "PermissionDenied: text" is cut to "PermissionDenied". "ok" has
                // no colon, so find gives npos and the whole string is kept.
                EXPECT_EQ(report.substr(0, report.find(':')), expected) << report;
            }
            row.then(case_dir, w);
        }
    }
}

// A process killed in the middle of a large encryption leaves no file behind in the folder.
TEST_F(OutputTargets, KilledEncryptionLeavesNothingBehind) {
    if (!sys::abilities().unnamed_temporaries)
        GTEST_SKIP() << "this system layer names its temporary files; a killed process may leave one";
    const fs::path work = dir_ / "work";
    fs::create_directory(work);
    // 256 MiB, to keep the encryption busy long enough for the polling below to catch it.
    const std::string big(256u << 20, 'x');
    write_file(dir_ / "big", big);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Exceptions are swallowed so that the child never unwinds into the test framework. It
        // leaves through _exit, which runs no destructors, so the parent's temporary folder is not
        // deleted by the child.
        try {
            hybrid_encrypt_file(dir_ / "big", work / "big.crelt", recipient_keys(),
                                keys_->sender.signing_private_key, keys_->sender.ml_dsa_65_private_key);
        } catch (...) {
        }
        ::_exit(0);
    }
    // Wait until the output is under way: the process has the folder's file open for writing.
    bool writing = false;
    // Polls every 25 ms, at most 400 times, so it gives up after about 10 seconds.
    for (int i = 0; i < 400 && !writing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::error_code ec;
        // The error code keeps a vanished process or descriptor from throwing; the iterator then
        // simply ends.
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            // Linux shows an unnamed temporary file as a path inside its folder, so the prefix
            // test finds it. The input lies outside `work` and does not match.
            const fs::path link = fs::read_symlink(fd.path(), ec);
            if (!ec && link.string().starts_with(work.string())) writing = true;
        }
    }
    ::kill(pid, SIGKILL);
    // Waiting reaps the child, so its descriptors are closed and unnamed files are gone before the
    // folder is examined.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(writing) << "the encryption never opened its output";
    // Fails if the encryption finished before the kill, since the child then exits normally and
    // the test would prove nothing.
    EXPECT_TRUE(WIFSIGNALED(status));
    // The streamed message is evaluated only on failure, when the folder has an entry, so front()
    // is not called on an empty list.
    EXPECT_TRUE(fs::is_empty(work)) << names_in(work).front();
}

}  // namespace
}  // namespace orrelin
