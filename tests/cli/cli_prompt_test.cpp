// The hidden password prompts, driven through a pseudo-terminal as a user at a terminal meets them.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/base/types.hpp"
#include "core/fingerprint.hpp"
#include "core/keys.hpp"
#include "process.hpp"
#include "pty_session.hpp"

namespace orrelin::cli_test {
namespace {

// Types `typed` at keygen's prompt and again at its confirmation, each once the prompt shows.
void type_keygen_password(PtySession& s, std::size_t& pos, const std::string& typed) {
    ASSERT_TRUE(s.wait_for("Password: ", pos)) << s.transcript();
    EXPECT_FALSE(s.echo_on());
    s.type(typed + "\n");
    ASSERT_TRUE(s.wait_for("Repeat for confirmation: ", pos)) << s.transcript();
    EXPECT_FALSE(s.echo_on());
    s.type(typed + "\n");
}

void expect_sealed_with(const std::filesystem::path& key_file, std::string_view password) {
    const HybridKeypair k = load_keypair_from_file(key_file, password);
    EXPECT_EQ(k.private_key.size(), 32u);
}

// Two different entries are refused and asked for again; nothing typed is ever shown, and the
// terminal echoes again once the program has ended.
TEST(HiddenPrompt, KeygenAsksAgainOnMismatchAndNeverEchoes) {
    TempDir dir;
    PtySession s(dir.path(), {"keygen", "--output", "k.key"});
    std::size_t pos = 0;
    ASSERT_TRUE(s.wait_for("Password: ", pos)) << s.transcript();
    EXPECT_FALSE(s.echo_on());
    s.type("first entry\n");
    ASSERT_TRUE(s.wait_for("Repeat for confirmation: ", pos)) << s.transcript();
    EXPECT_FALSE(s.echo_on());
    s.type("second entry\n");
    ASSERT_TRUE(s.wait_for("Error: The two entered values do not match.", pos)) << s.transcript();
    ASSERT_TRUE(s.wait_for("Password: ", pos)) << s.transcript();
    s.type(" same secret \n");
    ASSERT_TRUE(s.wait_for("Repeat for confirmation: ", pos)) << s.transcript();
    s.type(" same secret \n");
    ASSERT_EQ(s.finish(), 0) << s.transcript();
    EXPECT_TRUE(s.echo_on());

    const std::string& t = s.transcript();
    EXPECT_EQ(t.find("first"), std::string::npos) << t;
    EXPECT_EQ(t.find("second"), std::string::npos) << t;
    EXPECT_EQ(t.find("same"), std::string::npos) << t;
    EXPECT_NE(t.find("\u2713 Private keypair saved to k.key"), std::string::npos) << t;
    // The spaces typed around the password are part of it.
    expect_sealed_with(dir.path() / "k.key", " same secret ");
}

// With standard error redirected the hidden prompt still shows on the terminal.
TEST(HiddenPrompt, PromptsOnTheTerminalWhenStandardErrorIsRedirected) {
    TempDir dir;
    PtyOptions options;
    options.stderr_to_null = true;
    PtySession s(dir.path(), {"keygen", "--output", "k.key"}, options);
    std::size_t pos = 0;
    type_keygen_password(s, pos, "pw");
    ASSERT_EQ(s.finish(), 0) << s.transcript();
    EXPECT_EQ(s.transcript().find("pw"), std::string::npos) << s.transcript();
    expect_sealed_with(dir.path() / "k.key", "pw");
}

// End of input (Ctrl-D) at the hidden prompt ends the run with an error and the echo restored.
TEST(HiddenPrompt, EndOfInputAtPromptIsAnError) {
    TempDir dir;
    PtySession s(dir.path(), {"keygen", "--output", "k.key"});
    std::size_t pos = 0;
    ASSERT_TRUE(s.wait_for("Password: ", pos)) << s.transcript();
    s.type("\x04");
    EXPECT_EQ(s.finish(), 1) << s.transcript();
    EXPECT_NE(s.transcript().find("Error: no password given: standard input ended"), std::string::npos)
        << s.transcript();
    EXPECT_TRUE(s.echo_on());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "k.key"));
}

// Ctrl-C (or a termination request) at the hidden prompt ends the run with "Aborted!" on a line
// of its own, exit status 130 (143), and the terminal's echo back on.
TEST(HiddenPrompt, InterruptAtPromptRestoresEcho) {
    struct Case {
        const char* name;
        int sig;  // sent with kill; 0 types Ctrl-C instead
        int status;
    };
    for (const Case& c : {Case{"Ctrl-C", 0, 130}, Case{"SIGTERM", SIGTERM, 143}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PtySession p(dir.path(), {"keygen", "--output", "k.key"});
        std::size_t pos = 0;
        ASSERT_TRUE(p.wait_for("Password: ", pos)) << p.transcript();
        ASSERT_FALSE(p.echo_on());
        if (c.sig == 0) {
            p.type("\x03");
        } else {
            p.signal(c.sig);
        }
        EXPECT_EQ(p.finish(), c.status) << p.transcript();
        EXPECT_EQ(p.transcript(), "Password: \r\nAborted!\r\n");
        EXPECT_TRUE(p.echo_on());
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "k.key"));
    }
}

