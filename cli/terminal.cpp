// Styles and prompts shared by every platform.
#include "cli/terminal.hpp"
#include "core/process.hpp"
#include "core/base/scope.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>

namespace orrelin::cli {

namespace {

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

std::FILE* file_of(Stream stream) {
    return stream == Stream::Out ? stdout : stderr;
}

void write(Stream stream, std::string_view text) {
    if (stream == Stream::Err) std::fflush(stdout);  // keep the two streams in the order written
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
    std::string out = "\x1b[" + std::to_string(static_cast<int>(style.colour)) + "m";
    if (style.bold) out += "\x1b[1m";
    out += text;
    out += "\x1b[0m";
    return out;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void print_line(Stream stream, std::string_view text, Style style) {
    std::string line = styled(stream, text, style);
    line += '\n';
    write(stream, line);
}

void print_line(Stream stream, std::initializer_list<Piece> pieces) {
    std::string line;
    for (const Piece& piece : pieces) line += styled(stream, piece.text, piece.style);
    line += '\n';
    write(stream, line);
}

SecretString read_password(std::string_view prompt, PromptInput input) {
    std::fflush(stdout);
    SecretString password;
    if (!platform::read_line(password, input, prompt)) throw InputEnded();
    return password;
}

SecretString read_password_file(const std::string& path) {
#ifdef _WIN32
    // Through the wide API, as every other open: the narrow one takes the ANSI code page, not UTF-8.
    std::FILE* file = _wfopen(std::filesystem::path(path).c_str(), L"rb");
#else
    std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (file == nullptr) {
        int err = errno;
#ifdef _WIN32
        // Windows refuses to open a folder with EACCES; it is a folder all the same.
        std::error_code ec;
        if (err == EACCES && std::filesystem::is_directory(std::filesystem::path(path), ec)) err = EISDIR;
#endif
        fail_on_file(err, path);
    }
    const ScopeExit close([file] { std::fclose(file); });
    std::setvbuf(file, nullptr, _IONBF, 0);  // no copy of the password in a stdio buffer
    SecretString line;
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (std::ferror(file) != 0) fail_on_file(errno, path);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a CRLF line end
    return line;
}

}  // namespace orrelin::cli
