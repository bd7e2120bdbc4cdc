// Runs every script in cases/*.txt against the built orrelin binary.
//
// A case file holds script lines, then sections "-- NAME --" with text. The sections "stdout"
// and "stderr" are what the last run must print exactly (an absent section means nothing at
// all), "stdin" is fed to every run; any other section is written as a file into the case's
// fresh folder before the script starts. In expected text "\e" stands for the escape character
// and "{{any}}" for any text within one line. In place of "stdout", the sections "stdout begins"
// and "stdout then" split what the last run prints in two: the command's own result or error
// lines, which its output must begin with, and the lines added after them (hints, fingerprints),
// each checked; likewise for "stderr".
//
// Script lines ('#' starts a comment; words may be quoted with '' or ""):
//   keys NAME...            copy the fixture keypairs NAME.key (password "NAME-pw") and
//                           NAME_public.key into the folder (made once, shared by all cases)
//   fixture NAME...         copy the core's test fixtures NAME (tests/core/fixtures) into the folder
//   env NAME=VALUE          set for the following runs (FORCE_COLOR and NO_COLOR start unset)
//   run ARG...              run orrelin; every run but the last must succeed
//   status N                the exit status of the last run (default 0)
//   mkdir DIR | cp A B | mv A B | rm PATH | symlink TARGET LINK
//   stdin FILE              the following runs read FILE (as it is when each starts) on
//                           standard input instead of the "stdin" section
//   stdout FILE             the following runs write standard output into FILE, opened once
//                           and truncated, as `{ ...; } > FILE` in a shell shares it
//   echo TEXT               writes TEXT and a line break into that FILE, as the shell's echo
//   exists PATH... | absent PATH... | same A B | contains PATH TEXT
//   replace PATH OLD NEW    replaces the first OLD in the file PATH with NEW
//   matches PATH EXPECTED   PATH holds the text of the file EXPECTED, read as an expected section
//   keyfile sealed PATH PASSWORD | keyfile plain PATH | keyfile refuses PATH PASSWORD
//   keyfile unseal PATH PASSWORD PLAIN   writes the keypair of the sealed key file PATH into the
//                           plain key file PLAIN (one that holds private keys without a password)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/types.hpp"
#include "core/keys.hpp"
#include "process.hpp"
#include "support/files.hpp"

namespace orrelin::cli_test {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

// Splits a script line into words; '...' and "..." quote (an empty pair gives an empty word).
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (char c : line) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

struct CaseFile {
    std::vector<std::string> script;
    std::map<std::string, std::string> sections;
};

CaseFile parse_case(const std::string& text) {
    CaseFile file;
    std::istringstream in(text);
    std::string line;
    std::string* section = nullptr;
    while (std::getline(in, line)) {
        // "-- NAME --"
        if (line.size() > 6 && line.starts_with("-- ") && line.ends_with(" --")) {
            section = &file.sections[line.substr(3, line.size() - 6)];
        } else if (section != nullptr) {
            *section += line + "\n";
        } else {
            file.script.push_back(line);
        }
    }
    return file;
}

constexpr std::string_view kAny = "{{any}}";

// Whether `line` is `pattern` with each "{{any}}" standing for any text: the pieces between
// them appear in order, the first at the start and the last at the end.
bool line_matches(const std::string& pattern, const std::string& line) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at; (at = pattern.find(kAny, start)) != std::string::npos; start = at + kAny.size())
        pieces.push_back(pattern.substr(start, at - start));
    pieces.push_back(pattern.substr(start));
    if (pieces.size() == 1) return line == pattern;
    if (!line.starts_with(pieces.front())) return false;
    std::size_t pos = pieces.front().size();
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        pos = line.find(pieces[i], pos);
        if (pos == std::string::npos) return false;
        pos += pieces[i].size();
    }
    return line.size() >= pos + pieces.back().size() && line.ends_with(pieces.back());
}

