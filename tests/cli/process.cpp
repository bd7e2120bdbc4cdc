/*
 * Runs a program as a child process with pipes on its standard streams and gathers what it prints,
 * how it ended and whether it ran out of time. run_orrelin puts the binary's path before the
 * arguments and leaves the rest to run_program. That function prepares everything in memory,
 * forks, writes the input, reads both outputs until they close or the deadline passes, and then
 * reaps the child. System calls that fail in the parent during setup throw, while failures in the
 * child show only as an exit status.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace orrelin::cli_test {

namespace {

// Reads errno, so call it directly after the failed call, before anything else can change it.
[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// An end holding -1 is closed. O_CLOEXEC makes the child's pipe descriptors vanish at execve,
// while the copies dup2 puts on 0, 1 and 2 stay open.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0) throw_errno("pipe2");
    }
    ~Pipe() { close_all(); }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    void close_all() {
        close_end(0);
        close_end(1);
    }
};

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.starts_with("FORCE_COLOR=") || entry.starts_with("NO_COLOR=")) continue;
        env.push_back(std::move(entry));
    }
    // Added after the filter, so a colour variable passed by the caller does reach the child.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

const std::string& orrelin_binary() {
    // Chosen on the first call and kept for the life of the process; an empty variable counts as
    // unset.
    static const std::string binary = [] {
        const char* chosen = std::getenv("ORRELIN_CLI");
        return std::string(chosen != nullptr && *chosen != '\0' ? chosen : ORRELIN_CLI_BINARY);
    }();
    return binary;
}

RunResult run_orrelin(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& stdin_data, int timeout_seconds,
                      int stdout_fd) {
    std::vector<std::string> argv{orrelin_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(cwd, argv, env, stdin_data, timeout_seconds, stdout_fd);
}

RunResult run_program(const std::filesystem::path& cwd, const std::vector<std::string>& program_argv,
                      const std::vector<std::string>& env, const std::string& stdin_data, int timeout_seconds,
                      int stdout_fd) {
    // execve wants writable char pointers ending in a null. They point into these string vectors,
    // which must stay unchanged until the fork.
    std::vector<std::string> argv_store = program_argv;
    std::vector<char*> argv;
    for (std::string& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = child_environment(env);
    std::vector<char*> envp;
    for (std::string& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = cwd.string();

    Pipe in, out, err;
    const pid_t pid = fork();
    if (pid < 0) throw_errno("fork");
    if (pid == 0) {
        // A session of its own, without a controlling terminal, as in a script run by cron or
        // CI: no prompt can reach the terminal of whoever runs the tests.
        if (setsid() < 0) _exit(126);
        if (dup2(in.fd[0], 0) < 0 || dup2(stdout_fd >= 0 ? stdout_fd : out.fd[1], 1) < 0 ||
            dup2(err.fd[1], 2) < 0)
            _exit(126);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its copies of the write ends, or reading would never meet end of file.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);

    // The input is written whole before any output is read: orrelin reads its data, or one line
    // per prompt, before it writes much. A child that never reads it gets EPIPE, which is ignored.
    struct sigaction ignore {
    }, old{};
    // Set after the fork, because an ignored signal stays ignored across execve and would change
    // how the child behaves.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    std::size_t written = 0;
    while (written < stdin_data.size()) {
        ssize_t n = ::write(in.fd[1], stdin_data.data() + written, stdin_data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    in.close_end(1);
    sigaction(SIGPIPE, &old, nullptr);

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left rounds to 0 and counts as expired. Output read so far is
        // kept.
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw_errno("poll");
        std::string* sinks[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data also sets revents; the read then returns 0 and the end is
            // closed below.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out : err).close_end(0);
                --open_fds;
            }
        }
        // poll ignores negative descriptors, so closed ends drop out.
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signalled = true;
        // As a shell reports it: SIGTERM is 15, giving 143.
        result.status = 128 + WTERMSIG(wstatus);
    }
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // For "ab\nc" the break at 2 yields "ab" and start becomes 3; the rest, "c", is added after
    // the loop. Empty text gives one empty line.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    lines.push_back(text.substr(start));
    return lines;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orrelin-cli-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
    if (mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace orrelin::cli_test
