// Terminal detection and line reading on Windows (console API).
#ifdef _WIN32

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include "cli/terminal.hpp"
#include "core/process.hpp"
#include "core/sys/windows.hpp"

namespace orrelin::cli::platform {

namespace {

// The console input mode to put back if Ctrl-C or Ctrl-Break ends the run while echo is off;
// the console keeps a mode after the program that set it has ended.
HANDLE g_input = nullptr;
DWORD g_saved_mode = 0;
std::atomic<bool> g_echo_off{false};
std::atomic<bool> g_at_prompt{false};

// Runs on a thread of its own that the console starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    if (g_echo_off.exchange(false)) SetConsoleMode(g_input, g_saved_mode);
    remove_unfinished_outputs();
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // the default handler ends the run
    const std::string_view text = g_at_prompt ? "\nAborted!\n" : "\r\x1b[KAborted!\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
    ExitProcess(130);
}

// Whether the console behind `which` takes the SGR sequences of styles and the progress line:
// only where it is a console and switching its virtual terminal processing on succeeded (an
// older console, or a file or pipe, gets plain text).
bool takes_sequences(DWORD which) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

bool is_terminal(Stream stream) {
    static const bool out = takes_sequences(STD_OUTPUT_HANDLE);
    static const bool err = takes_sequences(STD_ERROR_HANDLE);
    return stream == Stream::Out ? out : err;
}

bool stdin_is_terminal() {
    return _isatty(0) != 0;
}

bool has_terminal() {
    HANDLE console = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) return false;
    CloseHandle(console);
    return true;
}

// Standard input as the data is told apart on POSIX systems only; here prompts read it as before.
bool is_standard_input(const std::string&) {
    return false;
}

// One line from the console, read as UTF-16 (the console's own text, whatever its code page) and
// kept as UTF-8, so that a password typed here gives the bytes it gives on any other system. In
// line mode the console hands the line over with its CR LF, in as many reads as the buffer takes:
// reading goes on to the LF, so that none of the line is left for the next prompt or the shell.
// Without line mode (a console that refused it) Enter gives a CR alone, which ends the line.
bool read_console_line(HANDLE in, bool line_mode, SecretString& out) {
    bool got_any = false;
    bool ended = false;  // the line's CR or LF has been seen; the rest up to the LF is dropped
    std::wstring wide;
    wide.reserve(1024);  // no copies left behind by growing, for any usual length
    wchar_t chunk[256];
    for (;;) {
        DWORD n = 0;
        if (!ReadConsoleW(in, chunk, static_cast<DWORD>(std::size(chunk)), &n, nullptr) || n == 0) break;
        got_any = true;
        const std::wstring_view got(chunk, n);
        const std::size_t end = got.find_first_of(L"\r\n");
        if (!ended) wide.append(got.substr(0, end));
        if (end != std::wstring_view::npos) ended = true;
        if (got.back() == L'\n' || (ended && !line_mode)) break;
    }
    secure_wipe(chunk, sizeof chunk);
    const std::string text = sys::windows::narrow(wide);
    out.append(text);
    secure_wipe(const_cast<char*>(text.data()), text.size());
    secure_wipe(wide.data(), wide.size() * sizeof(wchar_t));
    return got_any;
}

bool read_line(SecretString& out, PromptInput input, std::string_view prompt) {
    out.clear();
    // With the data on standard input, the answer comes from the console itself.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE own = INVALID_HANDLE_VALUE;
    if (input == PromptInput::Terminal) {
        own = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (own == INVALID_HANDLE_VALUE) throw NoTerminal();
        in = own;
    }
    DWORD mode = 0;
    const bool console = GetConsoleMode(in, &mode) != 0;
    if (console && own == INVALID_HANDLE_VALUE) {
        // Standard input may be the console through a handle that cannot change its mode (opened
        // for reading only): the console's own input, opened here, can, so the echo goes off.
        own = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (own != INVALID_HANDLE_VALUE) in = own;
    }
    if (console) {
        g_input = in;
        g_saved_mode = mode;
        // Line input stays on (the console edits the line); only the echo goes.
        if (SetConsoleMode(in, (mode | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)))
            g_echo_off = true;
    }
    g_at_prompt = true;
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
    bool got_any = false;
    if (console) {
        DWORD now = 0;
        const bool line_mode = GetConsoleMode(in, &now) && (now & ENABLE_LINE_INPUT) != 0;
        got_any = read_console_line(in, line_mode, out);
    } else {
        for (;;) {
            char c = 0;
            DWORD n = 0;
            if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) break;
            got_any = true;
            if (c == '\n') break;
            out.push_back(c);
        }
        if (!out.empty() && out.back() == '\r') out.pop_back();
    }
    if (console && g_echo_off.exchange(false)) SetConsoleMode(in, mode);
    if (own != INVALID_HANDLE_VALUE) CloseHandle(own);
    std::fputs("\n", stderr);
    g_at_prompt = false;
    return got_any;
}

// Lets the console take UTF-8 output and, where it can, interpret the SGR sequences.
void prepare_console() {
    SetConsoleOutputCP(CP_UTF8);
    is_terminal(Stream::Out);
    is_terminal(Stream::Err);
}

std::size_t terminal_width() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

void install_signal_handlers() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace orrelin::cli::platform

#endif
