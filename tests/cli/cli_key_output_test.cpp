// An output file that is a key file of the same command: refused before any password is asked
// and before anything is read or written, so the key file keeps its bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "support/files.hpp"

namespace orrelin::cli_test {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;

TEST(KeyFileAsOutput, RefusedBeforeAnythingIsAskedReadOrWritten) {
    TempDir dir;
    for (const char* name : {"alice", "bob"}) {
        const RunResult r = run_orrelin(dir.path(), {"keygen", "--password", std::string(name) + "-pw",
                                                     "--output", std::string(name) + ".key"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::ofstream(dir.path() / "plain.txt") << "the plaintext\n";
    RunResult r = run_orrelin(dir.path(), {"encrypt", "plain.txt", "bob_public.key", "alice.key",
                                           "--sender-password", "alice-pw", "--output", "s.crelt"});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::copy_file(dir.path() / "s.crelt", dir.path() / "bob.key.crelt");
    fs::create_symlink("bob.key", dir.path() / "link.key");
    fs::create_hard_link(dir.path() / "alice_public.key", dir.path() / "hard_public.key");

    struct Case {
        std::vector<std::string> args;
        std::string key_file;  // the file that would have been replaced
        std::string message;
    };
    const std::string choose = "; choose another output file.";
    const std::vector<Case> cases = {
        {{"encrypt", "plain.txt", "bob_public.key", "alice.key", "-o", "alice.key"},
         "alice.key",
         "'alice.key' is the private key file 'alice.key'"},
        {{"encrypt", "plain.txt", "bob_public.key", "alice.key", "--output", "bob_public.key"},
         "bob_public.key",
         "'bob_public.key' is the public key file 'bob_public.key'"},
        {{"decrypt", "s.crelt", "bob.key", "alice_public.key", "-o", "bob.key"},
         "bob.key",
         "'bob.key' is the private key file 'bob.key'"},
        {{"decrypt", "s.crelt", "bob.key", "alice_public.key", "--output", "alice_public.key"},
         "alice_public.key",
         "'alice_public.key' is the public key file 'alice_public.key'"},
        // Another name for the same file: a link, a hard link, a path with a folder in it.
        {{"decrypt", "s.crelt", "bob.key", "alice_public.key", "-o", "link.key"},
         "bob.key",
         "'link.key' is the private key file 'bob.key'"},
        {{"decrypt", "s.crelt", "link.key", "hard_public.key", "-o", "./alice_public.key"},
         "alice_public.key",
         "'./alice_public.key' is the public key file 'hard_public.key'"},
        // The default output name: bob.key.crelt decrypts to bob.key.
        {{"decrypt", "bob.key.crelt", "bob.key", "alice_public.key"},
         "bob.key",
         "'bob.key' is the private key file 'bob.key'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
        const std::string before = read_file(dir.path() / c.key_file);
        // A password on standard input, which a prompt would read.
        r = run_orrelin(dir.path(), c.args, {}, "bob-pw\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: InvalidValue: The output file " + c.message + choose + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(dir.path() / c.key_file), before);
    }
    // Standard output as the output, appended to a key file by the shell (">> bob.key").
    {
        const std::string before = read_file(dir.path() / "bob.key");
        const int fd = ::open((dir.path() / "bob.key").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        r = run_orrelin(
            dir.path(),
            {"decrypt", "s.crelt", "bob.key", "alice_public.key", "--password", "bob-pw", "-o", "-"}, {}, {},
            60, fd);
        ::close(fd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: InvalidValue: The output file '-' is the private key file 'bob.key'" +
                             choose + "\n");
        EXPECT_EQ(read_file(dir.path() / "bob.key"), before);
    }
    // Any other output is written as before.
    r = run_orrelin(dir.path(), {"decrypt", "s.crelt", "bob.key", "alice_public.key", "--password", "bob-pw",
                                 "--output", "bob.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path() / "bob.txt"), "the plaintext\n");
}

}  // namespace
}  // namespace orrelin::cli_test
