// The file layer the Windows way (built for Windows only, run under Wine by scripts/windows):
// UTF-16 names, replacement with MoveFileExW, read-only and shared-out targets, paths past
// MAX_PATH, Windows' own error texts, and crelt files with CRLF line ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/hybrid.hpp"
#include "core/io/input.hpp"
#include "core/io/output.hpp"
#include "core/keys.hpp"
#include "core/sys/windows.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;
using sys::windows::widen;
using test_support::error_of;
using test_support::read_file;

// Windows' text for a Win32 error, as the report must quote it (Wine's own texts under Wine).
std::string system_text(DWORD code) {
    wchar_t buf[512];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, 512, nullptr);
    std::wstring text(buf, n);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return sys::windows::narrow(text);
}

std::string repr(const fs::path& p) {
    std::string s;
    for (const char c : p.string()) {
        if (c == '\\') s += '\\';
        s += c;
    }
    return "'" + s + "'";
}

class WindowsFiles : public ::testing::Test {
protected:
    // The names in the folder, sorted: what a failure must leave is exactly what was there.
    std::vector<std::wstring> names() const {
        std::vector<std::wstring> out;
        WIN32_FIND_DATAW found{};
        const std::wstring pattern = sys::windows::api_path(dir_.path()) + L"\\*";
        HANDLE h = FindFirstFileW(pattern.c_str(), &found);
        if (h == INVALID_HANDLE_VALUE) return out;
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") out.push_back(name);
        } while (FindNextFileW(h, &found));
        FindClose(h);
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path path(const std::string& utf8) const { return dir_.path() / fs::path(utf8); }

    test_support::TempFolder dir_{"orrelin-windows"};
};

