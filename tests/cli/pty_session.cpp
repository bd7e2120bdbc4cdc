/*
 * Starts orrelin in a child process on a new pseudo-terminal and lets a test talk to it through
 * the master side. Output is gathered in one growing transcript, which wait_for and finish both
 * fill through read_some, each against a deadline fixed when it is called. A test usually
 * alternates wait_for and type, then calls finish to reap the child and get its status.
 * screen_rows is separate: it replays a transcript into the rows left visible.
 */
#include "pty_session.hpp"

#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace orrelin::cli_test {

PtySession::PtySession(const std::filesystem::path& cwd, std::vector<std::string> args,
                       const PtyOptions& options) {
    args.insert(args.begin(), orrelin_binary());
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    // The child has the terminal's slave side as its standard streams and controlling terminal, so
    // the redirections below replace single descriptors and leave the terminal reachable. Failures
    // leave through _exit, which skips the exit handlers and stdio buffers copied from the test
    // process; finish then reports 126 for a failed setup step or 127 for a failed exec.
    if (pid_ == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        unsetenv("FORCE_COLOR");
        if (options.no_color) {
            setenv("NO_COLOR", "1", 1);
        } else {
            unsetenv("NO_COLOR");
        }
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (options.stderr_to_null) {
            const int null = open("/dev/null", O_WRONLY);
            if (null < 0 || dup2(null, 2) < 0) _exit(126);
        }
        if (!options.stdin_file.empty()) {
            const int in = open(options.stdin_file.c_str(), O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0) _exit(126);
        }
        if (!options.stdout_file.empty()) {
            const int out = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || dup2(out, 1) < 0) _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
}

PtySession::~PtySession() {
    // A status of 0 or more means finish has already reaped the child, whose process id must not
    // be signalled again.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

bool PtySession::wait_for(const std::string& text, std::size_t& from, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The search comes before any read and restarts at `from`, so text already received is
        // found and text split across two reads still matches. With "Password: " at position 0,
        // `from` becomes 10 and the next wait needs a later prompt.
        const std::size_t at = transcript_.find(text, from);
        if (at != std::string::npos) {
            from = at + text.size();
            return true;
        }
        if (!read_some(deadline)) return false;
    }
}

void PtySession::type(const std::string& text) {
    if (write(master_, text.data(), text.size()) != ssize_t(text.size()))
        throw std::runtime_error("type failed");
}

void PtySession::signal(int sig) {
    kill(pid_, sig);
}

bool PtySession::echo_on() {
    termios t{};
    return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

int PtySession::finish(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Draining the terminal also keeps the program from blocking on a full output buffer before it
    // can exit.
    while (read_some(deadline)) {
    }
    int wstatus = 0;
    // A program still running at the deadline is killed, so that a test that waits for it fails
    // (with 128 + SIGKILL) instead of hanging, and its folder is still removed.
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (!late) {
        waitpid(pid_, &wstatus, 0);  // the terminal was closed: the program is ending
    } else if (waitpid(pid_, &wstatus, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &wstatus, 0);
    }
    // For a program killed by SIGKILL (9) this gives 128 + 9 = 137.
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return status_;
}

bool PtySession::read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted call counts as progress without data: the caller loops and comes back with
    // the same deadline.
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;  // EIO once the program has ended and closed the terminal
    transcript_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::vector<std::string> screen_rows(const std::string& transcript) {
    std::vector<std::string> rows(1);
    std::size_t col = 0;
    for (std::size_t i = 0; i < transcript.size(); ++i) {
        const char c = transcript[i];
        // Taken afresh for each byte, since adding a row may move the others in memory.
        std::string& row = rows.back();
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            rows.emplace_back();
            col = 0;
        } else if (c == '\x1b') {
            if (transcript.compare(i, 3, "\x1b[K") != 0)
                throw std::runtime_error("unexpected escape sequence at byte " + std::to_string(i));
            // Erasing keeps what is left of the cursor: "abc\r\x1b[Kd" empties the row at column 0
            // and leaves "d".
            row.resize(std::min(row.size(), col));
            // The loop's own increment skips the third byte of the sequence.
            i += 2;
        } else {
            if (col < row.size()) {
                row[col] = c;
            } else {
                row.resize(col, ' ');
                row += c;
            }
            ++col;
        }
    }
    return rows;
}

}  // namespace orrelin::cli_test
