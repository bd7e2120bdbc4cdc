// The progress line of encrypt and decrypt: one line on standard error, redrawn in place while
// the core works and erased when it ends, so that the terminal is left as if it had never been.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/progress.hpp"

namespace orrelin::cli {

// A byte count in binary units: "512 B", "1.5 KiB", "3.9 GiB".
std::string binary_size(std::uint64_t bytes);

// "Encrypting  42%  1.7 GiB of 4.0 GiB  350.2 MiB/s  0:07 left" after `seconds` of work.
std::string progress_text(std::string_view operation, std::uint64_t done, std::uint64_t total,
                          double seconds);

// Decides when the line is drawn and erases it; the terminal is reached only through `write`.
// Thread-safe: the core reports from its worker threads while the main thread may erase.
class StatusLine {
public:
    using Clock = std::chrono::steady_clock;
    using Write = std::function<void(std::string_view)>;

    static constexpr Clock::duration kDelay = std::chrono::milliseconds(500);  // quick work shows nothing
    static constexpr Clock::duration kInterval =
        std::chrono::milliseconds(100);  // at most ten draws a second

    // `width`: the terminal's columns (0 when unknown); the line is cut to fit one row less one
    // column, so that it never wraps and "\r" always returns to its start.
    StatusLine(std::string operation, Write write, std::size_t width, Clock::time_point start);

    // Draws the line for `done` of `total` once the work has run for kDelay and the last draw is
    // kInterval old; otherwise does nothing.
    void update(std::uint64_t done, std::uint64_t total, Clock::time_point now);

    // Removes the line if it is shown; a later update draws it again.
    void erase();

    // Removes the line for good: later updates draw nothing.
    void stop();

    // Runs `f` with the line erased and no draw in between, for output that must not meet it.
    void without_line(const std::function<void()>& f);

    bool shown() const;

private:
    void erase_locked();

    const std::string operation_;
    const Write write_;
    const std::size_t width_;
    const Clock::time_point start_;
    mutable std::mutex mutex_;
    Clock::time_point last_draw_{};
    bool drawn_once_ = false;
    bool shown_ = false;
    bool stopped_ = false;
};

// The progress report of one encryption or decryption. When standard error is a terminal it
// draws a StatusLine there, erases it for a line printed through print() (the core's verification
// line) and when it is destroyed; otherwise it does nothing.
class ProgressReport {
public:
    // `wanted`: false for a quiet run, which shows nothing either.
    explicit ProgressReport(std::string operation, bool wanted = true);
    ~ProgressReport();
    ProgressReport(const ProgressReport&) = delete;
    ProgressReport& operator=(const ProgressReport&) = delete;

    // The callback for the core; empty when nothing is shown.
    const Progress& callback() const { return callback_; }

    // Writes `text` and a line end to `out`, flushed, with the status line erased first.
    void print(std::ostream& out, std::string_view text) const;

private:
    std::unique_ptr<StatusLine> line_;
    Progress callback_;
};

}  // namespace orrelin::cli
