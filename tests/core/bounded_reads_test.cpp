// Key files and password files are read with a bound: a file larger than either can be is refused
// before it is read (a regular file, sparse or not) or once one byte past the bound has come (a
// device, a FIFO that never ends), with InvalidValue naming the file; what fits is read as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/keys.hpp"
#include "core/process.hpp"
#include "core/text/repr.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

using test_support::error_of;

// A writer that feeds `fifo` with `head` and then zeros without end, until its reader goes.
class EndlessFifo {
public:
    EndlessFifo(const fs::path& fifo, std::string head) {
        if (::mkfifo(fifo.c_str(), 0600) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            const int fd = ::open(fifo.c_str(), O_WRONLY);
            if (fd < 0) ::_exit(1);
            static char zeros[1 << 16];
            if (::write(fd, head.data(), head.size()) < 0) ::_exit(0);
            while (::write(fd, zeros, sizeof zeros) > 0) {
            }
            ::_exit(0);
        }
    }
    ~EndlessFifo() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// A public key file with a padding member that makes it exactly `size` bytes (at least its own).
std::string public_key_file_of(const HybridKeypair& kp, std::size_t size) {
    const SecretString plain = plain_key_file_text(public_only(kp));
    std::string text(plain.begin(), plain.end() - 1);
    const std::string open = ", \"padding\": \"";
    const std::size_t fixed = text.size() + open.size() + 2;
    text += open + std::string(size > fixed ? size - fixed : 0, 'x') + "\"}";
    return text;
}

class BoundedReads : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keypair_ = new HybridKeypair(generate_hybrid_keypair()); }
    static void TearDownTestSuite() { delete keypair_; }

    std::string too_large(const fs::path& p, std::string_view what, std::size_t limit) {
        return text::python_repr(p.string()) + " is too large for " + std::string(what) + ": more than " +
               std::to_string(limit) + " bytes";
    }

    static HybridKeypair* keypair_;
    test_support::TempFolder dir_{"orrelin-bounded"};
};
HybridKeypair* BoundedReads::keypair_ = nullptr;

