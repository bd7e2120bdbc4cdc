// Small helpers shared by the core tests: whole-file reads and writes, and catching an error.
#pragma once

#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/long_runs.hpp"
#include "core/base/types.hpp"

namespace orrelin::test_support {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// `n` bytes that repeat no short period (`mul` and `div` choose the sequence): plaintexts whose
// pieces all differ.
inline std::string pattern(std::size_t n, unsigned mul = 131, unsigned div = 251) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * mul + i / div) & 0xff);
    return s;
}

// A new empty folder in the temporary folder ($TMPDIR, else /tmp), owner-only, removed with
// everything in it when it goes out of scope, whatever the test's outcome.
class TempFolder {
public:
    explicit TempFolder(std::string_view prefix = "orrelin-test") {
#ifdef _WIN32
        // No mkdtemp: a random name, made only if it is free.
        std::random_device random;
        for (int attempt = 0;; ++attempt) {
            const auto candidate = std::filesystem::temp_directory_path() /
                                   (std::string(prefix) + "-" + std::to_string(random()) + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate;
                break;
            }
            if (attempt == 100) throw std::runtime_error("no free name for a temporary folder");
        }
#else
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
#endif
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// What python3 prints on its standard output running `script` with `args` (words for the shell);
// nothing when it cannot be started or fails.
inline std::optional<std::string> python_output(std::string_view script, const std::string& args) {
    const TempFolder folder("orrelin-python");
    const std::filesystem::path file = folder.path() / "script.py";
    write_file(file, script);
#ifdef _WIN32
    // Python is not part of the Windows run (Wine has none): the Linux run compares with it.
    (void)args;
    return std::nullopt;
#else
    FILE* pipe = ::popen(("python3 '" + file.string() + "' " + args).c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    return output;
#endif
}

// The error `fn` throws; a test failure (and a placeholder error) when it throws none.
template <class Fn>
Error error_of(Fn&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error thrown";
    return Error(ErrorKind::OSError, "<none>");
}

#ifdef _WIN32
// Windows has no fork and no nobody user: the tests that need them skip with this message.
#define ORRELIN_SKIP_ON_WINDOWS(why) GTEST_SKIP() << "not on Windows: " << (why)
#else
#define ORRELIN_SKIP_ON_WINDOWS(why) static_cast<void>(0)

// Runs `body` in a forked child and returns what it reported (an error as "Kind: message"), or a
// note on how it died.
inline std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "<pipe failed>";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        try {
            report = body();
        } catch (const Error& e) {
            report = std::string(e.name()) + ": " + e.message();
        } catch (...) {
            report = "<other exception>";
        }
        const char* p = report.data();
        for (std::size_t left = report.size(); left > 0;) {
            const ssize_t w = ::write(fds[1], p, left);
            if (w <= 0) break;
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[1024];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "<killed by signal " + std::to_string(WTERMSIG(status)) + ">";
    return out;
}

// The threads of this process, as the kernel lists them (in /proc).
inline std::size_t threads_listed() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count once it has come down to `expected`, or as it stands after two seconds. A
// joined thread has finished its work, but the kernel may list it a moment longer (the join wakes
// when the thread clears its id, before the thread is released); one still listed after two
// seconds was left behind.
inline std::size_t threads_settled(std::size_t expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t n = threads_listed();
    while (n > expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = threads_listed();
    }
    return n;
}

constexpr uid_t kNobody = 65534;

// In a child: drops root's privileges for those of nobody; false when that cannot be done.
inline bool become_nobody() {
    if (::geteuid() != 0) return false;
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}
#endif

}  // namespace orrelin::test_support
