// The hidden password prompt on the Windows console (terminal_windows.cpp): this program starts
// itself on a pseudo console, types a password there, and the child reports what it read and
// what its console's screen shows; and orrelin.exe itself, started the same way, is answered at
// each prompt of a run as a person would.
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/terminal.hpp"

namespace orrelin::cli {
namespace {

// What the child wrote, whether it ended well, and what the console passed on (its screen, as
// the console's host draws it: text and VT sequences).
struct Console {
    std::string result;
    DWORD status = 1;
    std::string screen;
};

// One answer typed at the console: once `after` has appeared on the console's screen (after
// what the previous answers waited for), or, with `after` empty, once the child says it is ready.
struct Answer {
    std::string after;
    std::string typed;
};

// What the console has passed on so far, read on a thread of its own, as plain text: the
// console's host draws the screen with VT sequences (a character at a time between cursor
// sequences, a space as a cursor move), which are taken out here, a move to the right kept as
// spaces and a move to a position as a line break.
struct Screen {
    std::mutex lock;
    std::string text;
    std::string sequence;  // an unfinished escape sequence, from ESC on

    void add(std::string_view bytes) {
        for (const char ch : bytes) {
            if (sequence.empty() && ch != '\x1b') {
                text.push_back(ch);
                continue;
            }
            sequence.push_back(ch);
            if (sequence.size() == 2 && ch != '[' && ch != ']') {
                sequence.clear();  // a two-character sequence
            } else if (sequence[1] == '[' && sequence.size() > 2 && ch >= 0x40 && ch <= 0x7e) {
                if (ch == 'C')
                    text.append(static_cast<std::size_t>(std::max(1, std::atoi(sequence.c_str() + 2))), ' ');
                if (ch == 'H' || ch == 'f') text.push_back('\n');
                sequence.clear();
            } else if (sequence[1] == ']' &&
                       (ch == '\a' || (ch == '\\' && sequence[sequence.size() - 2] == '\x1b'))) {
                sequence.clear();  // a window title
            }
        }
    }
};

// Waits up to half a minute for `text` on `screen` at or after `from`; returns where it ends, or
// npos.
std::size_t wait_for(Screen& screen, const std::string& text, std::size_t from) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        {
            const std::lock_guard<std::mutex> hold(screen.lock);
            const std::size_t at = screen.text.find(text, from);
            if (at != std::string::npos) return at + text.size();
        }
        Sleep(50);
    }
    return std::string::npos;
}

