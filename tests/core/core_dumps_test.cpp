// No core dump holds a secret: a process that turned dumps off and then aborts leaves no core file,
// whatever limit its parent set, and both front ends turn them off before they read a password.
// The kernel here writes cores as "core" in the working folder (core_pattern); a control process
// that does not turn dumps off shows that one would appear.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/hybrid.hpp"
#include "core/keys.hpp"
#include "core/process.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

void allow_unlimited_cores() {
    const struct rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
    ::setrlimit(RLIMIT_CORE, &unlimited);
}

bool has_core_file(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("core")) return true;
    return false;
}

// Whether this kernel writes a core file into the working folder of a process that aborts.
bool cores_land_in_the_working_folder() {
    std::ifstream pattern("/proc/sys/kernel/core_pattern");
    std::string p;
    std::getline(pattern, p);
    return !p.empty() && p[0] != '|' && p.find('/') == std::string::npos;
}

struct Aborted {
    int status = 0;
    bool core_file = false;
};

// Runs `body` in a child that may dump cores without limit, in `folder`, and aborts it after.
template <class Body>
Aborted abort_child(const fs::path& folder, Body&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        allow_unlimited_cores();
        if (::chdir(folder.c_str()) != 0) ::_exit(2);
        body();
        std::abort();
    }
    Aborted a;
    ::waitpid(pid, &a.status, 0);
    a.core_file = has_core_file(folder);
    return a;
}

TEST(CoreDumps, AProcessThatTurnedThemOffLeavesNoCore) {
    const test_support::TempFolder off("orrelin-cores-off");
    const Aborted a = abort_child(off.path(), [] {
        disable_core_dumps();
        struct rlimit limit {};
        // Reported through the exit status: the abort below would not tell.
        if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0) ::_exit(3);
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(4);
        // A limit cannot be raised again once the hard one is 0.
        allow_unlimited_cores();
        if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0) ::_exit(5);
    });
    ASSERT_TRUE(WIFSIGNALED(a.status)) << "exit status " << WEXITSTATUS(a.status);
    EXPECT_EQ(WTERMSIG(a.status), SIGABRT);
    EXPECT_FALSE(WCOREDUMP(a.status));
    EXPECT_FALSE(a.core_file);

    if (!cores_land_in_the_working_folder()) GTEST_SKIP() << "cores do not land in the working folder here";
    const test_support::TempFolder on("orrelin-cores-on");
    const Aborted control = abort_child(on.path(), [] {});
    EXPECT_TRUE(WCOREDUMP(control.status) && control.core_file) << "the control process left no core";
}

// The command-line tool (on both system layers) aborted in the middle of a decryption, with its
// private key loaded and its password read, under a limit that allows any core.
TEST(CoreDumps, TheCommandLineToolLeavesNoCoreMidDecryption) {
    const test_support::TempFolder dir("orrelin-cores-cli");
    const auto& [sender, recipient] = test_support::two_keypairs();
    save_keypair_to_file(recipient, dir.path() / "recipient.key", std::string_view("pw"));
    save_keypair_to_file(public_only(sender), dir.path() / "sender_public.key", std::nullopt);
    test_support::write_file(dir.path() / "plain.bin", test_support::pattern(4u << 20));
    hybrid_encrypt_file(dir.path() / "plain.bin", dir.path() / "plain.bin.crelt",
                        {recipient.public_key, recipient.pqc_public_key}, sender.signing_private_key,
                        sender.ml_dsa_65_private_key);
    const std::string crelt = test_support::read_file(dir.path() / "plain.bin.crelt");

    // The program on the portable layer is built where the portable twins are.
    ASSERT_TRUE(fs::exists(fs::path(ORRELIN_BINARY_DIR) / "cli" / "orrelin")) << "orrelin is not built";
    for (const char* program : {"orrelin", "orrelin-portable"}) {
        const fs::path binary = fs::path(ORRELIN_BINARY_DIR) / "cli" / program;
        if (!fs::exists(binary)) continue;
        SCOPED_TRACE(program);
        const test_support::TempFolder work("orrelin-cores-run");
        int data[2];
        ASSERT_EQ(::pipe(data), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            allow_unlimited_cores();
            if (::chdir(work.path().c_str()) != 0 || ::dup2(data[0], 0) < 0) ::_exit(2);
            ::close(data[0]);
            ::close(data[1]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string key = (dir.path() / "recipient.key").string();
            const std::string pub = (dir.path() / "sender_public.key").string();
            ::execl(binary.c_str(), program, "decrypt", "-", key.c_str(), pub.c_str(), "--password", "pw",
                    "--output", "out.bin", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(data[0]);
        // Half the crelt file: once a pipe's worth beyond it is written, the program is reading.
        const std::size_t half = crelt.size() / 2;
        std::size_t sent = 0;
        while (sent < half) {
            const ssize_t w = ::write(data[1], crelt.data() + sent, half - sent);
            if (w <= 0) break;
            sent += static_cast<std::size_t>(w);
        }
        EXPECT_EQ(sent, half);
        ::kill(pid, SIGABRT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(data[1]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGABRT);
        EXPECT_FALSE(WCOREDUMP(status));
        EXPECT_FALSE(has_core_file(work.path()));
    }
}

}  // namespace
}  // namespace orrelin
