#include "core/process.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "core/io/errors.hpp"
#include "core/io/input.hpp"
#include "core/io/pending.hpp"

namespace orrelin {

void disable_core_dumps() noexcept {
#ifndef _WIN32
    const struct rlimit none { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &none);
#endif
#ifdef __linux__
    // A core limit of 0 still leaves a core_pattern that pipes to a program; not dumpable covers it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void remove_unfinished_outputs() noexcept {
    io::remove_pending_temporaries();
}

SecretString read_password_file(const std::filesystem::path& path) {
    const SecretBytes line = io::read_bounded(path, kLargestPasswordFile, "a password file", true);
    SecretString password(line.begin(), line.end());
    if (!password.empty() && password.back() == '\n') password.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();  // a CRLF line end
    return password;
}

std::string read_text_file(const std::filesystem::path& path) {
    return io::read_text(path);
}

void fail_on_file(int errnum, const std::filesystem::path& path) {
    io::fail_os(errnum, path);
}

}  // namespace orrelin