// Runs this program's case `child_case` on a new pseudo console, with `environment` set for it,
// and types `answers` there.
Console run_on_console(const std::string& child_case,
                       const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                       const std::vector<Answer>& answers) {
    Console c;
    HANDLE in_read, in_write, out_read, out_write;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (!CreatePipe(&in_read, &in_write, &sa, 0) || !CreatePipe(&out_read, &out_write, &sa, 0)) return c;
    // Wine hands this process's standard handles down to the console's host and to the child,
    // whatever is asked: they get NUL instead, so that nothing started here holds on to the pipes
    // of whoever runs this test (ctest waits for them to close).
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherited, OPEN_EXISTING, 0, nullptr);
    const HANDLE saved[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                             GetStdHandle(STD_ERROR_HANDLE)};
    SetStdHandle(STD_INPUT_HANDLE, null);
    SetStdHandle(STD_OUTPUT_HANDLE, null);
    SetStdHandle(STD_ERROR_HANDLE, null);
    const auto restore = [&] {
        SetStdHandle(STD_INPUT_HANDLE, saved[0]);
        SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
        SetStdHandle(STD_ERROR_HANDLE, saved[2]);
    };
    HPCON console = nullptr;
    if (FAILED(CreatePseudoConsole(COORD{120, 30}, in_read, out_write, 0, &console))) {
        restore();
        return c;
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string attributes(size, '\0');
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size);
    UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console,
                              sizeof console, nullptr, nullptr);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t folder[MAX_PATH], result[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"orp", 0, result);
    SetEnvironmentVariableW(L"ORRELIN_PROMPT_RESULT", result);
    for (const auto& [name, value] : environment) SetEnvironmentVariableW(name.c_str(), value.c_str());
    const std::wstring ready_name = L"orrelin-prompt-ready-" + std::to_wstring(GetCurrentProcessId());
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
    SetEnvironmentVariableW(L"ORRELIN_PROMPT_READY", ready_name.c_str());
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=" +
                           std::wstring(child_case.begin(), child_case.end());
    // What the console passes on is read all along (a full pipe would stop the console, and
    // closing it waits for the console). The reader may outlive this call, blocked on a pipe that
    // the console still holds, until the program ends.
    const auto screen = std::make_shared<Screen>();
    std::thread([out_read, screen] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(out_read, buf, sizeof buf, &n, nullptr) && n > 0) {
            const std::lock_guard<std::mutex> hold(screen->lock);
            screen->add(std::string_view(buf, n));
        }
    }).detach();
    PROCESS_INFORMATION process{};
    const bool started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT,
                       nullptr, nullptr, &startup.StartupInfo, &process);
    SetEnvironmentVariableW(L"ORRELIN_PROMPT_RESULT", nullptr);
    for (const auto& [name, value] : environment) SetEnvironmentVariableW(name.c_str(), nullptr);
    restore();
    if (started) {
        std::size_t seen = 0;
        for (const Answer& a : answers) {
            // Typed once the child is about to ask (and a moment more), not ahead of the prompt.
            if (a.after.empty()) {
                WaitForSingleObject(ready, 60000);
            } else {
                const std::size_t at = wait_for(*screen, a.after, seen);
                if (at == std::string::npos) break;
                seen = at;
            }
            Sleep(300);
            DWORD written = 0;
            WriteFile(in_write, a.typed.data(), static_cast<DWORD>(a.typed.size()), &written, nullptr);
        }
        WaitForSingleObject(process.hProcess, 60000);
        GetExitCodeProcess(process.hProcess, &c.status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(ready);
    ClosePseudoConsole(console);
    CloseHandle(null);
    CloseHandle(out_write);
    CloseHandle(in_write);
    CloseHandle(in_read);
    std::ifstream file(result, std::ios::binary);
    c.result.assign(std::istreambuf_iterator<char>(file), {});
    file.close();
    DeleteFileW(result);
    const std::lock_guard<std::mutex> hold(screen->lock);
    c.screen = screen->text;
    return c;
}

TEST(WindowsPrompt, ThePasswordIsHiddenAndReadAsUtf8) {
    const std::string password = "p\xc3\xa4ss w\xc3\xb6rd";  // "päss wörd"
    for (const PromptInput input : {PromptInput::Standard, PromptInput::Terminal}) {
        SCOPED_TRACE(input == PromptInput::Terminal ? "from the console itself" : "from standard input");
        const Console c = run_on_console(
            "PromptChild.ReadsOnePassword",
            {{L"ORRELIN_PROMPT_INPUT", input == PromptInput::Terminal ? L"terminal" : L"standard"}},
            {{"", password + "\r"}});
        EXPECT_EQ(c.status, 0u);
        // The bytes of the password as typed, the echo back on after it, and on the console's
        // screen the prompt but not what was typed.
        EXPECT_EQ(c.result, password + "\necho back on\nprompt shown\npassword not shown\n");
    }
}

// A folder of its own in the temporary folder, removed with what is in it.
class Folder {
public:
    Folder() {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        path_ = std::wstring(base) + L"orrelin-prompt-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~Folder() {
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW((path_ + L"\\*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name != L"." && name != L"..") DeleteFileW((path_ + L"\\" + name).c_str());
            } while (FindNextFileW(h, &found));
            FindClose(h);
        }
        RemoveDirectoryW(path_.c_str());
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::wstring& path() const { return path_; }
    bool has(const wchar_t* name) const {
        return GetFileAttributesW((path_ + L"\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

private:
    std::wstring path_;
};

// How often `text` appears in `in`.
std::size_t count(const std::string& in, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
    return n;
}

// One run of orrelin.exe at the console: its arguments, the answers typed at its prompts, and
// what it must end with.
struct ConsoleRun {
    const char* what;
    std::wstring arguments;
    std::vector<Answer> answers;  // an answer with nothing typed only waits for its text
    DWORD status;
    std::vector<std::pair<std::string, std::size_t>> shown;  // texts on the screen, and how often
};

// Every prompt of a run reads the line typed for it (the console ends it with CR LF) and leaves
// nothing behind for the next prompt or run: keygen's two prompts and their repeat after a
// mismatch, a wrong password that ends its run, a decryption and a fingerprint.
TEST(WindowsPrompt, EveryPromptOfARunReadsTheLineTypedForIt) {
    const Folder dir;
    const std::vector<ConsoleRun> runs = {
        {"keygen, a mismatch, then the same password twice",
         L"keygen --output walt.key",
         {{"Password: ", "one\r"},
          {"Repeat for confirmation: ", "two\r"},
          {"do not match", ""},
          {"Password: ", "walt pw\r"},
          {"Repeat for confirmation: ", "walt pw\r"}},
         0,
         {{"do not match", 1}, {"Repeat for confirmation: ", 2}}},
        {"encrypt: a wrong sender password ends the run, asked once",
         L"encrypt walt_public.key walt_public.key walt.key --output sealed.crelt",
         {{"Sender password: ", "nope\r"}, {"InvalidToken", ""}},
         1,
         {{"Sender password: ", 1}, {"InvalidToken", 1}}},
        {"encrypt with the right sender password",
         L"encrypt walt_public.key walt_public.key walt.key --output sealed.crelt",
         {{"Sender password: ", "walt pw\r"}},
         0,
         {{"Sender password: ", 1}}},
        {"decrypt with the password at the first prompt",
         L"decrypt sealed.crelt walt.key walt_public.key --output opened.key",
         {{"Password: ", "walt pw\r"}},
         0,
         {{"Password: ", 1}}},
        {"fingerprint of the private key, with --qr",
         L"fingerprint walt.key --qr",
         {{"Password for walt.key: ", "walt pw\r"}},
         0,
         {{"draws no QR codes", 1}, {"Password for walt.key: ", 1}}},
    };
    for (const ConsoleRun& run : runs) {
        SCOPED_TRACE(run.what);
        const Console c = run_on_console(
            "PromptChild.RunsOrrelin",
            {{L"ORRELIN_PROMPT_ARGS", run.arguments}, {L"ORRELIN_PROMPT_DIR", dir.path()}}, run.answers);
        EXPECT_EQ(c.result, "exit " + std::to_string(run.status) + "\n") << c.screen;
        EXPECT_EQ(count(c.screen, "TextDecodeError"), 0u) << c.screen;
        for (const auto& [text, times] : run.shown)
            EXPECT_EQ(count(c.screen, text), times) << text << "\n" << c.screen;
        if (::testing::Test::HasFailure()) break;  // the later runs need this one's files
    }
    EXPECT_TRUE(dir.has(L"walt.key"));
    EXPECT_TRUE(dir.has(L"opened.key"));
}

// The child of the case above: asks once and writes what it read into ORRELIN_PROMPT_RESULT.
TEST(PromptChild, ReadsOnePassword) {
    wchar_t result[MAX_PATH], how[32];
    if (GetEnvironmentVariableW(L"ORRELIN_PROMPT_RESULT", result, MAX_PATH) == 0)
        GTEST_SKIP() << "only the console of WindowsPrompt runs this";
    GetEnvironmentVariableW(L"ORRELIN_PROMPT_INPUT", how, 32);
    const PromptInput input =
        std::wstring(how) == L"terminal" ? PromptInput::Terminal : PromptInput::Standard;
    // Started from a redirected parent, the standard streams may still be the parent's (Wine
    // hands them down): they become the console, as for a program run at a prompt.
    ASSERT_NE(_wfreopen(L"CONIN$", L"r", stdin), nullptr);
    ASSERT_NE(_wfreopen(L"CONOUT$", L"w", stderr), nullptr);
    SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdin))));
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
    wchar_t ready_name[64];
    ASSERT_NE(GetEnvironmentVariableW(L"ORRELIN_PROMPT_READY", ready_name, 64), 0u);
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_name);
    ASSERT_NE(ready, nullptr);
    SetEvent(ready);
    CloseHandle(ready);
    const SecretString password = read_password("Password: ", input);
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    const bool echo = GetConsoleMode(in, &mode) && (mode & ENABLE_ECHO_INPUT) != 0;
    CloseHandle(in);
    // The whole screen buffer, as text.
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &info));
    std::wstring shown(static_cast<std::size_t>(info.dwSize.X) * info.dwSize.Y, L' ');
    DWORD got = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, shown.data(), static_cast<DWORD>(shown.size()),
                                            COORD{0, 0}, &got));
    CloseHandle(screen);
    shown.resize(got);
    std::FILE* out = _wfopen(result, L"wb");
    ASSERT_NE(out, nullptr);
    std::fprintf(out, "%s\n%s\n%s\n%s\n", password.c_str(), echo ? "echo back on" : "echo still off",
                 shown.find(L"Password: ") != std::wstring::npos ? "prompt shown" : "prompt not shown",
                 shown.find(L"ss w") != std::wstring::npos ? "password shown" : "password not shown");
    std::fclose(out);
}

