// The progress line of long encryptions and decryptions, and interrupting them: first the line's
// text and timing on their own, then the real program on a pseudo-terminal with a large file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/progress.hpp"
#include "process.hpp"
#include "pty_session.hpp"
#include "support/files.hpp"

namespace orrelin::cli_test {
namespace {

namespace fs = std::filesystem;
using cli::StatusLine;
using std::chrono::milliseconds;

constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;

TEST(ProgressText, BinaryUnits) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {MiB - 1, "1.0 MiB"},  // never "1024.0 KiB"
        {300 * MiB, "300.0 MiB"},
        {4 * GiB + 400 * MiB, "4.4 GiB"},
        {5 * GiB * 1024, "5.0 TiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(cli::binary_size(bytes), text) << bytes;
}

TEST(ProgressText, PercentSizesRateAndTimeLeft) {
    struct Case {
        std::uint64_t done, total;
        double seconds;
        std::string text;
    };
    const std::vector<Case> cases = {
        {GiB, 4 * GiB, 4, "Encrypting  25%  1.0 GiB of 4.0 GiB  256.0 MiB/s  0:12 left"},
        {0, 4 * GiB, 0.6, "Encrypting   0%  0 B of 4.0 GiB  --/s  --:-- left"},
        {4 * GiB, 4 * GiB, 8, "Encrypting 100%  4.0 GiB of 4.0 GiB  512.0 MiB/s  0:00 left"},
        {MiB, 4000 * MiB, 1, "Encrypting   0%  1.0 MiB of 3.9 GiB  1.0 MiB/s  1:06:39 left"},
        {0, 0, 1, "Encrypting 100%  0 B of 0 B  --/s  --:-- left"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cli::progress_text("Encrypting", c.done, c.total, c.seconds), c.text);
}

// A StatusLine on a clock of its own, recording what it writes.
struct RecordedLine {
    StatusLine::Clock::time_point start{};
    std::vector<std::string> writes;
    StatusLine line;
    explicit RecordedLine(std::size_t width = 0)
        : line(
              "Decrypting", [this](std::string_view s) { writes.emplace_back(s); }, width, start) {}
    void update(std::uint64_t done, std::uint64_t total, milliseconds at) {
        line.update(done, total, start + at);
    }
};

TEST(StatusLine, NothingBeforeHalfASecondAndNothingToErase) {
    RecordedLine r;
    for (int ms = 0; ms < 500; ms += 10) r.update(ms, 1000, milliseconds(ms));
    r.line.erase();
    r.line.stop();
    EXPECT_TRUE(r.writes.empty());
}

TEST(StatusLine, AtMostTenDrawsASecondEachInPlace) {
    RecordedLine r;
    for (int ms = 0; ms <= 2000; ++ms) r.update(ms, 2000, milliseconds(ms));
    // Draws at 0.5 s, then every 100 ms up to 2.0 s.
    ASSERT_EQ(r.writes.size(), 16u);
    EXPECT_EQ(r.writes.front(), "\rDecrypting  25%  500 B of 2.0 KiB  1000 B/s  0:02 left\x1b[K");
    EXPECT_EQ(r.writes.back(), "\rDecrypting 100%  2.0 KiB of 2.0 KiB  1000 B/s  0:00 left\x1b[K");
}

TEST(StatusLine, EraseOnlyWhatIsShownAndDrawAgainLater) {
    RecordedLine r;
    r.update(1, 10, milliseconds(600));
    r.line.erase();
    r.line.erase();
    ASSERT_EQ(r.writes.size(), 2u);
    EXPECT_EQ(r.writes[1], "\r\x1b[K");
    EXPECT_FALSE(r.line.shown());
    r.update(2, 10, milliseconds(700));
    EXPECT_TRUE(r.line.shown());
    EXPECT_EQ(r.writes.size(), 3u);
}

TEST(StatusLine, WithoutLineErasesBeforeTheOutput) {
    RecordedLine r;
    r.update(1, 10, milliseconds(600));
    r.line.without_line([&] { r.writes.push_back("output"); });
    EXPECT_EQ(r.writes, (std::vector<std::string>{r.writes[0], "\r\x1b[K", "output"}));
}

TEST(StatusLine, StopErasesForGood) {
    RecordedLine r;
    r.update(1, 10, milliseconds(600));
    r.line.stop();
    r.update(9, 10, milliseconds(5000));
    ASSERT_EQ(r.writes.size(), 2u);
    EXPECT_EQ(r.writes[1], "\r\x1b[K");
}

TEST(StatusLine, CutToTheTerminalWidthAndNeverPastTheTotal) {
    RecordedLine r(20);
    r.update(5 * GiB, GiB, milliseconds(1000));
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0], "\rDecrypting 100%  1.\x1b[K");  // 19 columns, the last one stays free
}

// ---- The program on a terminal ------------------------------------------------------------------

// The large file starts at 128 MiB and doubles, up to 2 GiB, until encrypting it and decrypting
// it each take at least two seconds here, so that the line has time to show however fast the
// machine and the core are.
constexpr std::size_t kFirstSize = 128 * MiB, kLargestSize = 2048 * MiB;
constexpr std::chrono::seconds kLongEnough{2};
// How long one run may take at most, sanitizers included.
constexpr std::chrono::seconds kSlowRun{240};

class LongRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        for (const char* name : {"alice", "bob"}) {
            const RunResult r = run_orrelin(dir(), {"keygen", "--password", std::string(name) + "-pw",
                                                    "--output", std::string(name) + ".key"});
            ASSERT_EQ(r.status, 0) << r.err;
            // The passwords come from files: a password option would add its warning at a
            // terminal, and the terminal is to show the lines of the work alone.
            std::ofstream(dir() / (std::string(name) + ".pw")) << name << "-pw\n";
        }
        std::mt19937_64 random(14);
        std::vector<std::uint64_t> block(MiB / 8);
        std::ofstream out(dir() / "large.bin", std::ios::binary);
        for (std::size_t size = 0, target = kFirstSize;; target *= 2) {
            for (; size < target; size += MiB) {
                for (auto& word : block) word = random();
                out.write(reinterpret_cast<const char*>(block.data()), MiB);
            }
            out.flush();
            ASSERT_TRUE(out);
            const auto timed = [](const std::vector<std::string>& args) {
                const auto start = std::chrono::steady_clock::now();
                const RunResult r = run_orrelin(dir(), args, {}, {}, kSlowRun.count());
                EXPECT_EQ(r.status, 0) << r.err;
                return std::chrono::steady_clock::now() - start;
            };
            const auto encrypting = timed(encrypt_args("large.crelt"));
            const auto decrypting = timed(decrypt_args("large.out"));
            if (std::min(encrypting, decrypting) >= kLongEnough || size >= kLargestSize) break;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static const fs::path& dir() { return dir_->path(); }

    static std::vector<std::string> encrypt_args(const std::string& output) {
        return {"encrypt",  "large.bin", "bob_public.key", "alice.key", "--sender-password-file", "alice.pw",
                "--output", output};
    }
    static std::vector<std::string> decrypt_args(const std::string& output) {
        return {"decrypt",         "large.crelt", "bob.key",  "alice_public.key",
                "--password-file", "bob.pw",      "--output", output};
    }

    static std::set<std::string> folder_names() {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir())) names.insert(e.path().filename().string());
        return names;
    }

