// Standard output that cannot be written: the run must not end as a success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace orrelin::cli_test {
namespace {

// Checks that a run whose standard output fails ends with status 1 and an exact message on
// standard error. A forked child runs the program while the parent collects its standard error and
// exit status into one result. The first test covers commands that print text. The second first
// makes keys and an encrypted file with working output, then sends encrypted and decrypted data to
// the full device.
struct FullResult {
    int status = -1;
    std::string err;
};

// Runs orrelin in `cwd` with its standard output on /dev/full (every write fails with ENOSPC).
FullResult run_with_full_stdout(const std::filesystem::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), orrelin_binary());
    int err_pipe[2];
    // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 makes on
    // descriptor 2 does not inherit the flag and stays open.
    if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int full = open("/dev/full", O_WRONLY);
        const int null = open("/dev/null", O_RDONLY);
        if (full < 0 || null < 0 || dup2(full, 1) < 0 || dup2(null, 0) < 0 || dup2(err_pipe[1], 2) < 0 ||
            chdir(cwd.c_str()) != 0)
            _exit(126);
        // The pointers refer to the strings in args, which must stay unchanged until execv; the
        // list has to end with a null pointer.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent holds a write end, read would never report end of file and the loop below
    // would hang.
    close(err_pipe[1]);
    FullResult result;
    char buf[1024];
    // Draining the pipe before waitpid matters: a child blocked on a full pipe could never exit.
    for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) > 0;) result.err.append(buf, std::size_t(n));
    close(err_pipe[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // Death by a signal becomes 128 plus its number, so SIGABRT (6) gives 134 and cannot pass for
    // the expected 1.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

TEST(FullStandardOutput, IsReportedAndEndsWithFailure) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    std::ofstream(dir.path() / "f.crelt") << R"({"format_version": 1, "encrypted_data": "aGVsbG8="})";
    const std::vector<std::vector<std::string>> runs = {
        {"--version"}, {"--help"}, {"info", "f.crelt"}, {"keygen", "--password", "pw", "--output", "k.key"}};
    for (const auto& args : runs) {
        SCOPED_TRACE(args.front());
        const FullResult r = run_with_full_stdout(dir.path(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: could not write to standard output\n");
    }
}

// --output - on a full standard output: the file cannot be written, so the command fails with the
// write's error and prints no result lines.
TEST(FullStandardOutput, FileWrittenToStandardOutputFails) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    std::ofstream(dir.path() / "plain.txt") << "the plaintext\n";
    const std::vector<std::vector<std::string>> setup = {
        {"keygen", "--password", "pw", "--output", "k.key"},
        {"encrypt", "plain.txt", "k_public.key", "k.key", "--sender-password", "pw", "--output", "s.crelt"}};
    // Order matters: encrypt reads the key files that keygen writes, and decrypt below needs
    // s.crelt.
    for (const auto& args : setup) ASSERT_EQ(run_orrelin(dir.path(), args).status, 0);
    const std::string full = "Error: OSError: [Errno 28] No space left on device: '/dev/stdout'\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{"encrypt", "plain.txt", "k_public.key", "k.key", "--sender-password", "pw", "--output", "-"}, full},
        {{"decrypt", "s.crelt", "k.key", "k_public.key", "--password", "pw", "--output", "-"},
         "Signature verified successfully.\n" + full},
    };
    for (const auto& [args, err] : runs) {
        SCOPED_TRACE(args.front());
        const FullResult r = run_with_full_stdout(dir.path(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err);
    }
}

}  // namespace
}  // namespace orrelin::cli_test
