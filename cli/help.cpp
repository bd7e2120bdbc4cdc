/*
 * Builds help screens and usage lines by walking the CLI11 definitions of the group and its
 * commands. make_help joins the usage line, the description, the option tables, the notes and, for
 * the root, the command list. Rows and notes stored by add_row and add_note are matched to a
 * command by its address, so they must be added before the help is made, and the App objects must
 * still be alive then.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace orrelin::cli {

namespace {

// CLI11's group of options added without one.
constexpr std::string_view kFirstGroup = "Options";

// Rows of "  NAME  help" with the help texts aligned in one column.
std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    std::string out;
    for (const auto& [left, right] : rows) {
        out += "  " + left;
        // The width is the longest label's, so the subtraction cannot wrap: beside "--output PATH"
        // (13), "--help" (6) gets 13 - 6 + 2 = 9 spaces. A row without help text ends at its
        // label, with no trailing blanks.
        if (!right.empty()) out += std::string(width - left.size() + 2, ' ') + right;
        out += '\n';
    }
    return out;
}

std::string option_label(const CLI::Option* opt) {
    std::string label = opt->get_name(false, true);
    // A flag takes no value and has type size 0, so it shows its name alone.
    if (opt->get_type_size() > 0 && !opt->get_type_name().empty()) label += " " + opt->get_type_name();
    return label;
}

const CLI::App* root_of(const CLI::App* app) {
    while (app->get_parent() != nullptr) app = app->get_parent();
    return app;
}

}  // namespace

std::string first_paragraph(const std::string& text) {
    // Without a blank line find gives npos, and substr then returns the whole text.
    return text.substr(0, text.find("\n\n"));
}

std::string usage_line(const CLI::App& app, const CLI::App* command) {
    if (command == nullptr) return "Usage: " + app.get_name() + " [OPTIONS] COMMAND [ARGS]...";
    std::string line = "Usage: " + app.get_name() + " " + command->get_name() + " [OPTIONS]";
    for (const CLI::Option* opt : command->get_options()) {
        if (!opt->get_positional()) continue;
        std::string name = opt->get_name();
        // A required KEY_FILE that takes many values gives "KEY_FILE...", an optional COMMAND
        // gives "[COMMAND]".
        if (opt->get_items_expected_max() > 1) name += "...";  // one or more
        line += " " + (opt->get_required() ? name : "[" + name + "]");
    }
    return line;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
    const CLI::App* root = root_of(app);
    const bool is_group = app == root;
    std::string out = usage_line(*root, is_group ? nullptr : app) + "\n\n";
    out += app->get_description() + "\n\n";

    // The first table keeps its column for good; options added later are listed in tables of
    // their own below it, under their group's name, so that no line of the first one changes.
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::string> groups;
    for (const CLI::Option* opt : app->get_options()) {
        // The help option is held back here and added after the loops, so it ends the first table.
        if (opt->get_positional() || opt == app->get_help_ptr()) continue;
        if (opt->get_group() != kFirstGroup) {
            if (std::find(groups.begin(), groups.end(), opt->get_group()) == groups.end())
                groups.push_back(opt->get_group());
            continue;
        }
        rows.emplace_back(option_label(opt), opt->get_description());
    }
    // A group named only by added rows needs a table too, such as that of "-h" for a command with
    // no options of its own there.
    for (const Row& row : extra_rows_) {
        if (row.command == app && std::find(groups.begin(), groups.end(), row.group) == groups.end())
            groups.push_back(row.group);
    }
    if (const CLI::Option* help = app->get_help_ptr())
        rows.emplace_back(option_label(help), help->get_description());
    out += "Options:\n" + table(rows);
    for (const std::string& group : groups) {
        rows.clear();
        for (const CLI::Option* opt : app->get_options()) {
            if (!opt->get_positional() && opt != app->get_help_ptr() && opt->get_group() == group)
                rows.emplace_back(option_label(opt), opt->get_description());
        }
        for (const Row& row : extra_rows_) {
            if (row.command == app && row.group == group) rows.emplace_back(row.label, row.help);
        }
        out += "\n" + group + ":\n" + table(rows);
    }

    for (const Note& note : notes_) {
        if (note.command == app) out += "\n" + note.text + "\n";
    }

    if (is_group) {
        rows.clear();
        // The empty filter selects every defined subcommand; a call without an argument would
        // return just the parsed ones.
        for (const CLI::App* sub : app->get_subcommands({})) {
            rows.emplace_back(sub->get_name(), first_paragraph(sub->get_description()));
        }
        out += "\nCommands:\n" + table(rows);
    }
    return out;
}

void HelpFormatter::add_row(const CLI::App* command, std::string group, std::string label, std::string help) {
    extra_rows_.push_back({command, std::move(group), std::move(label), std::move(help)});
}

void HelpFormatter::add_note(const CLI::App* command, std::string text) {
    notes_.push_back({command, std::move(text)});
}

}  // namespace orrelin::cli
