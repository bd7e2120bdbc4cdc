// Help screens and usage errors in the tool's own layout, built from the CLI11 definitions.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace orrelin::cli {

// Lays out help screens: a usage line, the command's help text exactly as written (its
// paragraphs and their line breaks kept, nothing rewrapped), the options and, for the group,
// the commands with the first paragraph of their help texts.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
};

// "Usage: orrelin encrypt [OPTIONS] INPUT_FILE ..." for a command, or the group's usage line.
std::string usage_line(const CLI::App& app, const CLI::App* command);

// The first paragraph of a help text.
std::string first_paragraph(const std::string& text);

}  // namespace orrelin::cli