// Expected text as the program prints it: "\e" is ESC. `data`: the stream carries a file's bytes
// ("--output -"), not printed lines.
std::string expand_expected(const std::string& expected_raw, bool data) {
    // ORRELIN_CLI_LINE_END=crlf: the program runs on Windows (scripts/windows), where every line it
    // prints ends with a carriage return and a line feed; data passes as it is.
    const char* line_end = std::getenv("ORRELIN_CLI_LINE_END");
    const bool crlf = !data && line_end != nullptr && std::string_view(line_end) == "crlf";
    std::string expected;
    for (std::size_t i = 0; i < expected_raw.size(); ++i) {
        if (expected_raw.compare(i, 2, "\\e") == 0) {
            expected += '\x1b';
            ++i;
        } else if (expected_raw[i] == '\n' && crlf) {
            expected += "\r\n";
        } else {
            expected += expected_raw[i];
        }
    }
    return expected;
}

// Whether `actual` is the expected text, or with `prefix_only` begins with its lines; "{{any}}"
// never takes a line break, so each line is matched alone.
::testing::AssertionResult output_matches(const char* label, const std::string& expected_raw,
                                          const std::string& actual, bool data = false,
                                          bool prefix_only = false) {
    const std::string expected = expand_expected(expected_raw, data);
    std::vector<std::string> want = lines_of(expected);
    const std::vector<std::string> got = lines_of(actual);
    // The text after the last line break, "" for text that ends with one, is no line of a prefix.
    if (prefix_only && !want.empty() && want.back().empty()) want.pop_back();
    bool ok = prefix_only ? want.size() <= got.size() : want.size() == got.size();
    for (std::size_t i = 0; ok && i < want.size(); ++i) ok = line_matches(want[i], got[i]);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << label << (prefix_only ? " does not begin so" : " differs") << ".\n--- expected ---\n"
           << expected << "--- actual ---\n"
           << actual << "--- end ---";
}

