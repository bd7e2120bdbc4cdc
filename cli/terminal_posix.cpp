// Terminal detection and line reading on POSIX systems (termios).
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "cli/terminal.hpp"
#include "core/process.hpp"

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

// What the signal handlers need to put the terminal back: the descriptor whose settings were
// changed, its settings from before, and where the cursor stands.
struct termios g_saved;
volatile sig_atomic_t g_quiet_fd = -1;  // set while echo is off on that descriptor
volatile sig_atomic_t g_at_prompt = 0;  // after a prompt, in the middle of its line
volatile sig_atomic_t g_stderr_terminal = 0;
volatile sig_atomic_t g_prompt_signal = 0;  // a stop or continue signal seen during a hidden read

void restore_terminal() {
    if (g_quiet_fd >= 0) tcsetattr(g_quiet_fd, TCSAFLUSH, &g_saved);
}

void on_signal(int sig) {
    restore_terminal();
    remove_unfinished_outputs();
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

void note_prompt_signal(int sig) {
    g_prompt_signal = sig;
}

constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// A hidden entry at the terminal `fd`: echo off and the terminal's own line editing off, so
// that an entry is not cut at the terminal's line limit (4095 bytes on Linux); the keys that
// edit a line are applied here instead. Stop and continue signals interrupt the read (no
// SA_RESTART), so that a stopped prompt can give the terminal back and take it again.
class HiddenEntry {
public:
    explicit HiddenEntry(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &g_saved) != 0) return;
        struct sigaction action {};
        action.sa_handler = note_prompt_signal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
            sigaction(kStopSignals[i], &action, &old_stop_[i]);
        sigaction(SIGCONT, &action, &old_cont_);
        active_ = true;
        quiet();
    }
    ~HiddenEntry() {
        if (!active_) return;
        restore_terminal();
        g_quiet_fd = -1;
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
            sigaction(kStopSignals[i], &old_stop_[i], nullptr);
        sigaction(SIGCONT, &old_cont_, nullptr);
    }
    HiddenEntry(const HiddenEntry&) = delete;
    HiddenEntry& operator=(const HiddenEntry&) = delete;

    bool active() const { return active_; }

    // After a signal interrupted the read: a stop request stops the run with the terminal as it
    // was; once continued (also after a stop from elsewhere), echo goes off again.
    void handle(int sig) {
        if (sig != SIGCONT) {
            restore_terminal();
            struct sigaction stop {
            }, mine{};
            stop.sa_handler = SIG_DFL;
            sigemptyset(&stop.sa_mask);
            sigaction(sig, &stop, &mine);
            raise(sig);  // stops here until continued
            sigaction(sig, &mine, nullptr);
            g_prompt_signal = 0;  // the SIGCONT that went with it is handled here
        }
        quiet();
    }

    const struct termios& settings() const { return g_saved; }

private:
    void quiet() {
        struct termios quiet = g_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON);
        quiet.c_cc[VMIN] = 1;
        quiet.c_cc[VTIME] = 0;
        if (tcsetattr(fd_, TCSAFLUSH, &quiet) == 0) g_quiet_fd = fd_;
    }

    int fd_;
    bool active_ = false;
    struct sigaction old_stop_[std::size(kStopSignals)]{};
    struct sigaction old_cont_ {};
};

// Removes the last character (a UTF-8 sequence) of `out`.
void erase_character(SecretString& out) {
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty()) out.pop_back();
}

// Reads a hidden entry from the terminal `fd` with the terminal's editing keys: erase, kill
// (the whole entry), word erase and literal next; end of input on an empty entry ends it.
// After a stop and continue the entry starts anew behind a fresh prompt.
bool read_hidden_line(int fd, int prompt_fd, std::string_view prompt, SecretString& out) {
    HiddenEntry entry(fd);  // before the prompt, so nothing typed after it can show
    write_all(prompt_fd, prompt);
    const cc_t* keys = entry.settings().c_cc;
    const auto is_key = [&](char c, int which) {
        return keys[which] != _POSIX_VDISABLE && static_cast<cc_t>(c) == keys[which];
    };
    bool literal = false;
    for (;;) {
        if (const int sig = g_prompt_signal; sig != 0 && entry.active()) {
            g_prompt_signal = 0;
            entry.handle(sig);
            out.clear();
            write_all(prompt_fd, prompt);
        }
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !out.empty();
        if (literal) {
            out.push_back(c);
            literal = false;
        } else if (c == '\n' || c == '\r') {
            return true;
        } else if (is_key(c, VEOF)) {
            if (out.empty()) return false;
        } else if (is_key(c, VERASE) || c == '\b') {
            erase_character(out);
        } else if (is_key(c, VKILL)) {
            out.clear();
#ifdef VWERASE
        } else if (is_key(c, VWERASE)) {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            while (!out.empty() && out.back() != ' ') out.pop_back();
#endif
#ifdef VLNEXT
        } else if (is_key(c, VLNEXT)) {
            literal = true;
#endif
        } else {
            out.push_back(c);
        }
    }
}

// Reads byte by byte so that nothing after the line is consumed (keygen reads two lines).
bool read_raw_line(int fd, SecretString& out) {
    bool got_any = false;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return got_any;
        got_any = true;
        if (c == '\n') break;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();  // a CRLF line end
    return true;
}

// An open descriptor of the controlling terminal, closed on destruction; -1 without one.
struct Tty {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    ~Tty() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool is_terminal(Stream stream) {
    return isatty(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

bool stdin_is_terminal() {
    return isatty(STDIN_FILENO) == 1;
}

bool has_terminal() {
    return Tty{}.fd >= 0;
}

bool is_standard_input(const std::string& path) {
    struct stat in {
    }, named{};
    return fstat(STDIN_FILENO, &in) == 0 && ::stat(path.c_str(), &named) == 0 && in.st_dev == named.st_dev &&
           in.st_ino == named.st_ino;
}

bool read_line(SecretString& out, PromptInput input, std::string_view prompt) {
    out.clear();
    // A hidden prompt goes to the terminal itself, so it shows even when standard error is
    // redirected; standard error when there is no terminal to open.
    const Tty tty;
    const bool from_terminal = input == PromptInput::Terminal;
    if (from_terminal && tty.fd < 0) throw NoTerminal();
    const bool hidden = from_terminal || stdin_is_terminal();
    const int in_fd = from_terminal ? tty.fd : STDIN_FILENO;
    const int prompt_fd = hidden && tty.fd >= 0 ? tty.fd : STDERR_FILENO;
    g_at_prompt = 1;
    bool got;
    if (hidden) {
        got = read_hidden_line(in_fd, prompt_fd, prompt, out);
    } else {
        write_all(prompt_fd, prompt);
        got = read_raw_line(in_fd, out);
    }
    write_all(prompt_fd, "\n");
    g_at_prompt = 0;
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
