// Fingerprints as the program shows them: the same digits as the core's for the same keys
// wherever they are printed, and a QR code that an independent decoder (zbarimg) reads back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/fingerprint.hpp"
#include "core/keys.hpp"
#include "process.hpp"

namespace orrelin::cli_test {
namespace {

namespace fs = std::filesystem;

// The known answer of the core's tests for this fixture, computed by Python's hashlib.
const fs::path kFixture = fs::path(ORRELIN_CORE_FIXTURES_DIR) / "fingerprint_public.key";
constexpr const char* kFixtureFingerprint = "01263 08091 39967 41233 60539 49372 42476 39262";

// The text after `prefix` on the line of `text` that starts with it.
std::optional<std::string> after(const std::string& text, const std::string& prefix) {
    for (const std::string& line : lines_of(text)) {
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return std::nullopt;
}

std::string core_fingerprint(const fs::path& file, std::optional<std::string_view> password = std::nullopt) {
    return key_fingerprint(load_keypair_from_file(file, password));
}

// keygen's line, the fingerprint command's for either key file, and the core's agree; a sealed
// key file shows its own keys, never those of the public key file beside it.
TEST(Fingerprint, SameDigitsEverywhereAndNeverTheFileBeside) {
    TempDir dir;
    RunResult alice = run_orrelin(dir.path(), {"keygen", "--password", "alice-pw", "--output", "alice.key"});
    ASSERT_EQ(alice.status, 0) << alice.err;
    ASSERT_EQ(run_orrelin(dir.path(), {"keygen", "--password", "carol-pw", "--output", "carol.key"}).status,
              0);
    const std::string own = core_fingerprint(dir.path() / "alice.key", "alice-pw");
    EXPECT_EQ(after(alice.out, "Fingerprint: "), own) << alice.out;
    EXPECT_EQ(core_fingerprint(dir.path() / "alice_public.key"), own);

    // Carol's public key file where Alice's should be.
    fs::copy_file(dir.path() / "carol_public.key", dir.path() / "alice_public.key",
                  fs::copy_options::overwrite_existing);
    const RunResult r =
        run_orrelin(dir.path(), {"fingerprint", "alice.key", "alice_public.key", "--password", "alice-pw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "alice.key: " + own +
                         "\nalice_public.key: " + core_fingerprint(dir.path() / "carol_public.key") + "\n");
    EXPECT_NE(own, core_fingerprint(dir.path() / "carol_public.key"));
}

#ifdef ORRELIN_QR
// Where `program` is found on PATH.
std::optional<fs::path> on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string d; std::getline(dirs, d, ':');) {
        if (!d.empty() && ::access((fs::path(d) / program).c_str(), X_OK) == 0) return fs::path(d) / program;
    }
    return std::nullopt;
}

// The modules of a code drawn in half blocks (with or without colours): true for dark.
std::vector<std::vector<bool>> modules_of(const std::vector<std::string>& rows) {
    std::vector<std::vector<bool>> grid;
    for (std::string row : rows) {
        for (const char* sgr : {"\x1b[30;107m", "\x1b[0m"}) {
            for (std::size_t at; (at = row.find(sgr)) != std::string::npos;)
                row.erase(at, std::string(sgr).size());
        }
        std::vector<bool> upper, lower;
        for (std::size_t i = 0; i < row.size();) {
            if (row[i] == ' ') {
                upper.push_back(false);
                lower.push_back(false);
                ++i;
                continue;
            }
            const std::string c = row.substr(i, 3);
            if (c != "\u2588" && c != "\u2580" && c != "\u2584")
                throw std::runtime_error("not a half block: " + row);
            upper.push_back(c != "\u2584");
            lower.push_back(c != "\u2580");
            i += 3;
        }
        grid.push_back(upper);
        grid.push_back(lower);
    }
    return grid;
}

// The modules as a binary PGM, `scale` pixels a module, inside a light margin of `margin` modules.
void write_pgm(const fs::path& file, const std::vector<std::vector<bool>>& grid, int scale, int margin) {
    const std::size_t w = grid.front().size() + 2 * margin;
    const std::size_t h = grid.size() + 2 * margin;
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << w * scale << " " << h * scale << "\n255\n";
    for (std::size_t y = 0; y < h * scale; ++y) {
        for (std::size_t x = 0; x < w * scale; ++x) {
            const std::size_t my = y / scale, mx = x / scale;
            const bool inside = my >= std::size_t(margin) && mx >= std::size_t(margin) &&
                                my - margin < grid.size() && mx - margin < grid.front().size();
            out.put(inside && grid[my - margin][mx - margin] ? char(0) : char(255));
        }
    }
}

#endif

// --qr draws a code that zbarimg reads as the fingerprint's QR text, plain and in colour.
TEST(Fingerprint, QrCodeDecodesToTheFingerprintText) {
#ifndef ORRELIN_QR
    GTEST_SKIP() << "this build has no QR codes (ORRELIN_QR is OFF)";
#else
    const std::optional<fs::path> zbarimg = on_path("zbarimg");
    if (!zbarimg) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed: the QR code is not decoded";
    TempDir dir;
    fs::copy_file(kFixture, dir.path() / "fp_public.key");
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "FORCE_COLOR=1" : "no colours");
        std::vector<std::string> env;
        if (colour) env.push_back("FORCE_COLOR=1");
        const RunResult r = run_orrelin(dir.path(), {"fingerprint", "--qr", "fp_public.key"}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> rows = lines_of(r.out);
        if (!rows.empty() && rows.back().empty()) rows.pop_back();  // after the last line break
        ASSERT_GT(rows.size(), 10u) << r.out;
        EXPECT_EQ(rows.front(), std::string("fp_public.key: ") + kFixtureFingerprint);
        rows.erase(rows.begin());
        const auto grid = modules_of(rows);
        for (const auto& line : grid) ASSERT_EQ(line.size(), grid.front().size()) << "rows of unequal width";
        // The drawn quiet zone: four light modules on the left and at the top.
        for (std::size_t y = 0; y < 4; ++y) {
            for (bool m : grid[y]) EXPECT_FALSE(m) << "dark module in the top margin";
        }
        for (const auto& line : grid) EXPECT_FALSE(line[0] || line[1] || line[2] || line[3]);

        const fs::path image = dir.path() / (colour ? "colour.pgm" : "plain.pgm");
        write_pgm(image, grid, 8, 4);
        const RunResult z = run_program(dir.path(), {zbarimg->string(), "--raw", "-q", image.string()});
        ASSERT_EQ(z.status, 0) << z.err;
        EXPECT_EQ(z.out, fingerprint_qr_text(kFixtureFingerprint) + "\n");
        EXPECT_EQ(z.out, "orrelin-fp:1:0126308091399674123360539493724247639262\n");
    }
#endif
}

}  // namespace
}  // namespace orrelin::cli_test