// The keypairs alice and bob with their passwords "alice-pw" and "bob-pw", and a crelt file
// s.crelt from alice to bob of plain.txt, in a fresh folder.
class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"alice", "bob"}) {
            const RunResult r = run_orrelin(dir.path(), {"keygen", "--password", std::string(name) + "-pw",
                                                         "--output", std::string(name) + ".key"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        std::ofstream(dir.path() / "plain.txt") << "first line\nsecond line\n";
        const RunResult r = run_orrelin(dir.path(), {"encrypt", "plain.txt", "bob_public.key", "alice.key",
                                                     "--sender-password", "alice-pw", "--output", "s.crelt"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir.path() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    TempDir dir;
};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Standard input carries the data: the password is asked for on the terminal, and the data
// arrives whole, its first line included.
TEST_F(Exchange, PasswordFromTheTerminalWhenStandardInputIsTheData) {
    PtyOptions options;
    options.stdin_file = (dir.path() / "plain.txt").string();
    PtySession s(dir.path(), {"encrypt", "/dev/stdin", "bob_public.key", "alice.key", "--output", "in.crelt"},
                 options);
    std::size_t pos = 0;
    ASSERT_TRUE(s.wait_for("Sender password: ", pos)) << s.transcript();
    EXPECT_FALSE(s.echo_on());
    s.type("alice-pw\n");
    ASSERT_EQ(s.finish(), 0) << s.transcript();
    EXPECT_EQ(s.transcript().find("alice-pw"), std::string::npos) << s.transcript();
    const RunResult r = run_orrelin(dir.path(), {"decrypt", "in.crelt", "bob.key", "alice_public.key",
                                                 "--password", "bob-pw", "--output", "out.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("out.txt"), "first line\nsecond line\n");
}

// `orrelin decrypt - ... -o - < s.crelt > out.txt` at a terminal: the password is asked for on
// the terminal, every line the program prints shows there, and the file gets the plaintext alone.
TEST_F(Exchange, StandardInputToStandardOutputAsksOnTheTerminal) {
    PtyOptions options;
    options.stdin_file = (dir.path() / "s.crelt").string();
    options.stdout_file = (dir.path() / "out.txt").string();
    PtySession s(dir.path(), {"decrypt", "-", "bob.key", "alice_public.key", "-o", "-"}, options);
    std::size_t pos = 0;
    ASSERT_TRUE(s.wait_for("Password: ", pos)) << s.transcript();
    EXPECT_FALSE(s.echo_on());
    s.type("bob-pw\n");
    ASSERT_EQ(s.finish(), 0) << s.transcript();
    const std::string& t = s.transcript();
    EXPECT_NE(t.find("Signature verified successfully.\r\n\u2713 Decrypted - \u2192 -\r\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("If you use Orrelin"), std::string::npos) << t;
    EXPECT_EQ(t.find("first line"), std::string::npos) << t;
    EXPECT_EQ(read("out.txt"), "first line\nsecond line\n");
}

// At a terminal as from a pipe, the password is asked for once: a wrong one ends the run with
// InvalidToken and the hint, and is never asked for again.
TEST_F(Exchange, WrongPasswordAtTheTerminalIsAskedOnce) {
    struct Case {
        std::vector<std::string> args;
        std::string prompt;
        std::string key_file;
        std::string output;
    };
    const std::vector<Case> cases = {
        {{"decrypt", "s.crelt", "bob.key", "alice_public.key", "--output", "out.txt"},
         "Password: ",
         "bob.key",
         "out.txt"},
        {{"encrypt", "plain.txt", "bob_public.key", "alice.key", "--output", "again.crelt"},
         "Sender password: ",
         "alice.key",
         "again.crelt"},
        {{"fingerprint", "alice.key"}, "Password for alice.key: ", "alice.key", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        PtySession s(dir.path(), c.args);
        std::size_t pos = 0;
        ASSERT_TRUE(s.wait_for(c.prompt, pos)) << s.transcript();
        EXPECT_FALSE(s.echo_on());
        s.type("wrong\n");
        ASSERT_EQ(s.finish(), 1) << s.transcript();
        const std::string& t = s.transcript();
        EXPECT_EQ(count(t, c.prompt), 1u) << t;
        EXPECT_NE(t.find("InvalidToken\r\n  The password does not open '" + c.key_file + "'."),
                  std::string::npos)
            << t;
        EXPECT_NE(t.find("check Caps Lock"), std::string::npos) << t;
        EXPECT_EQ(t.find("Incorrect password"), std::string::npos) << t;
        EXPECT_EQ(t.find("wrong"), std::string::npos) << t;
        if (!c.output.empty()) {
            EXPECT_FALSE(std::filesystem::exists(dir.path() / c.output));
        }
    }
}

// fingerprint asks for each sealed key file's password in turn, naming the file, once each; a
// file that was not opened is reported and the others are still shown.
TEST_F(Exchange, FingerprintAsksForEachSealedFileOnce) {
    PtySession s(dir.path(), {"fingerprint", "alice.key", "bob_public.key", "bob.key"});
    std::size_t pos = 0;
    ASSERT_TRUE(s.wait_for("Password for alice.key: ", pos)) << s.transcript();
    EXPECT_FALSE(s.echo_on());
    s.type("wrong\n");
    ASSERT_TRUE(s.wait_for("Error: 'alice.key': InvalidToken", pos)) << s.transcript();
    ASSERT_TRUE(s.wait_for("The password does not open 'alice.key'.", pos)) << s.transcript();
    ASSERT_TRUE(s.wait_for("Password for bob.key: ", pos)) << s.transcript();
    s.type("bob-pw\n");
    EXPECT_EQ(s.finish(), 1) << s.transcript();
    const std::string& t = s.transcript();
    const std::string bob =
        key_fingerprint(load_keypair_from_file(dir.path() / "bob_public.key", std::nullopt));
    EXPECT_NE(t.find("bob_public.key: " + bob + "\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("bob.key: " + bob + "\r\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("\nalice.key: "), std::string::npos) << t;
    EXPECT_EQ(count(t, "Password for alice.key: "), 1u) << t;
    EXPECT_EQ(t.find("wrong"), std::string::npos) << t;
}

// A file in the private key's place that cannot be a sealed key file: the password is asked for
// as for any file, once; the load fails as the core fails it (InvalidToken for a password that
// opens nothing), and the hint says what the file is.
TEST_F(Exchange, FileThatIsNoSealedKeyFailsAfterThePrompt) {
    for (const char* wrong : {"s.crelt", "bob_public.key", "plain.txt"}) {
        SCOPED_TRACE(wrong);
        PtySession s(dir.path(), {"decrypt", "s.crelt", wrong, "alice_public.key", "--output", "out.txt"});
        std::size_t pos = 0;
        ASSERT_TRUE(s.wait_for("Password: ", pos)) << s.transcript();
        s.type("bob-pw\n");
        EXPECT_EQ(s.finish(), 1) << s.transcript();
        const std::string& t = s.transcript();
        EXPECT_EQ(count(t, "Password: "), 1u) << t;
        EXPECT_NE(t.find("Error: InvalidToken\r\n  '" + std::string(wrong) + "' is "), std::string::npos)
            << t;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.txt"));
    }
}

// The arguments of the running process `pid` as every user of the machine can read them.
std::vector<std::string> command_line_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
        args.push_back(raw.substr(start, end - start));
    return args;
}

// A password given as an option, at a terminal: one warning line on standard error (never on
// standard output) before the work, and the value gone from the argument memory that other
// users can read, while the run still waits for its data from the terminal.
TEST_F(Exchange, PasswordOptionWarnsAndIsWipedFromTheCommandLine) {
    const std::vector<std::vector<std::string>> forms = {
        {"--sender-password", "alice-pw"},
        {"--sender-password=alice-pw"},
    };
    for (const std::vector<std::string>& form : forms) {
        SCOPED_TRACE(form.front());
        std::vector<std::string> args = {"encrypt",   "-",        "bob_public.key",
                                         "alice.key", "--output", "typed.crelt"};
        args.insert(args.end(), form.begin(), form.end());
        PtyOptions options;
        options.stdout_file = (dir.path() / "results.txt").string();
        PtySession s(dir.path(), args, options);
        std::size_t pos = 0;
        ASSERT_TRUE(s.wait_for("Warning: ", pos)) << s.transcript();
        ASSERT_TRUE(s.wait_for("--sender-password-file.\r\n", pos)) << s.transcript();
        // Printed after the arguments were taken: what /proc shows now is what it shows to the end.
        const std::vector<std::string> shown = command_line_of(s.pid());
        ASSERT_GE(shown.size(), args.size() + 1);
        EXPECT_EQ(shown[1], "encrypt");
        EXPECT_EQ(shown[6], "typed.crelt");
        for (const std::string& arg : shown) EXPECT_EQ(arg.find("alice-pw"), std::string::npos) << arg;
        // The end of input typed twice: a read after the first may ask again.
        s.type("typed data\n\x04\x04");
        ASSERT_EQ(s.finish(), 0) << s.transcript();
        EXPECT_EQ(count(s.transcript(), "Warning: "), 1u) << s.transcript();
        EXPECT_NE(s.transcript().find("Warning: other users of this computer can read a password given with "
                                      "--sender-password while orrelin runs; type it at the prompt, or use "
                                      "--sender-password-file."),
                  std::string::npos)
            << s.transcript();
        const std::string results = read("results.txt");
        EXPECT_NE(results.find("\u2713 Encrypted - \u2192 typed.crelt"), std::string::npos) << results;
        EXPECT_EQ(results.find("Warning"), std::string::npos) << results;
        const RunResult r = run_orrelin(dir.path(), {"decrypt", "typed.crelt", "bob.key", "alice_public.key",
                                                     "--password", "bob-pw", "--output", "typed.txt"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read("typed.txt"), "typed data\n");
    }
}

// Standard error decides: with standard output at the terminal and standard error elsewhere, no
// warning.
TEST_F(Exchange, NoPasswordWarningWhenStandardErrorIsNoTerminal) {
    PtyOptions options;
    options.stderr_to_null = true;
    PtySession s(
        dir.path(),
        {"decrypt", "s.crelt", "bob.key", "alice_public.key", "--password", "bob-pw", "--output", "out.txt"},
        options);
    ASSERT_EQ(s.finish(), 0) << s.transcript();
    EXPECT_NE(s.transcript().find("\u2713 Decrypted s.crelt"), std::string::npos) << s.transcript();
    EXPECT_EQ(s.transcript().find("Warning"), std::string::npos) << s.transcript();
}

// What is typed at a hidden prompt, with the terminal's editing keys, and the password it gives:
// longer than the terminal's own line limit (4095 bytes), erase, kill and UTF-8 characters.
TEST(HiddenPrompt, EntriesBeyondTheLineLimitAndEditingKeys) {
    const std::string long_password(5000, 'p');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {long_password, long_password}, {"pwx\x7f", "pw"}, {"wrong\x15pw", "pw"}, {"p\xc3\xa9\x7fw", "pw"},
        {"p\xc3\xa9w", "p\xc3\xa9w"},
    };
    for (const auto& [typed, password] : cases) {
        SCOPED_TRACE(typed.size() > 20 ? std::to_string(typed.size()) + " bytes" : typed);
        TempDir dir;
        PtySession s(dir.path(), {"keygen", "--output", "k.key"});
        std::size_t pos = 0;
        type_keygen_password(s, pos, typed);
        ASSERT_EQ(s.finish(), 0) << s.transcript();
        expect_sealed_with(dir.path() / "k.key", password);
    }
}

// Ctrl-Z at a hidden prompt: the entry so far is dropped, echo is off again once the run goes on
// and the prompt is asked anew. (Started from this test, the run is not in a shell's job, so the
// kernel does not actually stop it; it goes straight on as after `fg`.)
TEST(HiddenPrompt, StopAndContinueAsksAnewWithEchoOff) {
    TempDir dir;
    PtySession s(dir.path(), {"keygen", "--output", "k.key"});
    std::size_t pos = 0;
    ASSERT_TRUE(s.wait_for("Password: ", pos)) << s.transcript();
    s.type("typed before the stop");
    s.type("\x1a");
    type_keygen_password(s, pos, "pw");
    ASSERT_EQ(s.finish(), 0) << s.transcript();
    EXPECT_EQ(s.transcript().find("typed"), std::string::npos) << s.transcript();
    expect_sealed_with(dir.path() / "k.key", "pw");
}

// On a terminal the lines are styled unless NO_COLOR is set.
TEST(Terminal, StylesOnlyWithoutNoColor) {
    TempDir dir;
    std::ofstream(dir.path() / "f.crelt") << R"({"format_version": 1})";
    for (const bool no_color : {false, true}) {
        SCOPED_TRACE(no_color ? "NO_COLOR=1" : "no colour variables");
        PtyOptions options;
        options.no_color = no_color;
        PtySession s(dir.path(), {"info", "f.crelt"}, options);
        ASSERT_EQ(s.finish(), 0) << s.transcript();
        const std::string& t = s.transcript();
        EXPECT_NE(t.find("Orrelin Encrypted File Info"), std::string::npos) << t;
        const bool styled = t.find("Format version: \x1b[33m1\x1b[0m") != std::string::npos;
        EXPECT_EQ(styled, !no_color) << t;
        if (no_color) {
            EXPECT_EQ(t.find('\x1b'), std::string::npos) << t;
        }
    }
}

}  // namespace
}  // namespace orrelin::cli_test
