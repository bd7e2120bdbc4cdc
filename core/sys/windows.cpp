// Windows' own terms for the portable system layer (windows.hpp).
#ifdef _WIN32

#include "core/sys/windows.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which these need.
#include <aclapi.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <vector>

namespace orrelin::sys {

namespace {

// The last Win32 failure on this thread, and the errno value it was answered as.
struct Win32Failure {
    int err = 0;
    unsigned long code = 0;
};
thread_local Win32Failure t_last;

std::string system_text(unsigned long code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = n != 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
    if (text != nullptr) LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
        wide.pop_back();
    if (wide.empty()) return "Unknown error";
    return windows::narrow(wide);
}

// An access list that grants the user running the program every right and nobody else any; the
// buffers it points into live with it.
struct OwnerOnly {
    std::vector<unsigned char> user;  // TOKEN_USER and its SID
    std::vector<unsigned char> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};

    PACL list() { return reinterpret_cast<PACL>(acl.data()); }
    PSID sid() { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }
};

// 0 or a Win32 code.
DWORD make_owner_only(OwnerOnly& out) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    out.user.resize(size);
    const bool got = size != 0 && GetTokenInformation(token, TokenUser, out.user.data(), size, &size);
    const DWORD code = got ? 0 : GetLastError();
    CloseHandle(token);
    if (!got) return code;
    PSID sid = reinterpret_cast<TOKEN_USER*>(out.user.data())->User.Sid;
    out.acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
    if (!InitializeAcl(out.list(), static_cast<DWORD>(out.acl.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(out.list(), ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&out.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&out.descriptor, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&out.descriptor, TRUE, out.list(), FALSE) ||
        !SetSecurityDescriptorControl(&out.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return GetLastError();
    out.attributes = {sizeof out.attributes, &out.descriptor, FALSE};
    return 0;
}

// Whether the access list of the file open as `h` lets nobody in but `user` and the system
// itself (which may open every file anyway): nothing to change for owner-only bits. False where
// it cannot be read.
bool grants_only(HANDLE h, PSID user) {
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    unsigned char system_sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system_sid;
    bool only = list != nullptr && CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &size);
    for (DWORD i = 0; only && i < list->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(list, i, reinterpret_cast<void**>(&header))) {
            only = false;
        } else if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
            only = EqualSid(sid, user) || EqualSid(sid, system_sid);
        } else {
            only = header->AceType == ACCESS_DENIED_ACE_TYPE;
        }
    }
    LocalFree(descriptor);
    return only;
}

HANDLE handle_of(std::FILE* file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// Marks the file open as `h` for deletion when its last handle closes, or clears the mark.
bool mark_for_deletion(HANDLE h, bool marked) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// The read-only attribute: set without any write bit in `perms`, cleared with one.
DWORD set_read_only(HANDLE h, const Path& path, unsigned perms) {
    const bool read_only = (perms & 0222) == 0;
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        const DWORD was = basic.FileAttributes;
        basic.FileAttributes =
            read_only ? was | FILE_ATTRIBUTE_READONLY : was & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (basic.FileAttributes == was || SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic))
            return 0;
    }
    // A handle opened without the right to change attributes: by name.
    const std::wstring name = windows::api_path(path);
    const DWORD was = GetFileAttributesW(name.c_str());
    if (was == INVALID_FILE_ATTRIBUTES) return GetLastError();
    const DWORD now =
        read_only ? was | FILE_ATTRIBUTE_READONLY : was & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    return now == was || SetFileAttributesW(name.c_str(), now) ? 0 : GetLastError();
}

}  // namespace

std::string describe_error(int err) {
    if (t_last.err == err && t_last.code != 0) {
        const unsigned long code = t_last.code;
        t_last = {};
        return "[WinError " + std::to_string(code) + "] " + system_text(code);
    }
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}

