// Terminal detection and line reading on Windows (console API).
#ifdef _WIN32

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string_view>

#include "cli/terminal.hpp"

namespace orrelin::cli::platform {

namespace {

// The console input mode to put back if Ctrl-C or Ctrl-Break ends the run while echo is off;
// the console keeps a mode after the program that set it has ended.
HANDLE g_input = nullptr;
DWORD g_saved_mode = 0;
std::atomic<bool> g_echo_off{false};

BOOL WINAPI restore_echo(DWORD) {
    if (g_echo_off.exchange(false)) SetConsoleMode(g_input, g_saved_mode);
    return FALSE;  // let the default handler end the run
}

}  // namespace

bool is_terminal(Stream stream) {
    return _isatty(stream == Stream::Out ? 1 : 2) != 0;
}

bool stdin_is_terminal() {
    return _isatty(0) != 0;
}

bool read_line(SecretString& out, bool hidden, std::string_view prompt) {
    out.clear();
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = hidden && GetConsoleMode(in, &mode);
    if (console) {
        g_input = in;
        g_saved_mode = mode;
        SetConsoleCtrlHandler(restore_echo, TRUE);
        if (SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) g_echo_off = true;
    }
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
    bool got_any = false;
    for (;;) {
        char c = 0;
        DWORD n = 0;
        if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) break;
        got_any = true;
        if (c == '\n') break;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (console) {
        if (g_echo_off.exchange(false)) SetConsoleMode(in, mode);
        SetConsoleCtrlHandler(restore_echo, FALSE);
    }
    std::fputs("\n", stderr);
    return got_any;
}

// Lets the console interpret the SGR sequences and take UTF-8 output.
void prepare_console() {
    SetConsoleOutputCP(CP_UTF8);
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = GetStdHandle(which);
        DWORD mode = 0;
        if (GetConsoleMode(h, &mode)) SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

}  // namespace orrelin::cli::platform

#endif
