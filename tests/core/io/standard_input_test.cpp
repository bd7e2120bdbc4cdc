// A pipe given as the encrypted file (standard input, "-") is copied into scratch space while it
// is read, as it cannot be read twice. Text that cannot begin a crelt file ends the read at once,
// with the error the same bytes give from a regular file; text that is valid so far is held only
// while the temporary folder keeps room for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/io/json_file.hpp"
#include "core/io/spool_sink.hpp"
#include "core/sys/sys.hpp"
#include "core/text/repr.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

using test_support::error_of;

constexpr std::uint64_t kPipeBytes = std::uint64_t{1} << 30;

// A pipe whose writer sends `head`, then `filler` bytes up to `total` bytes in all; once the reader
// is done, tells how many bytes it got rid of (what the reader took, give or take the pipe's own
// buffer).
class Pipe {
public:
    Pipe(const std::string& head, char filler, std::uint64_t total = kPipeBytes) {
        int data[2], told[2];
        if (::pipe(data) != 0 || ::pipe(told) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::signal(SIGPIPE, SIG_IGN);
            ::close(data[0]);
            ::close(told[0]);
            static char block[1 << 16];
            std::memset(block, filler, sizeof block);
            std::uint64_t sent = 0;
            for (std::size_t at = 0; at < head.size();) {
                const ssize_t w = ::write(data[1], head.data() + at, head.size() - at);
                if (w <= 0) break;
                at += static_cast<std::size_t>(w);
                sent += static_cast<std::uint64_t>(w);
            }
            while (sent < total) {
                const ssize_t w =
                    ::write(data[1], block, std::min<std::uint64_t>(sizeof block, total - sent));
                if (w <= 0) break;
                sent += static_cast<std::uint64_t>(w);
            }
            ::close(data[1]);
            [[maybe_unused]] const ssize_t n = ::write(told[1], &sent, sizeof sent);
            ::_exit(0);
        }
        ::close(data[1]);
        ::close(told[1]);
        read_ = data[0];
        told_ = told[0];
    }
    ~Pipe() {
        if (read_ >= 0) ::close(read_);
        if (told_ >= 0) ::close(told_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    fs::path path() const { return "/dev/fd/" + std::to_string(read_); }
    // Closes the reading end and answers what the writer sent.
    std::uint64_t sent() {
        ::close(read_);
        read_ = -1;
        std::uint64_t n = 0;
        if (::read(told_, &n, sizeof n) != sizeof n) return ~std::uint64_t{0};
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return n;
    }

private:
    pid_t pid_ = -1;
    int read_ = -1;
    int told_ = -1;
};

class StandardInput : public ::testing::Test {
protected:
    test_support::TempFolder dir_{"orrelin-stdin"};
};

TEST_F(StandardInput, TextThatCannotBeginACreltFileEndsTheReadAtOnce) {
    struct Case {
        const char* name;
        std::string head;
        char filler;
    };
    const std::vector<Case> cases = {
        {"zeros", "", '\0'},
        {"words that are no JSON", "not json", ' '},
        {"invalid UTF-8 first", "\xff\xfe", 'A'},
        {"a JSON error after a good start", "{\"format_version\": 1,, ", ' '},
        {"a second value", "{}{}", ' '},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same leading bytes in a regular file: the error a pipe must give too.
        const fs::path file = dir_.path() / "same-bytes";
        test_support::write_file(file, c.head + std::string(2u << 20, c.filler));
        const Error from_file = error_of([&] { json_file::Document::read(file); });

        Pipe pipe(c.head, c.filler);
        const Error from_pipe = error_of([&] { json_file::Document::read(pipe.path()); });
        EXPECT_EQ(from_pipe.kind(), from_file.kind()) << from_pipe.message();
        EXPECT_EQ(from_pipe.message(), from_file.message());
        EXPECT_LT(pipe.sent(), std::uint64_t{64} << 20) << "the pipe was read on after its error";
    }
}

// Valid so far, for ever: held while the folder keeps its margin free, then refused by name.
TEST_F(StandardInput, APipeIsHeldOnlyWhileTheTemporaryFolderHasRoom) {
    const auto was = io::set_scratch_margin(std::uint64_t{1} << 62);  // more than any disk has
    Pipe pipe("{\"format_version\": 1, \"encrypted_data\": \"", 'A');
    const Error e = error_of([&] { json_file::Document::read(pipe.path()); });
    io::set_scratch_margin(was);
    EXPECT_EQ(e.kind(), ErrorKind::OSError);
    const std::string folder = text::python_repr(sys::scratch_folder().string());
    EXPECT_TRUE(e.message().starts_with(text::python_repr(pipe.path().string()) +
                                        " does not fit in the temporary folder " + folder +
                                        " while it is read: "))
        << e.message();
    EXPECT_TRUE(e.message().ends_with(" left there; set TMPDIR to a folder with more room")) << e.message();
    EXPECT_LT(pipe.sent(), std::uint64_t{64} << 20);
}

// With the room there, a pipe is read whole as before.
TEST_F(StandardInput, APipeThatFitsIsReadWhole) {
    const std::string text = "{\"a\": \"" + std::string(20u << 20, 'b') + "\"}";
    Pipe pipe(text, ' ', text.size() + 1000);
    const json_file::Document doc = json_file::Document::read(pipe.path());
    EXPECT_EQ(doc.string(*doc.root().find("a")).size(), 20u << 20);
    EXPECT_EQ(pipe.sent(), text.size() + 1000);
}

}  // namespace
}  // namespace orrelin