namespace windows {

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
    t_last = {err, code};
    return err;
}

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
    _setmode(fd, _O_BINARY);
    return fd;
}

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
            disposition = CREATE_NEW;
            mode = "w+b";
            flags = _O_RDWR;
            break;
    }
    OwnerOnly owner_only;
    if (how == Opening::CreateNew) {
        // The rights to mark it for deletion and to give it its final access list later.
        access |= DELETE | WRITE_DAC | WRITE_OWNER | READ_CONTROL;
        if (const DWORD code = make_owner_only(owner_only)) {
            err = from_win32(code);
            return nullptr;
        }
    }
    // Others may read, write and rename the file while it is open, as on POSIX systems.
    HANDLE h =
        CreateFileW(api_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    how == Opening::CreateNew ? &owner_only.attributes : nullptr, disposition,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A folder cannot be opened as a file; it is reported as what it is.
        const DWORD attributes = GetFileAttributesW(api_path(path).c_str());
        if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            err = EISDIR;
        } else {
            err = from_win32(code);
        }
        return nullptr;
    }
    // Where the file system cannot mark files for deletion, the temporary is still removed by
    // the caller on every path but a killed process.
    if (how == Opening::CreateNew) mark_for_deletion(h, true);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        err = errno != 0 ? errno : EIO;
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, mode);
    if (f == nullptr) {
        err = errno != 0 ? errno : EIO;
        _close(fd);
        return nullptr;
    }
    err = 0;
    return f;
}

int keep(std::FILE* file) {
    return mark_for_deletion(handle_of(file), false) ? 0 : last_error();
}

int set_access(std::FILE* file, const Path& path, unsigned perms) {
    const HANDLE h = handle_of(file);
    DWORD code = 0;
    if ((perms & 077) == 0) {
        OwnerOnly owner_only;
        code = make_owner_only(owner_only);
        // The user as the owner too, so that the one entry is the owner's (and an administrator's
        // file is not owned by the Administrators group). A new file has had this since it was
        // made: its list is left as it is.
        const SECURITY_INFORMATION what =
            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
        if (code == 0 && !grants_only(h, owner_only.sid()) &&
            SetSecurityInfo(h, SE_FILE_OBJECT, what, owner_only.sid(), nullptr, owner_only.list(), nullptr) !=
                0)
            code = SetNamedSecurityInfoW(api_path(path).data(), SE_FILE_OBJECT, what, owner_only.sid(),
                                         nullptr, owner_only.list(), nullptr);
    } else {
        // No entry of its own, and the folder's inheritable ones: what a new file there gets. That
        // takes the file's name, which Windows does not open while the file is marked for
        // deletion: the mark is off for that moment.
        ACL empty{};
        if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return last_error();
        FILE_STANDARD_INFO standard{};
        const bool marked = GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
                            standard.DeletePending;
        if (marked && !mark_for_deletion(h, false)) return last_error();
        code = SetNamedSecurityInfoW(api_path(path).data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &empty, nullptr);
        if (marked) mark_for_deletion(h, true);
    }
    if (code == 0) code = set_read_only(h, path, perms);
    return code == 0 ? 0 : from_win32(code);
}

}  // namespace windows

}  // namespace orrelin::sys

// ---- The C runtime's multibyte text is UTF-8 -------------------------------------------------------
//
// The program's narrow strings are UTF-8 (wmain converts the arguments), but msvcrt's "C" locale
// turns narrow text into UTF-16 byte for byte, and its code pages cannot be UTF-8. Every
// std::filesystem::path made from a std::string (and every path.string()) goes through these
// functions (libstdc++'s codecvt<wchar_t, char>), so a name like "grüße.txt" reached the file
// system as "grÃ¼ÃŸe.txt". Defined here, in the program itself, they convert UTF-8 to UTF-16 and
// back; the C runtime's own DLL keeps its own. A character outside the BMP is two UTF-16 units:
// the state (an int here) holds the second one between two calls.

namespace {

constexpr int kPendingLow = 1 << 16;  // the state holds a low surrogate still to hand out

int utf8_max() {
    return 4;
}

}  // namespace

