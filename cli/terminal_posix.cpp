// Terminal detection and line reading on POSIX systems (termios).
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "cli/terminal.hpp"

namespace orrelin::cli::platform {

namespace {

// The terminal settings to put back if a signal ends the run while echo is off.
struct termios g_saved;
volatile sig_atomic_t g_echo_off = 0;

void restore_and_reraise(int sig) {
    if (g_echo_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Turns echo off for its lifetime and restores the terminal afterwards, also on a signal.
class EchoOff {
public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
        struct sigaction action {};
        action.sa_handler = restore_and_reraise;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &old_[i]);
        struct termios quiet = g_saved;
        // ECHONL off too: the line break after the entry is written by read_line.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) g_echo_off = 1;
        active_ = true;
    }
    ~EchoOff() {
        if (!active_) return;
        if (g_echo_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
        g_echo_off = 0;
        for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool active_ = false;
    struct sigaction old_[std::size(kSignals)]{};
};

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads byte by byte so that nothing after the line is consumed (keygen reads two lines).
bool read_raw_line(SecretString& out) {
    bool got_any = false;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return got_any;
        got_any = true;
        if (c == '\n') break;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();  // a CRLF line end
    return true;
}

}  // namespace

bool is_terminal(Stream stream) {
    return isatty(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

bool stdin_is_terminal() {
    return isatty(STDIN_FILENO) == 1;
}

bool read_line(SecretString& out, bool hidden, std::string_view prompt) {
    out.clear();
    bool got = false;
    // A hidden prompt goes to the terminal itself, so it shows even when standard error is
    // redirected; standard error when there is no terminal to open.
    int prompt_fd = STDERR_FILENO;
    if (hidden) {
        const int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (tty >= 0) prompt_fd = tty;
    }
    if (hidden) {
        EchoOff echo_off;  // before the prompt, so nothing typed after it can show
        write_all(prompt_fd, prompt);
        got = read_raw_line(out);
    } else {
        write_all(prompt_fd, prompt);
        got = read_raw_line(out);
    }
    write_all(prompt_fd, "\n");
    if (prompt_fd != STDERR_FILENO) ::close(prompt_fd);
    return got;
}

void prepare_console() {}

}  // namespace orrelin::cli::platform

#endif
