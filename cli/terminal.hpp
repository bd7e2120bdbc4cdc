// Styled output lines and hidden password prompts. The platform parts live in
// terminal_posix.cpp and terminal_windows.cpp.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base/types.hpp"

namespace orrelin::cli {

enum class Stream { Out, Err };

enum class Colour {
    None = 0,
    Red = 31,
    Green = 32,
    Yellow = 33,
    Magenta = 35,
    Cyan = 36,
    White = 37,
    BrightMagenta = 95
};

struct Style {
    Colour colour = Colour::None;
    bool bold = false;  // only together with a colour
};

inline constexpr Style kPlain{};
inline constexpr Style kRed{Colour::Red};
inline constexpr Style kGreen{Colour::Green};
inline constexpr Style kYellow{Colour::Yellow};
inline constexpr Style kMagenta{Colour::Magenta};
inline constexpr Style kCyan{Colour::Cyan};
inline constexpr Style kWhite{Colour::White};
inline constexpr Style kBrightMagenta{Colour::BrightMagenta};

// Whether styles are written to `stream`: FORCE_COLOR (non-empty) turns them on and wins over
// NO_COLOR; otherwise NO_COLOR (non-empty) turns them off; otherwise only on a terminal.
bool styles_enabled(Stream stream);

// `text` wrapped in its style's SGR sequences and a reset, or unchanged when styles are off or
// the style is plain. A line break inside `text` stays inside the sequences.
std::string styled(Stream stream, std::string_view text, Style style);

// Writes `text` (styled) and one line break.
void print_line(Stream stream, std::string_view text, Style style = kPlain);

// Text from a file, made safe to print: control characters (C0, DEL, C1), which a hostile file
// could use to move the cursor, rewrite lines or change the terminal's state, and characters
// that would make it read as something else (bidirectional controls, invisible ones, private
// use) are shown as escapes (\x1b, \u009b, \u202e) instead of being sent to the terminal
// (text::visible).
std::string printable(std::string_view text);
// Writes pieces one after the other, then one line break.
struct Piece {
    std::string_view text;
    Style style = kPlain;
};
void print_line(Stream stream, std::initializer_list<Piece> pieces);

// Raised when standard input ends before a password was read.
class InputEnded : public std::runtime_error {
public:
    InputEnded() : std::runtime_error("no password given: standard input ended") {}
};

// Where a prompt reads its answer: standard input (hidden when it is a terminal, else one line
// of the pipe), or the controlling terminal itself, for when standard input carries the data.
enum class PromptInput { Standard, Terminal };

// Raised when a prompt must read from the terminal and the run has none.
class NoTerminal : public std::runtime_error {
public:
    NoTerminal() : std::runtime_error("no terminal to ask for the password on") {}
};

// Writes `prompt` and reads one line, taken exactly as typed apart from its line break. At a
// terminal the input is hidden (echo off), may be longer than the terminal's line limit, and
// survives a stop (Ctrl-Z) and `fg`: echo goes back on while stopped and the prompt is asked
// anew after. From a pipe one line is read, without reading past it.
SecretString read_password(std::string_view prompt, PromptInput input = PromptInput::Standard);

// The first line of the file at `path`, without its line break; errors are the core's kinds.
SecretString read_password_file(const std::string& path);

// Platform parts.
namespace platform {
bool is_terminal(Stream stream);
bool stdin_is_terminal();
// Reads one line into `out` without its line break, as read_password describes. Returns false
// when input ended before anything was read.
bool read_line(SecretString& out, PromptInput input, std::string_view prompt);
// Whether the run has a controlling terminal to prompt on.
bool has_terminal();
// Whether `path` names the file that standard input reads (/dev/stdin, /dev/fd/0, or the same
// file redirected with "<"): reading a password from standard input would then eat the data.
bool is_standard_input(const std::string& path);
void prepare_console();
// The terminal's width in columns when standard error is a terminal, else 0.
std::size_t terminal_width();
// The one interruption handler of a run, for the prompts and the commands alike: it puts the
// terminal back (echo, the progress line), removes the core's pending temporary files and ends
// the run with "Aborted!" on standard error and exit status 130 (interrupt) or 143 (terminate);
// a hang-up or quit request ends it by its own signal after the same clean-up.
void install_signal_handlers();
}  // namespace platform

}  // namespace orrelin::cli
