// The hidden password prompts, driven through a pseudo-terminal as a user at a terminal meets them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/keys.hpp"
#include "core/types.hpp"
#include "process.hpp"

namespace orrelin::cli_test {
namespace {

// orrelin running on the slave side of a pseudo-terminal; everything it writes is collected.
class PtySession {
public:
    // `no_color`: run with NO_COLOR=1 (the default), or with neither NO_COLOR nor FORCE_COLOR set.
    // `stderr_to_null`: standard error goes to /dev/null instead of the terminal.
    PtySession(const std::filesystem::path& cwd, std::vector<std::string> args, bool no_color = true,
               bool stderr_to_null = false) {
        args.insert(args.begin(), ORRELIN_CLI_BINARY);
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            unsetenv("FORCE_COLOR");
            if (no_color) {
                setenv("NO_COLOR", "1", 1);
            } else {
                unsetenv("NO_COLOR");
            }
            if (stderr_to_null) {
                const int null = open("/dev/null", O_WRONLY);
                if (null < 0 || dup2(null, 2) < 0) _exit(126);
            }
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~PtySession() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    // Reads until `text` has appeared after position `from` of the transcript; false on timeout
    // or when the program ends first.
    bool wait_for(const std::string& text, std::size_t& from) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const std::size_t at = transcript_.find(text, from);
            if (at != std::string::npos) {
                from = at + text.size();
                return true;
            }
            if (!read_some(deadline)) return false;
        }
    }

    void type(const std::string& text) {
        ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size()));
    }

    bool echo_on() {
        termios t{};
        return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }

    // Reads to the end and returns the exit status.
    int finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (read_some(deadline)) {
        }
        int wstatus = 0;
        waitpid(pid_, &wstatus, 0);
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        return status_;
    }

    const std::string& transcript() const { return transcript_; }

private:
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{master_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) return true;
        if (ready <= 0) return false;
        char buf[1024];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;  // EIO once the program has ended and closed the terminal
        transcript_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string transcript_;
};

// Two different entries are refused and asked for again; nothing typed is ever shown, and the
// terminal echoes again once the program has ended.
TEST(HiddenPrompt, KeygenAsksAgainOnMismatchAndNeverEchoes) {
    TempDir dir;
    PtySession s(dir.path(), {"keygen", "--output", "k.key"});
    std::size_t pos = 0;
    ASSERT_TRUE(s.wait_for("Password: ", pos)) << s.transcript();
    EXPECT_FALSE(s.echo_on());
    s.type("first entry\n");
    ASSERT_TRUE(s.wait_for("Repeat for confirmation: ", pos)) << s.transcript();
    EXPECT_FALSE(s.echo_on());
    s.type("second entry\n");
    ASSERT_TRUE(s.wait_for("Error: The two entered values do not match.", pos)) << s.transcript();
    ASSERT_TRUE(s.wait_for("Password: ", pos)) << s.transcript();
    s.type(" same secret \n");
    ASSERT_TRUE(s.wait_for("Repeat for confirmation: ", pos)) << s.transcript();
    s.type(" same secret \n");
    ASSERT_EQ(s.finish(), 0) << s.transcript();
    EXPECT_TRUE(s.echo_on());

    const std::string& t = s.transcript();
    EXPECT_EQ(t.find("first"), std::string::npos) << t;
    EXPECT_EQ(t.find("second"), std::string::npos) << t;
    EXPECT_EQ(t.find("same"), std::string::npos) << t;
    EXPECT_NE(t.find("\u2713 Private keypair saved to k.key"), std::string::npos) << t;
    // The spaces typed around the password are part of it.
    const HybridKeypair k = load_keypair_from_file(dir.path() / "k.key", std::string_view(" same secret "));
    EXPECT_EQ(k.private_key.size(), 32u);
}

// With standard error redirected the hidden prompt still shows on the terminal.
TEST(HiddenPrompt, PromptsOnTheTerminalWhenStandardErrorIsRedirected) {
    TempDir dir;
    PtySession s(dir.path(), {"keygen", "--output", "k.key"}, true, true);
    std::size_t pos = 0;
    ASSERT_TRUE(s.wait_for("Password: ", pos)) << s.transcript();
    EXPECT_FALSE(s.echo_on());
    s.type("pw\n");
    ASSERT_TRUE(s.wait_for("Repeat for confirmation: ", pos)) << s.transcript();
    s.type("pw\n");
    ASSERT_EQ(s.finish(), 0) << s.transcript();
    EXPECT_EQ(s.transcript().find("pw"), std::string::npos) << s.transcript();
    const HybridKeypair k = load_keypair_from_file(dir.path() / "k.key", std::string_view("pw"));
    EXPECT_EQ(k.private_key.size(), 32u);
}

// End of input (Ctrl-D) at the hidden prompt ends the run with an error and the echo restored.
TEST(HiddenPrompt, EndOfInputAtPromptIsAnError) {
    TempDir dir;
    PtySession s(dir.path(), {"keygen", "--output", "k.key"});
    std::size_t pos = 0;
    ASSERT_TRUE(s.wait_for("Password: ", pos)) << s.transcript();
    s.type("\x04");
    EXPECT_EQ(s.finish(), 1) << s.transcript();
    EXPECT_NE(s.transcript().find("Error: no password given: standard input ended"), std::string::npos)
        << s.transcript();
    EXPECT_TRUE(s.echo_on());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "k.key"));
}

// Ctrl-C at the hidden prompt ends the run by the signal, with the terminal's echo back on.
TEST(HiddenPrompt, InterruptAtPromptRestoresEcho) {
    TempDir dir;
    PtySession p(dir.path(), {"keygen", "--output", "k.key"});
    std::size_t pos = 0;
    ASSERT_TRUE(p.wait_for("Password: ", pos)) << p.transcript();
    ASSERT_FALSE(p.echo_on());
    p.type("\x03");
    EXPECT_EQ(p.finish(), 128 + SIGINT) << p.transcript();
    EXPECT_TRUE(p.echo_on());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "k.key"));
}

// On a terminal the lines are styled unless NO_COLOR is set.
TEST(Terminal, StylesOnlyWithoutNoColor) {
    TempDir dir;
    std::ofstream(dir.path() / "f.crelt") << R"({"format_version": 1})";
    for (const bool no_color : {false, true}) {
        SCOPED_TRACE(no_color ? "NO_COLOR=1" : "no colour variables");
        PtySession s(dir.path(), {"info", "f.crelt"}, no_color);
        ASSERT_EQ(s.finish(), 0) << s.transcript();
        const std::string& t = s.transcript();
        EXPECT_NE(t.find("Orrelin Encrypted File Info"), std::string::npos) << t;
        const bool styled = t.find("Format version: \x1b[33m1\x1b[0m") != std::string::npos;
        EXPECT_EQ(styled, !no_color) << t;
        if (no_color) {
            EXPECT_EQ(t.find('\x1b'), std::string::npos) << t;
        }
    }
}

}  // namespace
}  // namespace orrelin::cli_test
