// Styles and prompts shared by every platform.
#include "cli/terminal.hpp"
#include "core/base/scope.hpp"
#include "core/process.hpp"
#include "core/text/repr.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace orrelin::cli {

namespace {

// A variable that is set but empty counts as unset.
bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

std::FILE* file_of(Stream stream) {
    return stream == Stream::Out ? stdout : stderr;
}

void write(Stream stream, std::string_view text) {
    if (stream == Stream::Err) std::fflush(stdout);  // keep the two streams in the order written
    // Standard output is not flushed here; that waits for a write to standard error, a password
    // prompt or the stream's own buffering.
    std::fwrite(text.data(), 1, text.size(), file_of(stream));
}

}  // namespace

bool styles_enabled(Stream stream) {
    if (env_set("FORCE_COLOR")) return true;
    if (env_set("NO_COLOR")) return false;
    return platform::is_terminal(stream);
}

std::string styled(Stream stream, std::string_view text, Style style) {
    if (style.colour == Colour::None || !styles_enabled(stream)) return std::string(text);
    // The enum values are the SGR codes themselves: Colour::Red gives "\x1b[31m".
    std::string out = "\x1b[" + std::to_string(static_cast<int>(style.colour)) + "m";
    if (style.bold) out += "\x1b[1m";
    out += text;
    out += "\x1b[0m";
    return out;
}

std::string printable(std::string_view text) {
    return text::visible(text);
}

void print_line(Stream stream, std::string_view text, Style style) {
    std::string line = styled(stream, text, style);
    // Added after styling, so the reset comes before the line break.
    line += '\n';
    write(stream, line);
}

void print_line(Stream stream, std::initializer_list<Piece> pieces) {
    std::string line;
    // Each styled piece carries its own reset, so its colour does not run into the next one.
    for (const Piece& piece : pieces) line += styled(stream, piece.text, piece.style);
    line += '\n';
    write(stream, line);
}

SecretString read_password(std::string_view prompt, PromptInput input) {
    // Earlier output must be visible before the prompt, which may reach the terminal by another
    // route.
    std::fflush(stdout);
    SecretString password;
    // An ended input is reported as an exception, so it cannot be mistaken for an empty password.
    if (!platform::read_line(password, input, prompt)) throw InputEnded();
    return password;
}

SecretString read_password_file(const std::string& path) {
    // The qualification matters: the plain name would find this function itself and recurse
    // without end.
    return orrelin::read_password_file(path);  // bounded: /dev/zero or a FIFO cannot fill the memory
}

}  // namespace orrelin::cli
