// The hidden password prompts, driven through a pseudo-terminal as a user at a terminal meets them.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/fingerprint.hpp"
#include "core/keys.hpp"
#include "core/base/types.hpp"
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
    EXPECT_NE(t.find("Signature verified successfully.\r\n\u2713 Decrypted - \u2192 -\r\n"), std::string::npos)
        << t;
    EXPECT_NE(t.find("If you use Orrelin"), std::string::npos) << t;
    EXPECT_EQ(t.find("first line"), std::string::npos) << t;
    EXPECT_EQ(read("out.txt"), "first line\nsecond line\n");
}

// At a terminal a wrong password is asked for again, three tries in all.
TEST_F(Exchange, WrongPasswordAtTheTerminalIsAskedAgain) {
    struct Case {
        std::vector<std::string> entries;
        int status;
    };
    const std::vector<Case> cases = {
        {{"bob-pw"}, 0},
        {{"wrong", "bob-pw"}, 0},
        {{"wrong", "also wrong", "bob-pw"}, 0},
        {{"wrong", "also wrong", "still wrong"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.entries.size()) + " entries");
        std::filesystem::remove(dir.path() / "out.txt");
        PtySession s(dir.path(),
                     {"decrypt", "s.crelt", "bob.key", "alice_public.key", "--output", "out.txt"});
        std::size_t pos = 0;
        for (const std::string& entry : c.entries) {
            ASSERT_TRUE(s.wait_for("Password: ", pos)) << s.transcript();
            s.type(entry + "\n");
        }
        ASSERT_EQ(s.finish(), c.status) << s.transcript();
        const std::string& t = s.transcript();
        EXPECT_EQ(count(t, "Password: "), c.entries.size()) << t;
        EXPECT_EQ(count(t, "Incorrect password, try again."), c.entries.size() - 1) << t;
        EXPECT_EQ(std::filesystem::exists(dir.path() / "out.txt"), c.status == 0);
        if (c.status != 0) {
            EXPECT_NE(t.find("Error: InvalidToken"), std::string::npos) << t;
        }
    }
}

// fingerprint asks for each sealed key file's password in turn, naming the file, with three
// tries at the terminal; a file that was not opened is reported and the others are still shown.
TEST_F(Exchange, FingerprintAsksForEachSealedFileWithTries) {
    PtySession s(dir.path(), {"fingerprint", "alice.key", "bob_public.key", "bob.key"});
    std::size_t pos = 0;
    for (const char* entry : {"wrong", "also wrong", "still wrong"}) {
        ASSERT_TRUE(s.wait_for("Password for alice.key: ", pos)) << s.transcript();
        EXPECT_FALSE(s.echo_on());
        s.type(std::string(entry) + "\n");
    }
    ASSERT_TRUE(s.wait_for("Error: 'alice.key': InvalidToken", pos)) << s.transcript();
    ASSERT_TRUE(s.wait_for("The password does not open 'alice.key'.", pos)) << s.transcript();
    ASSERT_TRUE(s.wait_for("Password for bob.key: ", pos)) << s.transcript();
    s.type("wrong\n");
    ASSERT_TRUE(s.wait_for("Incorrect password, try again.", pos)) << s.transcript();
    ASSERT_TRUE(s.wait_for("Password for bob.key: ", pos)) << s.transcript();
    s.type("bob-pw\n");
    EXPECT_EQ(s.finish(), 1) << s.transcript();
    const std::string& t = s.transcript();
    const std::string bob =
        key_fingerprint(load_keypair_from_file(dir.path() / "bob_public.key", std::nullopt));
    EXPECT_NE(t.find("bob_public.key: " + bob + "\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("bob.key: " + bob + "\r\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("\nalice.key: "), std::string::npos) << t;
    EXPECT_EQ(count(t, "Incorrect password, try again."), 3u) << t;
    EXPECT_EQ(t.find("wrong"), std::string::npos) << t;
}

// A file in the private key's place that cannot be a sealed key file is told at once: no
// password is asked for, so there is no "Incorrect password" for a password that was right.
TEST_F(Exchange, NoPasswordIsAskedForAFileThatIsNoSealedKey) {
    for (const char* wrong : {"s.crelt", "bob_public.key", "plain.txt"}) {
        SCOPED_TRACE(wrong);
        PtySession s(dir.path(), {"decrypt", "s.crelt", wrong, "alice_public.key", "--output", "out.txt"});
        EXPECT_EQ(s.finish(), 1) << s.transcript();
        const std::string& t = s.transcript();
        EXPECT_EQ(t.find("Password"), std::string::npos) << t;
        EXPECT_NE(t.find("Error: InvalidToken\r\n  '" + std::string(wrong) + "' is "), std::string::npos)
            << t;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.txt"));
    }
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