// The child of the case above: runs orrelin.exe (beside this build's test programs) in
// ORRELIN_PROMPT_DIR with ORRELIN_PROMPT_ARGS, on this console, and writes its exit status
// into ORRELIN_PROMPT_RESULT.
TEST(PromptChild, RunsOrrelin) {
    wchar_t result[MAX_PATH], dir[MAX_PATH], args[1024];
    if (GetEnvironmentVariableW(L"ORRELIN_PROMPT_RESULT", result, MAX_PATH) == 0)
        GTEST_SKIP() << "only the console of WindowsPrompt runs this";
    ASSERT_NE(GetEnvironmentVariableW(L"ORRELIN_PROMPT_DIR", dir, MAX_PATH), 0u);
    ASSERT_NE(GetEnvironmentVariableW(L"ORRELIN_PROMPT_ARGS", args, 1024), 0u);
    // As in a console window: the console's own handles as the program's standard streams (the
    // ones this program was given may be its parent's, which Wine hands down).
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherited, OPEN_EXISTING, 0, nullptr);
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherited, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring program(self);
    program.resize(program.find_last_of(L'\\'));
    program += L"\\..\\..\\..\\cli\\orrelin.exe";
    std::wstring command = L"\"" + program + L"\" " + args;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, dir,
                               &startup, &process));
    WaitForSingleObject(process.hProcess, 120000);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(in);
    CloseHandle(out);
    std::FILE* file = _wfopen(result, L"wb");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "exit %lu\n", static_cast<unsigned long>(status));
    std::fclose(file);
}

}  // namespace
}  // namespace orrelin::cli