private:
    static TempDir* dir_;
};
TempDir* LongRun::dir_ = nullptr;

using test_support::read_file;

// Whether two files hold the same bytes, read a piece at a time (the large file may be GiBs).
bool same_contents(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> p(MiB), q(MiB);
    while (x && y) {
        x.read(p.data(), MiB);
        y.read(q.data(), MiB);
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin()))
            return false;
    }
    return x.eof() && y.eof();
}

// One progress draw as it reaches the terminal.
const std::string kSize = R"(\d+(\.\d)? (B|[KMGTPE]iB))";
const std::regex kDraw(R"(\r(Encrypting|Decrypting) +\d{1,3}%  )" + kSize + " of " + kSize + "  (--|" +
                       kSize + R"()/s  (--:--|\d+:\d\d(:\d\d)?) left\x1b\[K)");

// The same command in a pipe and on a terminal: in the pipe standard error stays empty; on the
// terminal the line is drawn, at most ten times a second, and erased, so the screen ends up
// holding exactly the lines that the pipe received. Decryption prints its verification line
// while the line is drawn.
TEST_F(LongRun, LineOnATerminalOnlyAndErasedAtTheEnd) {
    for (const bool decrypting : {false, true}) {
        SCOPED_TRACE(decrypting ? "decrypt" : "encrypt");
        const auto args = [&](const std::string& out) {
            return decrypting ? decrypt_args(out) : encrypt_args(out);
        };
        const RunResult piped = run_orrelin(dir(), args("piped.out"), {"NO_COLOR=1"}, {}, kSlowRun.count());
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.err, "");

        const auto started = std::chrono::steady_clock::now();
        PtySession s(dir(), args("piped.out"));
        ASSERT_EQ(s.finish(kSlowRun), 0) << s.transcript();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        const std::string& t = s.transcript();
        const auto draws =
            std::distance(std::sregex_iterator(t.begin(), t.end(), kDraw), std::sregex_iterator());
        EXPECT_GE(draws, 1) << "no progress line in " << seconds << " s:\n" << t;
        EXPECT_LE(draws, 10 * seconds + 1);
        // Output lines end with "\r\n" on the terminal; the model of the screen turns them into rows.
        EXPECT_EQ(screen_rows(t), lines_of(piped.out)) << t;
    }
}

