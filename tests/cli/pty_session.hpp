// orrelin running on the slave side of a pseudo-terminal, as a user at a terminal runs it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orrelin::cli_test {

struct PtyOptions {
    bool no_color = true;         // NO_COLOR=1; otherwise neither NO_COLOR nor FORCE_COLOR is set
    bool stderr_to_null = false;  // standard error on /dev/null instead of the terminal
    std::string stdout_file;      // when set, standard output goes to this file (created or truncated)
    std::string
        stdin_file;  // when set, standard input reads this file; the terminal stays the controlling one
};

class PtySession {
public:
    PtySession(const std::filesystem::path& cwd, std::vector<std::string> args,
               const PtyOptions& options = {});
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    // Reads until `text` has appeared after position `from` of the transcript, and moves `from`
    // past it; false on timeout or when the program ends first.
    bool wait_for(const std::string& text, std::size_t& from,
                  std::chrono::seconds timeout = std::chrono::seconds(30));

    void type(const std::string& text);
    void signal(int sig);
    bool echo_on();

    // Reads to the end and returns the exit status (128 + the signal for a run ended by one); a
    // program that has not ended by the timeout is killed (SIGKILL).
    int finish(std::chrono::seconds timeout = std::chrono::seconds(30));

    // The program's process id, for looking at it from outside (/proc/PID) while it runs.
    pid_t pid() const { return pid_; }

    // Everything written to the terminal, as raw bytes.
    const std::string& transcript() const { return transcript_; }

private:
    bool read_some(std::chrono::steady_clock::time_point deadline);

    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string transcript_;
};

// The rows that `transcript` leaves on a screen: carriage return, line feed, "\x1b[K" (erase to
// the end of the row) and text written over what is there. Throws on any other escape sequence.
std::vector<std::string> screen_rows(const std::string& transcript);

}  // namespace orrelin::cli_test
