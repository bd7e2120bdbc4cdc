// The hidden password prompt on the Windows console (terminal_windows.cpp): this program starts
// itself on a pseudo console, types a password there, and the child reports what it read and
// what its console's screen shows.
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "cli/terminal.hpp"

namespace orrelin::cli {
namespace {

// What the child wrote and whether it ended well.
struct Console {
    std::string result;
    DWORD status = 1;
};

// Runs this program's case PromptChild.ReadsOnePassword on a new pseudo console, asking with
// `input`, and types `typed` there once it runs.
Console run_on_console(PromptInput input, const std::string& typed) {
    Console c;
    HANDLE in_read, in_write, out_read, out_write;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (!CreatePipe(&in_read, &in_write, &sa, 0) || !CreatePipe(&out_read, &out_write, &sa, 0)) return c;
    // Wine hands this process's standard handles down to the console's host and to the child,
    // whatever is asked: they get NUL instead, so that nothing started here holds on to the pipes
    // of whoever runs this test (ctest waits for them to close).
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                              OPEN_EXISTING, 0, nullptr);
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
    SetEnvironmentVariableW(L"ORRELIN_PROMPT_INPUT", input == PromptInput::Terminal ? L"terminal" : L"standard");
    const std::wstring ready_name = L"orrelin-prompt-ready-" + std::to_wstring(GetCurrentProcessId());
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
    SetEnvironmentVariableW(L"ORRELIN_PROMPT_READY", ready_name.c_str());
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=PromptChild.ReadsOnePassword";
    // What the console passes on is read and dropped all along (a full pipe would stop the console,
    // and closing it waits for the console); the child reports its screen itself. The reader may
    // outlive this call, blocked on a pipe that the console still holds, until the program ends.
    std::thread([out_read] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(out_read, buf, sizeof buf, &n, nullptr) && n > 0) {
        }
    }).detach();
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                                        &process);
    SetEnvironmentVariableW(L"ORRELIN_PROMPT_RESULT", nullptr);
    restore();
    if (started) {
        // Typed once the child is about to ask (and a moment more), not ahead of the prompt.
        WaitForSingleObject(ready, 60000);
        Sleep(300);
        DWORD written = 0;
        WriteFile(in_write, typed.data(), static_cast<DWORD>(typed.size()), &written, nullptr);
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
    return c;
}

TEST(WindowsPrompt, ThePasswordIsHiddenAndReadAsUtf8) {
    const std::string password = "p\xc3\xa4ss w\xc3\xb6rd";  // "päss wörd"
    for (const PromptInput input : {PromptInput::Standard, PromptInput::Terminal}) {
        SCOPED_TRACE(input == PromptInput::Terminal ? "from the console itself" : "from standard input");
        const Console c = run_on_console(input, password + "\r");
        EXPECT_EQ(c.status, 0u);
        // The bytes of the password as typed, the echo back on after it, and on the console's
        // screen the prompt but not what was typed.
        EXPECT_EQ(c.result, password + "\necho back on\nprompt shown\npassword not shown\n");
    }
}

// The child of the case above: asks once and writes what it read into ORRELIN_PROMPT_RESULT.
TEST(PromptChild, ReadsOnePassword) {
    wchar_t result[MAX_PATH], how[32];
    if (GetEnvironmentVariableW(L"ORRELIN_PROMPT_RESULT", result, MAX_PATH) == 0)
        GTEST_SKIP() << "only the console of WindowsPrompt runs this";
    GetEnvironmentVariableW(L"ORRELIN_PROMPT_INPUT", how, 32);
    const PromptInput input = std::wstring(how) == L"terminal" ? PromptInput::Terminal : PromptInput::Standard;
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
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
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
    ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, shown.data(), static_cast<DWORD>(shown.size()), COORD{0, 0}, &got));
    CloseHandle(screen);
    shown.resize(got);
    std::FILE* out = _wfopen(result, L"wb");
    ASSERT_NE(out, nullptr);
    std::fprintf(out, "%s\n%s\n%s\n%s\n", password.c_str(), echo ? "echo back on" : "echo still off",
                 shown.find(L"Password: ") != std::wstring::npos ? "prompt shown" : "prompt not shown",
                 shown.find(L"ss w") != std::wstring::npos ? "password shown" : "password not shown");
    std::fclose(out);
}

}  // namespace
}  // namespace orrelin::cli