// Standard error on the terminal, standard output in a file: the file holds exactly what a pipe
// receives and the terminal is left blank.
TEST_F(LongRun, StandardOutputUnchangedWhileTheLineIsDrawn) {
    const RunResult piped = run_orrelin(dir(), decrypt_args("out.bin"), {"NO_COLOR=1"}, {}, kSlowRun.count());
    ASSERT_EQ(piped.status, 0) << piped.err;
    PtyOptions options;
    options.stdout_file = (dir() / "stdout.txt").string();
    PtySession s(dir(), decrypt_args("out.bin"), options);
    ASSERT_EQ(s.finish(kSlowRun), 0) << s.transcript();
    EXPECT_TRUE(std::regex_search(s.transcript(), kDraw)) << s.transcript();
    EXPECT_EQ(read_file(dir() / "stdout.txt"), piped.out);
    for (const std::string& row : screen_rows(s.transcript())) EXPECT_EQ(row, "") << s.transcript();
}

// --output - with standard error on the terminal: the line is drawn there and gives way to the
// verification and result lines, which the screen keeps exactly as a pipe receives them; the
// file that standard output goes to holds the plaintext alone.
TEST_F(LongRun, LineBesideTheLinesOfAFileOnStandardOutput) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    const RunResult piped = run_orrelin(dir(), decrypt_args("-"), {"NO_COLOR=1"}, {}, kSlowRun.count(), null);
    ::close(null);
    ASSERT_EQ(piped.status, 0) << piped.err;
    ASSERT_TRUE(piped.err.starts_with("Signature verified successfully.\n")) << piped.err;

    PtyOptions options;
    options.stdout_file = (dir() / "stdout.bin").string();
    PtySession s(dir(), decrypt_args("-"), options);
    ASSERT_EQ(s.finish(kSlowRun), 0) << s.transcript();
    EXPECT_TRUE(std::regex_search(s.transcript(), kDraw)) << s.transcript();
    EXPECT_EQ(screen_rows(s.transcript()), lines_of(piped.err)) << s.transcript();
    EXPECT_TRUE(same_contents(dir() / "stdout.bin", dir() / "large.bin"));
    fs::remove(dir() / "stdout.bin");
}

// Interrupted or terminated during the work: the progress line gives way to "Aborted!", the exit
// status is 130 or 143, and the folder holds no output and no temporary file.
TEST_F(LongRun, InterruptedWorkLeavesNothingBehind) {
    struct Case {
        const char* name;
        int sig;
        int status;
    };
    for (const Case& c : {Case{"SIGINT", SIGINT, 130}, Case{"SIGTERM", SIGTERM, 143}}) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before = folder_names();
        PtySession s(dir(), encrypt_args("interrupted.crelt"));
        std::size_t pos = 0;
        ASSERT_TRUE(s.wait_for("\rEncrypting", pos, kSlowRun)) << s.transcript();
        s.signal(c.sig);
        ASSERT_EQ(s.finish(), c.status) << s.transcript();
        std::vector<std::string> rows = screen_rows(s.transcript());
        while (!rows.empty() && rows.back().empty()) rows.pop_back();
        EXPECT_EQ(rows, std::vector<std::string>{"Aborted!"}) << s.transcript();
        EXPECT_EQ(folder_names(), before);
    }
}

}  // namespace
}  // namespace orrelin::cli_test
