// Windows' own terms for the portable system layer (sys_windows.hpp).
#ifdef _WIN32

#include "core/sys_windows.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orrelin::sys {

namespace {

// The last Win32 failure on this thread, and the errno value it was answered as.
struct Win32Failure {
    int err = 0;
    // Zero means no failure is waiting to be described, since describe_error uses the record only
    // when this is nonzero.
    unsigned long code = 0;
};
// Written by from_win32 and used up by describe_error. One record per thread keeps a failure on
// one thread from lending its text to an error reported on another.
thread_local Win32Failure t_last;

std::string system_text(unsigned long code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence
    // the cast of a pointer to the pointer. IGNORE_INSERTS leaves placeholders such as %1 as they
    // are, because no arguments are passed to fill them.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // Copied before LocalFree releases the system's buffer; a failed lookup leaves the string
    // empty and ends as "Unknown error".
    std::wstring wide = n != 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
    if (text != nullptr) LocalFree(text);
    // System messages usually end in a line break, which would split the one-line report.
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
        wide.pop_back();
    if (wide.empty()) return "Unknown error";
    return windows::narrow(wide);
}

}  // namespace

// Quotes Windows' text only if `err` is the value from_win32 last answered on this thread. After a
// sharing violation (32, answered as EACCES), describe_error(EACCES) begins "[WinError 32]"; a
// second such call begins "[Errno", because the first used up the record.
std::string describe_error(int err) {
    if (t_last.err == err && t_last.code != 0) {
        const unsigned long code = t_last.code;
        t_last = {};
        return "[WinError " + std::to_string(code) + "] " + system_text(code);
    }
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}

namespace windows {

// Converts in two passes: the first call only measures, the second fills a string of that size.
// The length is passed explicitly, so the input needs no terminator and none is counted in the
// result. Empty input returns early because the API rejects a length of zero.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

int from_win32(unsigned long code) {
    int err = EIO;
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
            err = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_CURRENT_DIRECTORY:
        case ERROR_NOT_LOCKED:
            err = EACCES;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            err = EEXIST;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            err = ENOSPC;
            break;
        case ERROR_FILENAME_EXCED_RANGE:
            err = ENAMETOOLONG;
            break;
        case ERROR_NOT_SAME_DEVICE:
            err = EXDEV;
            break;
        case ERROR_INVALID_HANDLE:
            err = EBADF;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            err = ENOMEM;
            break;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            err = ENOTSUP;
            break;
        default:
            break;
    }
    // Codes without a case are remembered too: they answer EIO, but the report still shows the
    // real code.
    t_last = {err, code};
    return err;
}

// Call it straight after the failing call, since another API call in between may replace the
// thread's last error.
int last_error() {
    return from_win32(GetLastError());
}

std::wstring api_path(const Path& path) {
    const std::wstring& given = path.native();
    // A folder's name must leave room for an 8.3 name inside it: 248 characters in all.
    if (given.size() < 248 || given.starts_with(L"\\\\?\\")) return given;
    std::error_code ec;
    std::wstring full = std::filesystem::absolute(path, ec).lexically_normal().native();
    if (ec) return given;
    for (wchar_t& c : full) {
        if (c == L'/') c = L'\\';
    }
    // A network path has its own prefix: \\server\share\f becomes \\?\UNC\server\share\f, with
    // substr(2) dropping the two leading backslashes.
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::optional<int> standard_descriptor(const Path& path) {
    const std::wstring& p = path.native();
    int fd = -1;
    if (p == L"/dev/stdin") fd = 0;
    if (p == L"/dev/stdout") fd = 1;
    if (p == L"/dev/stderr") fd = 2;
    if (fd < 0) return std::nullopt;
    // The mode belongs to the descriptor, so it stays binary for everything in the process that
    // uses it later.
    _setmode(fd, _O_BINARY);
    return fd;
}

// Access, disposition, stdio mode and descriptor flags describe the same opening at three layers,
// so a change to one case must keep all four in agreement. Ownership moves from handle to
// descriptor to stream, and each failure closes whatever owns the file at that point.
std::FILE* open_stream(const Path& path, Opening how, int& err) {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    const char* mode = "rb";
    int flags = _O_RDONLY;
    switch (how) {
        case Opening::Read:
            break;
        case Opening::ReadWrite:
            access = GENERIC_READ | GENERIC_WRITE;
            mode = "r+b";
            flags = _O_RDWR;
            break;
        case Opening::Write:
            access = GENERIC_WRITE;
            mode = "wb";
            flags = _O_WRONLY;
            break;
        case Opening::CreateNew:
            access = GENERIC_READ | GENERIC_WRITE;
            // Checks and creates in one step: a taken name fails, and from_win32 answers EEXIST.
            disposition = CREATE_NEW;
            mode = "w+b";
            flags = _O_RDWR;
            break;
    }
    // Others may read, write and rename the file while it is open, as on POSIX systems.
    HANDLE h = CreateFileW(api_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Saved first, because the attribute query below may overwrite it.
        const DWORD code = GetLastError();
        // A folder cannot be opened as a file; it is reported as what it is.
        const DWORD attributes = GetFileAttributesW(api_path(path).c_str());
        if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // Bypasses from_win32, which never answers EISDIR, so describe_error falls back to
            // strerror's text.
            err = EISDIR;
        } else {
            err = from_win32(code);
        }
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        // The fallback keeps a nullptr result from being paired with an `err` of 0, which means
        // success.
        err = errno != 0 ? errno : EIO;
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, mode);
    if (f == nullptr) {
        err = errno != 0 ? errno : EIO;
        // Closes the underlying handle as well, which the descriptor now owns; a CloseHandle here
        // would close it twice.
        _close(fd);
        return nullptr;
    }
    err = 0;
    return f;
}

}  // namespace windows

}  // namespace orrelin::sys

#endif