// Each source that is no key file by its size, in the public key file's place and with a password.
TEST_F(BoundedReads, KeyFilesLargerThanAnyKeyFileAreRefused) {
    const fs::path d = dir_.path();
    struct Case {
        const char* name;
        std::function<fs::path()> make;  // the file, and what feeds it
    };
    std::unique_ptr<EndlessFifo> feeder;
    const std::vector<Case> cases = {
        {"a valid public key file one byte too large",
         [&] {
             test_support::write_file(d / "big_public.key",
                                      public_key_file_of(*keypair_, kLargestKeyFile + 1));
             return d / "big_public.key";
         }},
        {"a sparse file of 2 GiB",
         [&] {
             const fs::path p = d / "sparse.key";
             test_support::write_file(p, "");
             fs::resize_file(p, std::uintmax_t{2} << 30);
             return p;
         }},
        {"/dev/zero", [] { return fs::path("/dev/zero"); }},
        {"a FIFO that never ends",
         [&] {
             const fs::path p = d / "endless.fifo";
             fs::remove(p);
             feeder.reset();
             feeder = std::make_unique<EndlessFifo>(p, public_key_file_of(*keypair_, 0));
             return p;
         }},
        {"an encrypted file of 3 MiB",
         [&] {
             test_support::write_file(d / "file.crelt", "{\"format_version\": 1, \"encrypted_data\": \"" +
                                                            std::string(3u << 20, 'A') + "\"}");
             return d / "file.crelt";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::optional<std::string_view> password :
             {std::optional<std::string_view>(), std::optional<std::string_view>("pw")}) {
            const fs::path file = c.make();
            const Error e = error_of([&] { load_keypair_from_file(file, password); });
            EXPECT_EQ(e.kind(), ErrorKind::InvalidValue) << e.name() << ": " << e.message();
            EXPECT_EQ(e.message(), too_large(file, "a key file", kLargestKeyFile));
        }
    }
}

// A look at a pipe or a device past the bound is its refusal: it cannot be read a second time to
// load it, while a regular file still shows what it is.
TEST_F(BoundedReads, ALookAtAnEndlessSourceIsItsRefusal) {
    const fs::path fifo = dir_.path() / "endless.fifo";
    const EndlessFifo feeder(fifo, "");
    for (const fs::path& endless : {fs::path("/dev/zero"), fifo}) {
        SCOPED_TRACE(endless.string());
        const Error e = error_of([&] { look_at_file(endless); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
        EXPECT_EQ(e.message(), too_large(endless, "a key file", kLargestKeyFile));
    }
    const fs::path crelt = dir_.path() / "file.crelt";
    test_support::write_file(
        crelt, "{\"format_version\": 1, \"encrypted_data\": \"" + std::string(3u << 20, 'A') + "\"}");
    EXPECT_EQ(look_at_file(crelt), FileLook::CreltFile);
}

// At the bound itself the file is read as ever, the extra member ignored.
TEST_F(BoundedReads, AKeyFileAtTheBoundLoads) {
    const fs::path p = dir_.path() / "at_bound_public.key";
    test_support::write_file(p, public_key_file_of(*keypair_, kLargestKeyFile));
    ASSERT_EQ(fs::file_size(p), kLargestKeyFile);
    const HybridKeypair loaded = load_keypair_from_file(p, std::nullopt);
    EXPECT_TRUE(loaded.ml_dsa_65_public_key == keypair_->ml_dsa_65_public_key);
    EXPECT_TRUE(loaded.private_key.empty());
}

// The first line, its line end taken off; at most 64 KiB read to find it.
TEST_F(BoundedReads, PasswordFiles) {
    const fs::path d = dir_.path();
    const std::size_t limit = kLargestPasswordFile;
    struct Case {
        const char* name;
        std::string contents;
        std::optional<std::string> password;  // nothing: refused as too large
    };
    const std::vector<Case> cases = {
        {"one line", "secret\n", "secret"},
        {"no line end", "secret", "secret"},
        {"a CRLF line end", "secret\r\nsecond line\n", "secret"},
        {"blanks kept", "  se cret \n", "  se cret "},
        {"an empty first line", "\nsecret\n", ""},
        {"at the bound, no line end", std::string(limit, 'p'), std::string(limit, 'p')},
        {"one byte past the bound", std::string(limit + 1, 'p'), std::nullopt},
        // The size is known before a byte is read: a short first line does not save a large file.
        {"a short line in a file past the bound", "secret\n" + std::string(limit, 'p'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = d / "password.txt";
        test_support::write_file(p, c.contents);
        if (c.password) {
            EXPECT_EQ(std::string(read_password_file(p).c_str()), *c.password);
            continue;
        }
        const Error e = error_of([&] { read_password_file(p); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
        EXPECT_EQ(e.message(), too_large(p, "a password file", limit));
    }
}

// From a device or a FIFO the line ends the read; without one the bound does.
TEST_F(BoundedReads, PasswordsFromEndlessSources) {
    const fs::path fifo = dir_.path() / "password.fifo";
    {
        const EndlessFifo feeder(fifo, "secret\n");
        EXPECT_EQ(std::string(read_password_file(fifo).c_str()), "secret");
    }
    for (const fs::path& endless : {fs::path("/dev/zero"), fifo}) {
        SCOPED_TRACE(endless.string());
        fs::remove(fifo);
        const EndlessFifo feeder(fifo, "no line end");
        const Error e = error_of([&] { read_password_file(endless); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
        EXPECT_EQ(e.message(), too_large(endless, "a password file", kLargestPasswordFile));
    }
}

TEST_F(BoundedReads, TheFilesOwnErrorsComeFirst) {
    const fs::path missing = dir_.path() / "missing";
    EXPECT_EQ(error_of([&] { read_password_file(missing); }).kind(), ErrorKind::FileNotFound);
    EXPECT_EQ(error_of([&] { read_password_file(dir_.path()); }).kind(), ErrorKind::IsADirectory);
    EXPECT_EQ(error_of([&] { load_keypair_from_file(dir_.path(), std::nullopt); }).kind(),
              ErrorKind::IsADirectory);
}

}  // namespace
}  // namespace orrelin