// The names arrive as UTF-8 and must reach the file system as the same characters in UTF-16,
// not through the ANSI code page.
TEST_F(WindowsFiles, NonAsciiNamesGoThroughTheWideApi) {
    const struct {
        const char* utf8;
        const wchar_t* wide;
    } cases[] = {
        {"gr\xc3\xbc\xc3\x9f"
         "e.txt",
         L"gr\u00fc\u00dfe.txt"},
        {"\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac",
         L"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.bin", L"\u65e5\u672c\u8a9e.bin"},
        {"smile \xf0\x9f\x98\x80.txt", L"smile \U0001F600.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        const fs::path p = path(c.utf8);
        io::write_file(p, as_bytes("contents"));
        EXPECT_EQ(names(), std::vector<std::wstring>{c.wide});
        const Bytes back = io::read_all(p);
        EXPECT_EQ(std::string(back.begin(), back.end()), "contents");
        io::write_file(p, as_bytes("replaced"));
        EXPECT_EQ(read_file(dir_.path() / c.wide), "replaced");
        ASSERT_TRUE(DeleteFileW((dir_.path() / c.wide).c_str()));
    }
}

TEST_F(WindowsFiles, ReplacingAFileLeavesOnlyTheNewContents) {
    test_support::write_file(path("target"), "old contents, longer than the new");
    io::write_file(path("target"), as_bytes("new"));
    EXPECT_EQ(read_file(path("target")), "new");
    EXPECT_EQ(names(), std::vector<std::wstring>{L"target"});
}

TEST_F(WindowsFiles, AReadOnlyTargetIsRefusedAndKept) {
    test_support::write_file(path("target"), "old");
    ASSERT_TRUE(SetFileAttributesW(path("target").c_str(), FILE_ATTRIBUTE_READONLY));
    const Error e = error_of([&] { io::write_file(path("target"), as_bytes("new")); });
    EXPECT_EQ(e.kind(), ErrorKind::PermissionDenied) << e.message();
    EXPECT_EQ(read_file(path("target")), "old");
    EXPECT_EQ(names(), std::vector<std::wstring>{L"target"});
    SetFileAttributesW(path("target").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Another process holds the target open without sharing it: the replacement fails with Windows'
// sharing violation, the target keeps its contents and no temporary file stays behind.
TEST_F(WindowsFiles, ATargetHeldOpenElsewhereIsAClearErrorAndNothingIsLost) {
    test_support::write_file(path("target"), "old");
    wchar_t self[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    // The holder is this program again, running the case below, which holds only when asked to;
    // two named events say when it holds the file and when it may let go.
    const std::wstring id = std::to_wstring(GetCurrentProcessId());
    const std::wstring ready_name = L"orrelin-hold-ready-" + id, release_name = L"orrelin-hold-release-" + id;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, release_name.c_str());
    ASSERT_TRUE(ready != nullptr && release != nullptr);
    SetEnvironmentVariableW(L"ORRELIN_HOLD", path("target").c_str());
    SetEnvironmentVariableW(L"ORRELIN_HOLD_READY", ready_name.c_str());
    SetEnvironmentVariableW(L"ORRELIN_HOLD_RELEASE", release_name.c_str());
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=WindowsFileHolder.HoldsTheFile";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &startup, &process);
    SetEnvironmentVariableW(L"ORRELIN_HOLD", nullptr);
    ASSERT_TRUE(started);
    const bool held = WaitForSingleObject(ready, 60000) == WAIT_OBJECT_0;

    const Error e = error_of([&] { io::write_file(path("target"), as_bytes("new")); });
    SetEvent(release);
    WaitForSingleObject(process.hProcess, 60000);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(ready);
    CloseHandle(release);

    ASSERT_TRUE(held) << "the holder did not open the file";
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(e.kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(e.message(),
              "[WinError 32] " + system_text(ERROR_SHARING_VIOLATION) + ": " + repr(path("target")));
    EXPECT_EQ(read_file(path("target")), "old");
    EXPECT_EQ(names(), std::vector<std::wstring>{L"target"});
}

// The other side of the case above: opens the file named by ORRELIN_HOLD with no sharing at all,
// says so, and keeps it until told to let go. Skips when not started as the holder.
TEST(WindowsFileHolder, HoldsTheFile) {
    wchar_t target[MAX_PATH * 4], ready[256], release[256];
    if (GetEnvironmentVariableW(L"ORRELIN_HOLD", target, MAX_PATH * 4) == 0)
        GTEST_SKIP() << "only the holder of the sharing-violation case runs this";
    ASSERT_NE(GetEnvironmentVariableW(L"ORRELIN_HOLD_READY", ready, 256), 0u);
    ASSERT_NE(GetEnvironmentVariableW(L"ORRELIN_HOLD_RELEASE", release, 256), 0u);
    HANDLE ready_event = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready);
    HANDLE release_event = OpenEventW(SYNCHRONIZE, FALSE, release);
    ASSERT_TRUE(ready_event != nullptr && release_event != nullptr);
    HANDLE h = CreateFileW(target, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetEvent(ready_event);
    EXPECT_EQ(WaitForSingleObject(release_event, 60000), WAIT_OBJECT_0);
    CloseHandle(h);
    CloseHandle(ready_event);
    CloseHandle(release_event);
}

// Past MAX_PATH (260 characters) the wide API needs the \\?\ form; every step of a write, a
// replacement and a read must take it.
TEST_F(WindowsFiles, PathsLongerThanMaxPathWork) {
    std::wstring folder = sys::windows::api_path(fs::absolute(dir_.path()));
    if (!folder.starts_with(L"\\\\?\\")) folder = L"\\\\?\\" + folder;
    fs::path deep = dir_.path();
    for (int i = 0; i < 6; ++i) {
        const std::wstring part(50, static_cast<wchar_t>(L'a' + i));
        folder += L"\\" + part;
        deep /= part;
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
    }
    const fs::path file = deep / "file.bin";
    ASSERT_GT(fs::absolute(file).native().size(), 300u);
    io::write_file(file, as_bytes("first"));
    io::write_file(file, as_bytes("second"));
    const Bytes back = io::read_all(file);
    EXPECT_EQ(std::string(back.begin(), back.end()), "second");
    std::vector<std::wstring> left;
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &found);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do {
        if (std::wstring(found.cFileName) != L"." && std::wstring(found.cFileName) != L"..")
            left.push_back(found.cFileName);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    EXPECT_EQ(left, std::vector<std::wstring>{L"file.bin"});
    // TempFolder's clean-up goes through the plain form: the deep part is taken away here.
    DeleteFileW((folder + L"\\file.bin").c_str());
    for (int i = 0; i < 6; ++i) {
        RemoveDirectoryW(folder.c_str());
        folder.resize(folder.rfind(L'\\'));
    }
}

// Failures of the system quote Windows' own words, under the kinds the Linux build gives them.
TEST_F(WindowsFiles, ErrorsQuoteWindowsTexts) {
    const struct {
        const char* what;
        fs::path path;
        DWORD code;
        ErrorKind kind;
    } cases[] = {
        {"a missing file", path("missing.txt"), ERROR_FILE_NOT_FOUND, ErrorKind::FileNotFound},
        {"a file in a missing folder", path("no folder") / "file.txt", ERROR_PATH_NOT_FOUND,
         ErrorKind::FileNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Error e = error_of([&] { io::read_all(c.path); });
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(),
                  "[WinError " + std::to_string(c.code) + "] " + system_text(c.code) + ": " + repr(c.path));
    }
    fs::create_directory(path("folder"));
    EXPECT_EQ(error_of([&] { io::read_all(path("folder")); }).kind(), ErrorKind::IsADirectory);
}

// A crelt file written here has CRLF line ends; it opens as written, and with LF line ends as the
// Linux build writes them.
TEST_F(WindowsFiles, CreltFilesAreWrittenWithCrlfAndOpenWithEither) {
    const HybridKeypair sender = generate_hybrid_keypair();
    const HybridKeypair recipient = generate_hybrid_keypair();
    const std::string plain = "line one\r\nline two\n\x1a binary tail \r";
    test_support::write_file(path("plain"), plain);
    hybrid_encrypt_file(path("plain"), path("plain.crelt"), {recipient.public_key, recipient.pqc_public_key},
                        sender.signing_private_key, sender.ml_dsa_65_private_key);
    const std::string crlf = read_file(path("plain.crelt"));
    ASSERT_EQ(crlf.substr(0, 3), "{\r\n");
    EXPECT_EQ(std::count(crlf.begin(), crlf.end(), '\n'), std::count(crlf.begin(), crlf.end(), '\r'));
    std::string lf;
    for (const char c : crlf) {
        if (c != '\r') lf += c;
    }
    test_support::write_file(path("lf.crelt"), lf);
    for (const char* name : {"plain.crelt", "lf.crelt"}) {
        SCOPED_TRACE(name);
        ::testing::internal::CaptureStdout();
        hybrid_decrypt_file(path(name), path("out"), recipient, sender.signing_public_key,
                            sender.ml_dsa_65_public_key);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(read_file(path("out")), plain);
    }
}

}  // namespace
}  // namespace orrelin