extern "C" {

// MB_CUR_MAX, which libstdc++ reads through the import pointer: UTF-8 takes up to 4 bytes.
int (*__imp____mb_cur_max_func)(void) = utf8_max;

size_t mbrtowc(wchar_t* out, const char* in, size_t n, mbstate_t* state) {
    static mbstate_t own = 0;
    if (state == nullptr) state = &own;
    if (in == nullptr) {
        *state = 0;
        return 0;
    }
    if ((*state & kPendingLow) != 0) {
        // The rest of a four-byte sequence whose first half was handed out.
        if (n < 3) return static_cast<size_t>(-2);
        if (out != nullptr) *out = static_cast<wchar_t>(*state & 0xffff);
        *state = 0;
        return 3;
    }
    if (n == 0) return static_cast<size_t>(-2);
    const auto* b = reinterpret_cast<const unsigned char*>(in);
    unsigned len = 0;
    char32_t c = 0;
    if (b[0] < 0x80) {
        len = 1;
        c = b[0];
    } else if (b[0] >= 0xc2 && b[0] < 0xe0) {
        len = 2;
        c = b[0] & 0x1f;
    } else if (b[0] >= 0xe0 && b[0] < 0xf0) {
        len = 3;
        c = b[0] & 0x0f;
    } else if (b[0] >= 0xf0 && b[0] < 0xf5) {
        len = 4;
        c = b[0] & 0x07;
    } else {
        errno = EILSEQ;
        return static_cast<size_t>(-1);
    }
    for (unsigned i = 1; i < len; ++i) {
        if (i >= n) return static_cast<size_t>(-2);
        if ((b[i] & 0xc0) != 0x80) {
            errno = EILSEQ;
            return static_cast<size_t>(-1);
        }
        c = (c << 6) | (b[i] & 0x3f);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[len] || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) {
        errno = EILSEQ;
        return static_cast<size_t>(-1);
    }
    if (c >= 0x10000) {
        // The high surrogate now for the first byte, the low one for the other three.
        c -= 0x10000;
        if (out != nullptr) *out = static_cast<wchar_t>(0xd800 + (c >> 10));
        *state = kPendingLow | static_cast<int>(0xdc00 + (c & 0x3ff));
        return 1;
    }
    if (out != nullptr) *out = static_cast<wchar_t>(c);
    return c == 0 ? 0 : len;
}

size_t mbrlen(const char* in, size_t n, mbstate_t* state) {
    static mbstate_t own = 0;
    return mbrtowc(nullptr, in, n, state != nullptr ? state : &own);
}

size_t mbsrtowcs(wchar_t* out, const char** in, size_t n, mbstate_t* state) {
    static mbstate_t own = 0;
    if (state == nullptr) state = &own;
    size_t made = 0;
    const char* p = *in;
    while (out == nullptr || made < n) {
        wchar_t c = 0;
        const size_t used = mbrtowc(&c, p, MB_LEN_MAX, state);
        if (used == static_cast<size_t>(-1)) return used;
        if (used == 0) {
            if (out != nullptr) {
                out[made] = L'\0';
                *in = nullptr;
            }
            return made;
        }
        if (out != nullptr) out[made] = c;
        p += used;
        ++made;
    }
    *in = p;
    return made;
}

size_t wcrtomb(char* out, wchar_t wc, mbstate_t* state) {
    static mbstate_t own = 0;
    if (state == nullptr) state = &own;
    if (out == nullptr) {
        *state = 0;
        return 1;
    }
    char32_t c = static_cast<char16_t>(wc);
    if (c >= 0xd800 && c < 0xdc00) {
        // The first half of a pair: its bytes come with the second.
        *state = static_cast<int>(c);
        return 0;
    }
    if (c >= 0xdc00 && c < 0xe000) {
        if (*state < 0xd800 || *state >= 0xdc00) {
            errno = EILSEQ;
            return static_cast<size_t>(-1);
        }
        c = 0x10000 + ((static_cast<char32_t>(*state) - 0xd800) << 10) + (c - 0xdc00);
    } else if (*state != 0) {
        errno = EILSEQ;
        return static_cast<size_t>(-1);
    }
    *state = 0;
    auto* b = reinterpret_cast<unsigned char*>(out);
    if (c < 0x80) {
        b[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        b[0] = static_cast<unsigned char>(0xc0 | (c >> 6));
        b[1] = static_cast<unsigned char>(0x80 | (c & 0x3f));
        return 2;
    }
    if (c < 0x10000) {
        b[0] = static_cast<unsigned char>(0xe0 | (c >> 12));
        b[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
        b[2] = static_cast<unsigned char>(0x80 | (c & 0x3f));
        return 3;
    }
    b[0] = static_cast<unsigned char>(0xf0 | (c >> 18));
    b[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3f));
    b[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
    b[3] = static_cast<unsigned char>(0x80 | (c & 0x3f));
    return 4;
}

size_t wcsrtombs(char* out, const wchar_t** in, size_t n, mbstate_t* state) {
    static mbstate_t own = 0;
    if (state == nullptr) state = &own;
    size_t made = 0;
    const wchar_t* p = *in;
    for (;; ++p) {
        char buf[MB_LEN_MAX];
        const size_t len = *p == L'\0' ? 1 : wcrtomb(buf, *p, state);
        if (*p == L'\0') buf[0] = '\0';
        if (len == static_cast<size_t>(-1)) return len;
        if (out != nullptr) {
            if (made + len > n) break;
            std::memcpy(out + made, buf, len);
        }
        if (*p == L'\0') {
            if (out != nullptr) *in = nullptr;
            return made;
        }
        made += len;
    }
    *in = p;
    return made;
}

}  // extern "C"

#endif
