// Help screens and usage errors in the tool's own layout, built from the CLI11 definitions.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace orrelin::cli {

// Lays out help screens: a usage line, the command's help text exactly as written (its
// paragraphs and their line breaks kept, nothing rewrapped), the options and, for the group,
// the commands with the first paragraph of their help texts.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;

    // A row of `command`'s help under the options of `group` that is no option of CLI11's own,
    // such as "-" for the standard streams.
    void add_row(const CLI::App* command, std::string group, std::string label, std::string help);

    // A paragraph at the end of `command`'s help, after its options.
    void add_note(const CLI::App* command, std::string text);

private:
    struct Note {
        const CLI::App* command;
        std::string text;
    };
    std::vector<Note> notes_;
    struct Row {
        const CLI::App* command;
        std::string group;
        std::string label;
        std::string help;
    };
    std::vector<Row> extra_rows_;
};

// "Usage: orrelin encrypt [OPTIONS] INPUT_FILE ..." for a command, or the group's usage line.
std::string usage_line(const CLI::App& app, const CLI::App* command);

// The first paragraph of a help text.
std::string first_paragraph(const std::string& text);

}  // namespace orrelin::cli
