// Runs the built orrelin binary in a folder and captures what it prints.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orrelin::cli_test {

// The orrelin program under test: $ORRELIN_CLI when set (the same tests run against the program
// on either system layer), else the one this build made.
const std::string& orrelin_binary();

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal number
    bool signalled = false;
    bool timed_out = false;
};

// Runs orrelin in a session of its own without a controlling terminal, with `args` in `cwd`, `stdin_data` on
// its standard input (then end of input), and the environment of this process without FORCE_COLOR and
// NO_COLOR plus `env` ("NAME=VALUE"). With `stdout_fd`, standard output is that descriptor (shared, as a
// shell's redirection shares it) and `out` stays empty.
RunResult run_orrelin(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& stdin_data = {},
                      int timeout_seconds = 60, int stdout_fd = -1);

// As run_orrelin, with `argv` (a program, then its arguments) in place of orrelin and its arguments:
// a shell pipeline of several orrelin runs, for instance.
RunResult run_program(const std::filesystem::path& cwd, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}, const std::string& stdin_data = {},
                      int timeout_seconds = 60, int stdout_fd = -1);

// The lines of `text` without their line breaks, the text after the last one included (so
// "a\nb\n" gives "a", "b", "").
std::vector<std::string> lines_of(const std::string& text);

// A new empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace orrelin::cli_test