// The keypairs alice, bob and carol, made once by the built binary and reused by every case
// (each keygen costs two key derivations). Remade when the binary is newer than they are.
fs::path fixture_keys() {
    // Each program under test makes its own.
    const fs::path state = ORRELIN_CLI_STATE_DIR;
    const fs::path dir = state / ("fixture-keys-" + fs::path(orrelin_binary()).filename().string());
    const fs::path stamp = dir / "complete";
    const int lock = ::open((dir.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the fixture keys");
    std::error_code ec;
    const bool fresh =
        fs::exists(stamp) && fs::last_write_time(stamp) >= fs::last_write_time(orrelin_binary());
    if (!fresh) {
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        for (const char* name : {"alice", "bob", "carol"}) {
            RunResult r = run_orrelin(dir, {"keygen", "--password", std::string(name) + "-pw", "--output",
                                            std::string(name) + ".key"});
            if (r.status != 0) throw std::runtime_error("fixture keygen failed: " + r.err);
        }
        write_file(stamp, "");
    }
    ::close(lock);
    return dir;
}

struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The sections that hold what the last run prints, rather than a file to write.
bool is_output_section(const std::string& name) {
    for (const char* stream : {"stdout", "stderr"}) {
        for (const char* part : {"", " begins", " then"}) {
            if (name == std::string(stream) + part) return true;
        }
    }
    return false;
}

class CliCase : public ::testing::TestWithParam<std::string> {};

TEST_P(CliCase, Script) {
    const fs::path case_path = fs::path(ORRELIN_CLI_CASES_DIR) / GetParam();
    const CaseFile file = parse_case(read_file(case_path));
    TempDir temp;
    const fs::path& dir = temp.path();
    for (const auto& [name, text] : file.sections) {
        if (!is_output_section(name) && name != "stdin") write_file(dir / name, text);
    }
    const std::string stdin_data = file.sections.contains("stdin") ? file.sections.at("stdin") : "";
    std::optional<fs::path> stdin_file;

    std::vector<std::string> env;
    FileDescriptor redirected;
    std::optional<RunResult> last;
    std::string last_command;
    bool data_on_stdout = false;  // the last run writes its output file to standard output
    int expected_status = 0;
    for (const std::string& line : file.script) {
        std::vector<std::string> w = split_words(line);
        if (w.empty() || w[0].starts_with("#")) continue;
        const std::string& cmd = w[0];
        SCOPED_TRACE(GetParam() + ": " + line);
        auto arity = [&](std::size_t n) {
            if (w.size() != n + 1) throw std::runtime_error("wrong number of words: " + line);
        };
        if (cmd == "run") {
            if (last && last->status != 0) {
                FAIL() << "a run before the last one failed: " << last_command << "\n" << last->err;
            }
            if (stdin_file) {
                ASSERT_TRUE(fs::is_regular_file(*stdin_file)) << "no stdin file " << *stdin_file;
            }
            last = run_orrelin(dir, {w.begin() + 1, w.end()}, env,
                               stdin_file ? read_file(*stdin_file) : stdin_data, 60, redirected.fd);
            last_command = line;
            data_on_stdout = false;
            for (std::size_t i = 1; i + 1 < w.size(); ++i) {
                if ((w[i] == "--output" || w[i] == "-o") && w[i + 1] == "-") data_on_stdout = true;
            }
            ASSERT_FALSE(last->timed_out) << "timed out: " << line;
        } else if (cmd == "keys") {
            const fs::path keys = fixture_keys();
            for (std::size_t i = 1; i < w.size(); ++i) {
                fs::copy_file(keys / (w[i] + ".key"), dir / (w[i] + ".key"));
                fs::copy_file(keys / (w[i] + "_public.key"), dir / (w[i] + "_public.key"));
            }
        } else if (cmd == "fixture") {
            for (std::size_t i = 1; i < w.size(); ++i)
                fs::copy_file(fs::path(ORRELIN_CORE_FIXTURES_DIR) / w[i], dir / w[i]);
        } else if (cmd == "env") {
            arity(1);
            env.push_back(w[1]);
        } else if (cmd == "status") {
            arity(1);
            expected_status = std::stoi(w[1]);
        } else if (cmd == "mkdir") {
            arity(1);
            fs::create_directories(dir / w[1]);
        } else if (cmd == "cp") {
            arity(2);
            fs::copy_file(dir / w[1], dir / w[2], fs::copy_options::overwrite_existing);
        } else if (cmd == "mv") {
            arity(2);
            fs::rename(dir / w[1], dir / w[2]);
        } else if (cmd == "symlink") {
            arity(2);
            fs::create_symlink(w[1], dir / w[2]);
        } else if (cmd == "stdin") {
            arity(1);
            stdin_file = dir / w[1];
        } else if (cmd == "stdout") {
            arity(1);
            if (redirected.fd >= 0) ::close(redirected.fd);
            redirected.fd = ::open((dir / w[1]).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(redirected.fd, 0) << w[1];
        } else if (cmd == "echo") {
            arity(1);
            ASSERT_GE(redirected.fd, 0) << "echo before stdout";
            const std::string text = w[1] + "\n";
            ASSERT_EQ(::write(redirected.fd, text.data(), text.size()), ssize_t(text.size()));
        } else if (cmd == "rm") {
            arity(1);
            fs::remove(dir / w[1]);
        } else if (cmd == "exists" || cmd == "absent") {
            for (std::size_t i = 1; i < w.size(); ++i) {
                EXPECT_EQ(fs::exists(dir / w[i]), cmd == "exists") << w[i];
            }
        } else if (cmd == "same") {
            arity(2);
            ASSERT_TRUE(fs::exists(dir / w[1])) << w[1];
            EXPECT_EQ(read_file(dir / w[1]), read_file(dir / w[2])) << w[1] << " vs " << w[2];
        } else if (cmd == "replace") {
            arity(3);
            std::string text = read_file(dir / w[1]);
            const std::size_t at = text.find(w[2]);
            ASSERT_NE(at, std::string::npos) << w[1] << " lacks " << w[2];
            write_file(dir / w[1], text.replace(at, w[2].size(), w[3]));
        } else if (cmd == "matches") {
            arity(2);
            ASSERT_TRUE(fs::exists(dir / w[1])) << w[1];
            // A file the program's lines share with other writers' (the shell's echo) may mix line
            // ends on Windows: the lines are compared, not their ends.
            std::string actual = read_file(dir / w[1]);
            for (std::size_t at; (at = actual.find("\r\n")) != std::string::npos;) actual.erase(at, 1);
            EXPECT_TRUE(output_matches(w[1].c_str(), read_file(dir / w[2]), actual, true));
        } else if (cmd == "contains") {
            arity(2);
            EXPECT_NE(read_file(dir / w[1]).find(w[2]), std::string::npos) << w[1] << " lacks " << w[2];
        } else if (cmd == "keyfile") {
            if (w.size() < 3) throw std::runtime_error("keyfile needs a form and a path: " + line);
            const fs::path path = dir / w[2];
            if (w[1] == "sealed") {
                arity(3);
                const HybridKeypair k = load_keypair_from_file(path, std::string_view(w[3]));
                EXPECT_EQ(k.private_key.size(), 32u);
                EXPECT_EQ(k.signing_private_key.size(), 32u);
                EXPECT_FALSE(k.ml_dsa_65_private_key.empty());
            } else if (w[1] == "plain") {
                arity(2);
                const HybridKeypair k = load_keypair_from_file(path, std::nullopt);
                EXPECT_TRUE(k.private_key.empty() && k.pqc_private_key.empty() &&
                            k.signing_private_key.empty() && k.ml_dsa_65_private_key.empty());
                EXPECT_EQ(k.public_key.size(), 32u);
                EXPECT_TRUE(read_file(path).starts_with(R"({"private_key": "", "public_key": ")"));
            } else if (w[1] == "refuses") {
                arity(3);
                try {
                    load_keypair_from_file(path, std::string_view(w[3]));
                    ADD_FAILURE() << w[2] << " opened with the password " << w[3];
                } catch (const Error& e) {
                    EXPECT_EQ(e.kind(), ErrorKind::InvalidToken);
                }
            } else if (w[1] == "unseal") {
                // keyfile unseal SEALED PASSWORD PLAIN: the same full keypair, in a plain key file.
                arity(4);
                save_keypair_to_file(load_keypair_from_file(path, std::string_view(w[3])), dir / w[4],
                                     std::nullopt);
            } else {
                throw std::runtime_error("unknown keyfile form: " + line);
            }
        } else {
            FAIL() << "unknown script command: " << line;
        }
    }
    ASSERT_TRUE(last.has_value()) << "the case runs nothing";
    SCOPED_TRACE(GetParam() + ": " + last_command);
    EXPECT_FALSE(last->signalled) << "ended by a signal";
    EXPECT_EQ(last->status, expected_status) << "stderr:\n" << last->err;
    const auto section = [&](const char* name) {
        return file.sections.contains(name) ? file.sections.at(name) : std::string();
    };
    // "NAME begins" holds the lines a command's output must start with, and "NAME then" the lines
    // that follow them (none when either is absent): the output is the two, in that order.
    const auto check = [&](const std::string& name, const std::string& actual, bool data) {
        const std::string begins = name + " begins";
        const std::string then = name + " then";
        if (!file.sections.contains(begins) && !file.sections.contains(then)) {
            EXPECT_TRUE(output_matches(name.c_str(), section(name.c_str()), actual, data));
            return;
        }
        ASSERT_FALSE(file.sections.contains(name))
            << "'" << name << "' beside '" << begins << "' or '" << then << "'";
        EXPECT_TRUE(output_matches(begins.c_str(), section(begins.c_str()), actual, data, true));
        EXPECT_TRUE(
            output_matches(name.c_str(), section(begins.c_str()) + section(then.c_str()), actual, data));
    };
    check("stdout", last->out, data_on_stdout);
    check("stderr", last->err, false);
}

std::vector<std::string> case_files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(ORRELIN_CLI_CASES_DIR)) {
        if (entry.path().extension() == ".txt") names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = fs::path(info.param).stem().string();
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CliCase, ::testing::ValuesIn(case_files()), test_name);

}  // namespace
}  // namespace orrelin::cli_test
