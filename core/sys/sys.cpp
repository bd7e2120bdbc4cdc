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

}  // namespace

unsigned new_file_perms(unsigned perms) {
    return perms & ~static_cast<unsigned>(current_umask()) & 07777;
}

std::string describe_error(int err) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}
#else
// Windows has no umask; of the bits it keeps only whether a file may be written.
unsigned new_file_perms(unsigned perms) {
    return perms;
}
#endif

}  // namespace orrelin::sys
