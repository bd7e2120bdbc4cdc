// Terminal detection and line reading on POSIX systems (termios).
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "cli/terminal.hpp"
#include "core/files.hpp"

namespace orrelin::cli::platform {

namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What the signal handler needs to put the terminal back: the settings from before echo was
// turned off, and where the cursor stands.
struct termios g_saved;
volatile sig_atomic_t g_echo_off = 0;
volatile sig_atomic_t g_at_prompt = 0;  // after a prompt, in the middle of its line
volatile sig_atomic_t g_stderr_terminal = 0;

void on_signal(int sig) {
    if (g_echo_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    files::remove_pending_temporaries();
    if (sig == SIGINT || sig == SIGTERM) {
        // The report starts a line of its own; on a terminal it takes the place of the progress
        // line or of the "^C" that the terminal echoed.
        if (g_at_prompt) {
            write_all(STDERR_FILENO, "\n");
        } else if (g_stderr_terminal) {
            write_all(STDERR_FILENO, "\r\x1b[K");
        }
        write_all(STDERR_FILENO, "Aborted!\n");
        _exit(128 + sig);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// Turns echo off for its lifetime and restores the terminal afterwards; on a signal the handler
// restores it.
class EchoOff {
public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
        struct termios quiet = g_saved;
        // ECHONL off too: the line break after the entry is written by read_line.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) g_echo_off = 1;
    }
    ~EchoOff() {
        if (g_echo_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
        g_echo_off = 0;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
};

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
    g_at_prompt = 1;
    if (hidden) {
        EchoOff echo_off;  // before the prompt, so nothing typed after it can show
        write_all(prompt_fd, prompt);
        got = read_raw_line(out);
    } else {
        write_all(prompt_fd, prompt);
        got = read_raw_line(out);
    }
    write_all(prompt_fd, "\n");
    g_at_prompt = 0;
    if (prompt_fd != STDERR_FILENO) ::close(prompt_fd);
    return got;
}

void prepare_console() {}

std::size_t terminal_width() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void install_signal_handlers() {
    g_stderr_terminal = isatty(STDERR_FILENO) == 1 ? 1 : 0;
    constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int sig : kSignals) sigaddset(&action.sa_mask, sig);  // one clean-up at a time
    for (const int sig : kSignals) {
        struct sigaction old {};
        // A signal ignored when the run began (nohup, a background job) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
}

}  // namespace orrelin::cli::platform

#endif
