// What both system layers share: the ownership of an open file, the words for an error, the bits
// of a new file.
#include "core/sys/sys.hpp"

#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <vector>
#endif
#ifdef __linux__
#include <sys/xattr.h>
#endif

namespace orrelin::sys {

File::File(File&& other) noexcept : h_(other.h_) {
    other.h_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        h_ = other.h_;
        other.h_ = nullptr;
    }
    return *this;
}

File::~File() {
    close();
}

bool File::is_open() const noexcept {
    return h_ != nullptr;
}

#ifndef _WIN32
namespace {

// The umask, left as it is where the system tells it (Linux's /proc/self/status); elsewhere it is
// read by setting it, to 077 for that instant, so that a file another thread makes meanwhile is
// only more private.
mode_t current_umask() {
#ifdef __linux__
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        std::size_t used = 0;
        ssize_t n;
        while (used < sizeof buf - 1 && (n = ::read(fd, buf + used, sizeof buf - 1 - used)) > 0)
            used += static_cast<std::size_t>(n);
        ::close(fd);
        buf[used] = '\0';
        if (const char* at = std::strstr(buf, "\nUmask:"))
            return static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8));
    }
#endif
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    const mode_t was = ::umask(077);
    ::umask(was);
    return was;
}

// The bits the folder's default ACL gives a new file made with `perms` (the umask does not apply
// then): its owner, its mask (or, without one, its owning group) and its other entry, each within
// `perms`. Nothing when the folder has none or the system keeps no such ACLs.
std::optional<unsigned> default_acl_perms(const Path& folder, unsigned perms) {
#ifdef __linux__
    // The kernel's form: a 4-byte version (2), then entries of a 2-byte tag, a 2-byte permission
    // and a 4-byte id, little-endian.
    const char* name = "system.posix_acl_default";
    const std::string dir = (folder.empty() ? Path(".") : folder).string();
    const ssize_t size = ::getxattr(dir.c_str(), name, nullptr, 0);
    if (size < 4) return std::nullopt;
    std::vector<unsigned char> acl(static_cast<std::size_t>(size));
    const ssize_t n = ::getxattr(dir.c_str(), name, acl.data(), acl.size());
    if (n < 4 || (n - 4) % 8 != 0) return std::nullopt;
    auto le = [&](std::size_t at, int bytes) {
        unsigned v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | acl[at + static_cast<std::size_t>(i)];
        return v;
    };
    if (le(0, 4) != 2) return std::nullopt;
    int owner = -1, group = -1, mask = -1, other = -1;
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(n); at += 8) {
        const int perm = static_cast<int>(le(at + 2, 2) & 07);
        switch (le(at, 2)) {
            case 0x01:
                owner = perm;
                break;
            case 0x04:
                group = perm;
                break;
            case 0x10:
                mask = perm;
                break;
            case 0x20:
                other = perm;
                break;
            default:
                break;  // named users and groups: the mask stands for them
        }
    }
    if (owner < 0 || group < 0 || other < 0) return std::nullopt;
    const auto group_class = static_cast<unsigned>(mask >= 0 ? mask : group);
    return (perms & (static_cast<unsigned>(owner) << 6)) | (perms & (group_class << 3)) |
           (perms & static_cast<unsigned>(other));
#else
    (void)folder;
    (void)perms;
    return std::nullopt;
#endif
}

}  // namespace

unsigned new_file_perms(const Path& folder, unsigned perms) {
    if (const std::optional<unsigned> acl = default_acl_perms(folder, perms & 0777)) return *acl;
    return perms & ~static_cast<unsigned>(current_umask()) & 07777;
}

std::string describe_error(int err) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}
#else
// Windows has no umask; of the bits it keeps only whether a file may be written.
unsigned new_file_perms(const Path&, unsigned perms) {
    return perms;
}
#endif

}  // namespace orrelin::sys
