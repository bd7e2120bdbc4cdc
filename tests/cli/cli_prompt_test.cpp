// The hidden password prompts, driven through a pseudo-terminal as a user at a terminal meets them.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/keys.hpp"
#include "core/types.hpp"
#include "process.hpp"
#include "pty_session.hpp"

namespace orrelin::cli_test {
namespace {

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
    const HybridKeypair k = load_keypair_from_file(dir.path() / "k.key", std::string_view(" same secret "));
    EXPECT_EQ(k.private_key.size(), 32u);
}

// With standard error redirected the hidden prompt still shows on the terminal.
TEST(HiddenPrompt, PromptsOnTheTerminalWhenStandardErrorIsRedirected) {
    TempDir dir;
    PtyOptions options;
    options.stderr_to_null = true;
    PtySession s(dir.path(), {"keygen", "--output", "k.key"}, options);
    std::size_t pos = 0;
    ASSERT_TRUE(s.wait_for("Password: ", pos)) << s.transcript();
    EXPECT_FALSE(s.echo_on());
    s.type("pw\n");
    ASSERT_TRUE(s.wait_for("Repeat for confirmation: ", pos)) << s.transcript();
    s.type("pw\n");
    ASSERT_EQ(s.finish(), 0) << s.transcript();
    EXPECT_EQ(s.transcript().find("pw"), std::string::npos) << s.transcript();
    const HybridKeypair k = load_keypair_from_file(dir.path() / "k.key", std::string_view("pw"));
    EXPECT_EQ(k.private_key.size(), 32u);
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
