/*
 * Turns byte counts and elapsed time into a one-line status text and keeps that line in place on a
 * terminal. ProgressReport owns a StatusLine and hands out a callback that passes counts to
 * update(), which throttles, formats and writes them. Drawing and erasing happen under one mutex,
 * with shown_ recording whether there is a line to remove. Without a terminal, or when not wanted,
 * no StatusLine exists, the callback stays empty and print() writes directly.
 */
#include "cli/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <streambuf>

#include "cli/terminal.hpp"

namespace orrelin::cli {

namespace {

// Back to column one, then clear to the end of the row.
constexpr std::string_view kErase = "\r\x1b[K";

// "0:07", "12:34", "1:02:03".
std::string duration_text(double seconds) {
    const auto s = static_cast<std::uint64_t>(std::llround(seconds));
    // For example, 3723 seconds gives 1, 62 % 60 = 2 and 3, printed as "1:02:03".
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

std::string binary_size(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return fmt::format("{} B", bytes);
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Moves up while the value would print as 1024.0 or more in the current unit.
    while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
        // 1048575 bytes becomes 1023.999 KiB, which would print as 1024.0, so it moves up once
        // more to "1.0 MiB".
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string progress_text(std::string_view operation, std::uint64_t done, std::uint64_t total,
                          double seconds) {
    // The cast cuts the fraction off, so 999 of 1000 shows 99%. An empty total counts as finished
    // and avoids dividing by zero.
    const unsigned percent =
        total == 0 ? 100 : static_cast<unsigned>(static_cast<double>(done) * 100 / total);
    std::string text =
        fmt::format("{} {:3}%  {} of {}", operation, percent, binary_size(done), binary_size(total));
    // With nothing done the rate would be zero and could not divide the remainder.
    if (seconds <= 0 || done == 0) return text + "  --/s  --:-- left";
    const double rate = static_cast<double>(done) / seconds;
    // The test comes first because total - done is unsigned and would wrap if done were larger.
    const double left = done >= total ? 0 : static_cast<double>(total - done) / rate;
    return text +
           fmt::format("  {}/s  {} left", binary_size(static_cast<std::uint64_t>(rate)), duration_text(left));
}

StatusLine::StatusLine(std::string operation, Write write, std::size_t width, Clock::time_point start)
    : operation_(std::move(operation)), write_(std::move(write)), width_(width), start_(start) {}

void StatusLine::update(std::uint64_t done, std::uint64_t total, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (stopped_ || now - start_ < kDelay) return;
    // drawn_once_ lets the first draw through without comparing against a last_draw_ that was
    // never set.
    if (drawn_once_ && now - last_draw_ < kInterval) return;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::string text = progress_text(operation_, std::min(done, total), total, seconds);
    if (width_ > 1 && text.size() > width_ - 1) text.resize(width_ - 1);  // the text is ASCII
    // Clearing after the text removes the tail of a longer previous line.
    write_(std::string("\r") + text + "\x1b[K");
    last_draw_ = now;
    drawn_once_ = true;
    shown_ = true;
}

void StatusLine::erase() {
    std::lock_guard lock(mutex_);
    erase_locked();
}

// The lock is held while `f` runs, so updates from other threads wait. `f` must not call back into
// this object: the mutex is not recursive.
void StatusLine::without_line(const std::function<void()>& f) {
    std::lock_guard lock(mutex_);
    erase_locked();
    f();
}

void StatusLine::stop() {
    std::lock_guard lock(mutex_);
    erase_locked();
    stopped_ = true;
}

bool StatusLine::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

// The caller must hold mutex_. Writes nothing when no line is shown, so repeated erasing is
// harmless.
void StatusLine::erase_locked() {
    if (!shown_) return;
    write_(kErase);
    shown_ = false;
}

// Stands in for std::cout's buffer while the line is drawn: every write erases the line first
// and reaches the terminal before the line can be drawn again.
ProgressReport::ProgressReport(std::string operation, bool wanted) {
    if (!wanted || !platform::is_terminal(Stream::Err)) return;
    // Pushes out buffered standard output before the first draw can appear.
    std::fflush(stdout);
    line_ = std::make_unique<StatusLine>(
        std::move(operation),
        [](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        },
        platform::terminal_width(), StatusLine::Clock::now());
    // Holds a plain pointer to the StatusLine, so copies of the callback must not be called after
    // this report is destroyed.
    callback_ = [line = line_.get()](std::uint64_t done, std::uint64_t total) {
        line->update(done, total, StatusLine::Clock::now());
        return true;
    };
}

ProgressReport::~ProgressReport() {
    if (!line_) return;
    line_->stop();
}

void ProgressReport::print(std::ostream& out, std::string_view text) const {
    // The flush gets the text out before the lock is released and the line can be drawn again.
    const auto write = [&] { out << text << '\n' << std::flush; };
    if (line_)
        line_->without_line(write);
    else
        write();
}

}  // namespace orrelin::cli
