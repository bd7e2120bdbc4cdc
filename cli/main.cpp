// Entry point of the command-line tool: builds the command group, parses one command line,
// asks for missing passwords and runs at most one command.
#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "cli/qr.hpp"
#include "cli/terminal.hpp"
#include "core/hints.hpp"
#include "core/process.hpp"
#ifdef _WIN32
#include "core/sys/windows.hpp"
#endif

namespace orrelin::cli {

namespace {

// Exit status of the failures that main_guarded reports, and of a run whose output could not be
// written.
constexpr int kExitFailure = 1;
// Returned by report_usage_error, so a script can tell a wrong command line from a command that
// failed.
constexpr int kExitUsage = 2;

constexpr const char* kGroupHelp = "Orrelin: hybrid post-quantum file encryption (X25519 + ML-KEM-768)";
constexpr const char* kHelpFlagHelp = "Show this message and exit.";
constexpr const char* kShortHelpHelp = "Same as --help";

// In these texts the part before the first blank line is also the command's row in the group's
// table, so it has to stay a single line.
constexpr const char* kKeygenHelp =
    "Generate a new hybrid keypair.\n"
    "\n"
    "This creates TWO files:\n"
    "  1) OUTPUT (private key; password-protected)\n"
    "  2) OUTPUT_public.key (public key; safe to share)\n"
    "\n"
    "Example:\n"
    "  orrelin keygen --output alice.key";

constexpr const char* kEncryptHelp =
    "Encrypt a file for a recipient.\n"
    "\n"
    "Arguments:\n"
    "  INPUT_FILE            File you want to encrypt\n"
    "  RECIPIENT_PUBLIC_KEY  Recipient's *_public.key file (not password-protected)\n"
    "  SENDER_PRIVATE_KEY    Your private .key file (password-protected; used for signing)\n"
    "\n"
    "Examples:\n"
    "  orrelin encrypt secret.txt bob_public.key alice.key\n"
    "  orrelin encrypt photo.png tovi_public.key oska.key --output photo.crelt";

constexpr const char* kDecryptHelp =
    "Decrypt a file using your private key.\n"
    "\n"
    "Arguments:\n"
    "  ENCRYPTED_FILE         The .crelt file to decrypt\n"
    "  RECIPIENT_PRIVATE_KEY  Your private .key file (password-protected)\n"
    "  SENDER_PUBLIC_KEY      Sender's *_public.key file (used to verify signatures)\n"
    "\n"
    "Examples:\n"
    "  orrelin decrypt secret.crelt bob.key alice_public.key\n"
    "  orrelin decrypt file.crelt oska.key tovi_public.key --output file.txt";

constexpr const char* kFingerprintHelp =
    "Show the fingerprint of key files.\n"
    "\n"
    "Arguments:\n"
    "  KEY_FILE  A *_public.key file, or your private .key file (password-protected)\n"
    "\n"
    "Compare it with the key's owner out of band (in person, by phone): same digits, same keys.\n"
    "\n"
    "Examples:\n"
    "  orrelin fingerprint alice_public.key\n"
    "  orrelin fingerprint --qr bob_public.key";

constexpr const char* kHelpHelp =
    "Show the help of orrelin, or of one of its commands.\n"
    "\n"
    "Examples:\n"
    "  orrelin help\n"
    "  orrelin help encrypt";

constexpr const char* kInfoHelp =
    "Show encryption details for a .crelt file.\n"
    "\n"
    "Example:\n"
    "  orrelin info secret.crelt";

// The help rows of "-", the standard streams.
constexpr const char* kEncryptStreamsHelp =
    "As INPUT_FILE, read standard input (--output is then needed); as --output, write standard "
    "output (every line printed goes to standard error)";
constexpr const char* kDecryptStreamsHelp =
    "As ENCRYPTED_FILE, read standard input (--output is then needed); as --output, write standard "
    "output (every line printed goes to standard error)";

// Printed by run when the command line names no command.
constexpr const char* kQuickStart[] = {
    "\nQuick start:",
    "  orrelin keygen --output alice.key",
    "  orrelin keygen --output bob.key",
    "  orrelin encrypt secret.txt bob_public.key alice.key",
    "  orrelin decrypt secret.crelt bob.key alice_public.key",
    "\nRun 'orrelin COMMAND --help' for detailed examples.\n",
};

constexpr const char* kPasswordPrompt = "Password: ";
constexpr const char* kSenderPasswordPrompt = "Sender password: ";
constexpr const char* kConfirmPrompt = "Repeat for confirmation: ";
constexpr const char* kMismatch = "Error: The two entered values do not match.";

// A usage error found after CLI11 accepted the command line, with a hint line where one helps.
struct UsageError {
    // Chooses the usage line and the '--help' call in the report; null means the group itself.
    const CLI::App* command;
    std::string message;
    std::string hint = {};
};

// Only "--help" is registered, because split_empty_values turns "-h" into it before CLI11 parses.
// The App returned belongs to its parent `app`.
CLI::App* add_command(CLI::App& app, const char* name, const char* help) {
    CLI::App* command = app.add_subcommand(name, help);
    command->set_help_flag("--help", kHelpFlagHelp);
    return command;
}

// No variable is bound: the value stays in CLI11's results until take_text or take_secret fetches
// it. TakeLast lets an option be repeated, which CLI11 would otherwise refuse; "--output a
// --output b" gives b.
CLI::Option* add_text_option(CLI::App* command, const char* name, const char* help, const char* type) {
    return command->add_option(name)->description(help)->type_name(type)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeLast);
}

// Takes a password option's value into a wiped buffer and wipes CLI11's copy of it. At a
// terminal one line says that the value was visible to other users, and what to use instead.
std::optional<SecretString> take_secret(CLI::Option* opt) {
    if (opt->count() == 0) return std::nullopt;
    if (platform::is_terminal(Stream::Err)) {
        const std::string name = opt->get_name();
        print_line(Stream::Err,
                   "Warning: other users of this computer can read a password given with " + name +
                       " while orrelin runs; type it at the prompt, or use " + name + "-file.",
                   kYellow);
    }
    auto& results = const_cast<CLI::results_t&>(opt->results());
    SecretString value(results.back().begin(), results.back().end());
    for (std::string& r : results) secure_wipe(r.data(), r.size());
    opt->clear();
    return value;
}

// The options whose value is a password.
constexpr std::string_view kPasswordOptions[] = {"--password", "--sender-password"};

// Overwrites the values of the password options in the argument memory itself, which every user
// of the machine can read (/proc/PID/cmdline, ps) for as long as the run lasts. Run once the
// arguments have been copied; the copy is what is parsed.
void wipe_password_arguments(int argc, char** argv) {
    const auto wipe = [](char* from) {
        for (char* c = from; *c != '\0'; ++c) *c = 'x';
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return;
        for (const std::string_view name : kPasswordOptions) {
            if (arg == name && i + 1 < argc) {
                wipe(argv[++i]);
                break;
            }
            if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
                wipe(argv[i] + name.size() + 1);
                break;
            }
        }
    }
}

std::optional<std::string> take_text(CLI::Option* opt) {
    if (opt->count() == 0) return std::nullopt;
    // The results stay in place, unlike in take_secret, so the same option can be read again.
    return opt->results().back();
}

// New options go under a heading of their own, after the options that were there first, so
// that the lines of those stay exactly as they were.
constexpr const char* kMoreOptions = "More options";

// The options of a command that writes a file, beyond its arguments: the password (an option,
// a password file or a prompt), the output path (--output or -o) and --quiet.
struct WriterOptions {
    // These pointers belong to the CLI11 command and are valid as long as the App in run lives.
    CLI::App* command = nullptr;
    CLI::Option* password = nullptr;
    CLI::Option* output = nullptr;
    CLI::Option* password_file = nullptr;
    CLI::Option* short_output = nullptr;
    CLI::Option* quiet = nullptr;
};

// The wording that differs between keygen, encrypt and decrypt. run fills it by position and every
// field is a const char*, so a swapped pair would still compile.
struct WriterTexts {
    const char* password;
    const char* password_help;
    const char* output_help;
    const char* password_file;
    const char* password_file_help;
};

WriterOptions add_writer_options(CLI::App* command, const WriterTexts& t) {
    WriterOptions o;
    o.command = command;
    o.password = add_text_option(command, t.password, t.password_help, "TEXT");
    o.output = add_text_option(command, "--output", t.output_help, "PATH");
    o.password_file =
        add_text_option(command, t.password_file, t.password_file_help, "FILE")->group(kMoreOptions);
    // An option of its own rather than a second name of --output, whose label in the first table
    // would then change. output_of joins the two again.
    o.short_output = add_text_option(command, "-o", "Same as --output", "PATH")->group(kMoreOptions);
    o.quiet = command->add_flag("--quiet")->description("Print no result lines (errors are still printed)");
    o.quiet->group(kMoreOptions);
    return o;
}

// The output path of -o or --output, if given.
std::optional<std::string> output_of(const WriterOptions& o) {
    std::optional<std::string> long_form = take_text(o.output);
    std::optional<std::string> short_form = take_text(o.short_output);
    // Each spelling alone may be repeated and the last one wins, but CLI11 stores the two apart,
    // so for "-o a --output b" the order is not known here.
    if (long_form && short_form)
        throw UsageError{o.command, "Options '-o' and '--output' cannot be used together."};
    return long_form ? long_form : short_form;
}

// The password of a command that opens a sealed key: given, or asked for once at a prompt that
// reads from the terminal when standard input carries the data.
SecretString password_of(std::optional<SecretString> given, const char* prompt, PromptInput input) {
    if (given) return std::move(*given);
    return read_password(prompt, input);
}

// Asks twice until the two entries agree.
SecretString confirmed_password() {
    // There is no limit on tries: the loop ends on a match or by an exception from read_password.
    for (;;) {
        SecretString first = read_password(kPasswordPrompt);
        SecretString second = read_password(kConfirmPrompt);
        // Two empty entries agree as well; refusing an empty password is left to keygen.
        if (first == second) return first;
        print_line(Stream::Err, kMismatch);
    }
}

// CLI11 reads "--password=" as an option without a value; an empty value is meant. Only the
// first "=" separates the name from the value: "--password=pw=" keeps the value "pw=". And "-h" is
// "--help" (kept out of the first options table, so that its lines stay as they are).
std::vector<std::string> split_empty_values(int argc, char** argv) {
    std::vector<std::string> args;
    bool options_end = false;
    // Starts at 1: argv[0] is the program's name, which CLI11's vector form of parse does not
    // expect.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Words after "--" pass unchanged, so "-- -h" keeps naming a file called -h.
        if (arg == "--") options_end = true;
        if (!options_end && arg == "-h") arg = "--help";
        // Splits when the first "=" is also the last character: "--password=" has it at index 10
        // of 11 characters and becomes "--password" and "". In "--password=pw=" it is at index 10
        // of 14, so the word stays whole. The size test asks for at least one character of name,
        // as in "--x=".
        if (!options_end && arg.size() > 3 && arg.starts_with("--") && arg.find('=') == arg.size() - 1) {
            arg.pop_back();
            args.push_back(std::move(arg));
            args.emplace_back();
        } else {
            args.push_back(std::move(arg));
        }
    }
    return args;
}

// Turns CLI11's wording into the tool's own. The first case that fits decides, and a text that
// fits none is returned as CLI11 wrote it.
std::string usage_message(const CLI::ParseError& e, const CLI::App& app, const CLI::App* command) {
    const std::string what = e.what();
    // A word with a dash in front that no option has, such as a file named "-x.txt", is named
    // first: CLI11 would report the argument that it then lacks.
    const std::vector<std::string> extras =
        command != nullptr ? command->remaining(false) : app.remaining(false);
    for (const std::string& extra : extras) {
        // A lone "-" means a standard stream, and "--name" is handled further down. For "encrypt
        // -x.txt bob_public.key alice.key" CLI11 counts two arguments and misses
        // SENDER_PRIVATE_KEY; this names -x.txt instead.
        if (extra.size() > 1 && extra.starts_with("-") && !extra.starts_with("--"))
            return "No such option: " + extra;
    }
    // "INPUT_FILE is required" becomes "Missing argument 'INPUT_FILE'."; a text with another
    // ending falls through.
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        const std::string suffix = " is required";
        if (what.ends_with(suffix))
            return "Missing argument '" + what.substr(0, what.size() - suffix.size()) + "'.";
    }
    // CLI11's text is like "--output: 1 required PATH missing"; the option's name is what stands
    // before the colon, here 8 characters.
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        const std::size_t colon = what.find(':');
        if (colon != std::string::npos && what.ends_with("missing"))
            return "Option '" + what.substr(0, colon) + "' requires an argument.";
    }
    // Name one unexpected word only: the word after a mistyped option may be a password.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        for (const std::string& extra : extras) {
            // The name is cut at "=", so a mistyped "--passwrd=secret" is reported without its
            // value.
            if (extra.starts_with("-") && extra.size() > 1)
                return "No such option: " + extra.substr(0, extra.find('='));
        }
        // Without a command the first stray word was meant as one; with a command it is one
        // argument too many.
        if (!extras.empty()) {
            if (command == nullptr) return "No such command '" + extras.front() + "'.";
            return "Got unexpected extra argument (" + extras.front() + ")";
        }
    }
    return what;
}

// Always returns kExitUsage, so that callers can return its result directly as the exit status.
int report_usage_error(const CLI::App& app, const CLI::App* command, const std::string& message,
                       const std::string& hint = {}) {
    const std::string help_call = command == nullptr ? app.get_name() + " --help"
                                                     : app.get_name() + " " + command->get_name() + " --help";
    // Standard output may be buffered; flushing it first keeps lines already printed ahead of the
    // report where both streams go to one place.
    std::fflush(stdout);
    fmt::print(stderr, "{}\nTry '{}' for help.\n\nError: {}\n", usage_line(app, command), help_call,
               printable(message));
    // A file whose name begins with a dash, taken for an option.
    constexpr std::string_view kNoSuchOption = "No such option: ";
    // With an error code, exists does not throw; a failed lookup counts as no such file and just
    // drops the extra line.
    std::error_code ec;
    if (message.starts_with(kNoSuchOption)) {
        // Drops the 16 characters of the prefix: "No such option: -x.txt" leaves "-x.txt" to look
        // up.
        const std::string word = message.substr(kNoSuchOption.size());
        if (std::filesystem::exists(word, ec)) {
            fmt::print(stderr, "  If {} is a file, write ./{} or put -- before the file names.\n",
                       printable(word), printable(word));
        }
    }
    if (!hint.empty()) print_line(Stream::Err, "  " + hint, kYellow);
    return kExitUsage;
}

// More file arguments than encrypt or decrypt takes: several input files, most likely. CLI11 would
// blame the last word, often the private key file, as "unexpected".
std::optional<UsageError> several_inputs(const CLI::ParseError& e, const CLI::App* command) {
    // Only surplus words on encrypt or decrypt are handled here; nullopt leaves the report to
    // usage_message.
    if (command == nullptr || dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) return std::nullopt;
    if (command->get_name() != "encrypt" && command->get_name() != "decrypt") return std::nullopt;
    std::string names;
    std::size_t count = 0;
    for (const CLI::Option* opt : command->get_options()) {
        // Names and count come from the definitions, so the message follows by itself when an
        // argument is added.
        if (!opt->get_positional()) continue;
        names += " " + opt->get_name();
        ++count;
    }
    const std::vector<std::string> extras = command->remaining(false);
    for (const std::string& extra : extras) {
        if (extra.starts_with("-") && extra.size() > 1) return std::nullopt;  // a mistyped option
    }
    // CLI11 raises ExtrasError after its check for required arguments, so those are all filled and
    // the total is their count plus the extras. "encrypt a.txt b.txt bob_public.key alice.key"
    // gives 3 + 1: "Got 4 files, but encrypt takes 3".
    return UsageError{command,
                      "Got " + std::to_string(count + extras.size()) + " files, but " + command->get_name() +
                          " takes " + std::to_string(count) + ":" + names + ".",
                      hints::one_input_file_per_run()};
}

const CLI::App* chosen_command(const CLI::App& app) {
    // Called without a filter, get_subcommands lists just the parsed commands, at most one here.
    // This also works after a failed parse, since CLI11 records a command before it reads that
    // command's arguments.
    auto commands = app.get_subcommands();
    return commands.empty() ? nullptr : commands.front();
}

// Arguments that name input files must name existing paths.
void check_exists(const CLI::App* command, const std::string& label, const std::string& path) {
    std::error_code ec;
    // A folder passes too. A lookup that fails counts as not existing, because exists then returns
    // false.
    if (!std::filesystem::exists(std::filesystem::path(path), ec)) {
        throw UsageError{command, "Invalid value for '" + label + "': Path '" + path + "' does not exist."};
    }
}

// An input file argument: "-" (standard input) or an existing path.
void check_input(const CLI::App* command, const std::string& label, const std::string& name) {
    // Without this exception "-" would be looked up as a file of that name.
    if (!is_standard_stream(name)) check_exists(command, label, name);
}

// The password file named, checked as the inputs are; refused beside the password option.
std::optional<std::string> password_file_of(const WriterOptions& o,
                                            const std::optional<SecretString>& given) {
    std::optional<std::string> file = take_text(o.password_file);
    if (!file) return std::nullopt;
    // The option's own name, such as "--sender-password-file" for encrypt, so that both messages
    // name what the user typed.
    const std::string name = o.password_file->get_name();
    if (given) {
        throw UsageError{o.command, "Options '" + o.password->get_name() + "' and '" + name +
                                        "' cannot be used together."};
    }
    check_exists(o.command, name, *file);
    // Only the name is returned; the caller reads the file later, once its other checks have
    // passed.
    return file;
}

// An input without a default output name ("-", a pipe, a descriptor name) needs --output.
void check_default_output(const CLI::App* command, const std::string& label, const std::string& name,
                          const std::optional<std::string>& output) {
    // With an output given the input is not looked at. "-" goes through input_path first, so it is
    // judged as the descriptor it stands for.
    if (output || has_default_output_name(input_path(name))) return;
    const std::string what = is_standard_stream(name) ? "is standard input" : "is not a named regular file";
    throw UsageError{command, "Missing option '--output': " + label + " '" + name + "' " + what +
                                  ", so it has no default output name."};
}

// With standard input as the data the password comes from the terminal, or from an option when
// there is none.
PromptInput prompt_input(const WriterOptions& o, const std::string& label, const std::string& input,
                         bool password_given) {
    // Any other input leaves standard input free for the password.
    if (!platform::is_standard_input(input_path(input))) return PromptInput::Standard;
    // A given password needs no prompt, so a missing terminal matters only without one. It is
    // reported as a usage error that names the two options to use instead.
    if (!password_given && !platform::has_terminal()) {
        throw UsageError{
            o.command, "Missing option '" + o.password_file->get_name() + "' or '" + o.password->get_name() +
                           "': " + label +
                           " is standard input, and there is no terminal to ask for the password."};
    }
    return PromptInput::Terminal;
}

// The password of encrypt or decrypt, once every path has been checked.
SecretString command_password(const WriterOptions& o, std::optional<SecretString> given,
                              const std::optional<std::string>& password_file, const std::string& label,
                              const std::string& input, const char* prompt) {
    const PromptInput from = prompt_input(o, label, input, given || password_file);
    if (password_file) given = read_password_file(*password_file);
    return password_of(std::move(given), prompt, from);
}

int run(int argc, char** argv) {
    platform::prepare_console();
    platform::install_signal_handlers();

    CLI::App app{kGroupHelp, "orrelin"};
#ifdef _WIN32
    // CLI11 reads "/name" as an option on Windows; here, as everywhere, it is a path.
    app.allow_windows_style_options(false);
#endif
    const auto formatter = std::make_shared<HelpFormatter>();
    app.formatter(formatter);
    app.set_help_flag("--help", kHelpFlagHelp);
    app.set_version_flag("--version", "orrelin " + std::string(kProgramVersion),
                         "Show the version and exit.");
    app.require_subcommand(0, 1);

    KeygenArgs keygen_args;
    CLI::App* keygen_cmd = add_command(app, "keygen", kKeygenHelp);
    const WriterOptions keygen_opts =
        add_writer_options(keygen_cmd, {"--password", "Password to protect your private key file",
                                        "Output filename for your private key (default: keypair.key)",
                                        "--password-file", "Read the password from the first line of FILE"});

    EncryptArgs encrypt_args;
    CLI::App* encrypt_cmd = add_command(app, "encrypt", kEncryptHelp);
    encrypt_cmd->add_option("INPUT_FILE", encrypt_args.input_file)->required();
    encrypt_cmd->add_option("RECIPIENT_PUBLIC_KEY", encrypt_args.recipient_public_key)->required();
    encrypt_cmd->add_option("SENDER_PRIVATE_KEY", encrypt_args.sender_private_key)->required();
    const WriterOptions encrypt_opts = add_writer_options(
        encrypt_cmd, {"--sender-password", "Password for your SENDER_PRIVATE_KEY",
                      "Output encrypted file (default: INPUT_FILE.crelt)", "--sender-password-file",
                      "Read the password for your SENDER_PRIVATE_KEY from the first line of FILE"});

    DecryptArgs decrypt_args;
    CLI::App* decrypt_cmd = add_command(app, "decrypt", kDecryptHelp);
    decrypt_cmd->add_option("ENCRYPTED_FILE", decrypt_args.encrypted_file)->required();
    decrypt_cmd->add_option("RECIPIENT_PRIVATE_KEY", decrypt_args.recipient_private_key)->required();
    decrypt_cmd->add_option("SENDER_PUBLIC_KEY", decrypt_args.sender_public_key)->required();
    const WriterOptions decrypt_opts = add_writer_options(
        decrypt_cmd, {"--password", "Password for your RECIPIENT_PRIVATE_KEY",
                      "Output decrypted file (default: removes .crelt or adds .decrypted)", "--password-file",
                      "Read the password for your RECIPIENT_PRIVATE_KEY from the first line of FILE"});

    formatter->add_row(encrypt_cmd, kMoreOptions, std::string(kStandardStream), kEncryptStreamsHelp);
    formatter->add_row(decrypt_cmd, kMoreOptions, std::string(kStandardStream), kDecryptStreamsHelp);

    std::string info_file;
    CLI::App* info_cmd = add_command(app, "info", kInfoHelp);
    info_cmd->add_option("ENCRYPTED_FILE", info_file)->required();

    FingerprintArgs fingerprint_args;
    CLI::App* fingerprint_cmd = add_command(app, "fingerprint", kFingerprintHelp);
    fingerprint_cmd->add_option("KEY_FILE", fingerprint_args.key_files)->required();
    CLI::Option* fingerprint_password =
        add_text_option(fingerprint_cmd, "--password", "Password for a private KEY_FILE", "TEXT");
    CLI::Option* fingerprint_password_file =
        add_text_option(fingerprint_cmd, "--password-file",
                        "Read the password for a private KEY_FILE from the first line of FILE", "FILE");
    CLI::Option* fingerprint_qr = fingerprint_cmd->add_flag("--qr")->description(
        "Show each fingerprint also as a QR code, for a phone to scan");

    std::string help_topic;
    CLI::App* help_cmd = add_command(app, "help", kHelpHelp);
    help_cmd->add_option("COMMAND", help_topic);

    // The warning that the password options print at a terminal, in their help as well.
    const auto password_note = [&](const CLI::App* command, const std::string& option) {
        formatter->add_note(command,
                            "A password given with " + option +
                                " can be read by other users of this computer while orrelin runs\n"
                                "(at a terminal orrelin warns of it): type it at the prompt, or use " +
                                option + "-file.");
    };
    password_note(keygen_cmd, "--password");
    password_note(encrypt_cmd, "--sender-password");
    password_note(decrypt_cmd, "--password");
    password_note(fingerprint_cmd, "--password");

    formatter->add_row(&app, kMoreOptions, "-h", kShortHelpHelp);
    for (const CLI::App* command : app.get_subcommands({}))
        formatter->add_row(command, kMoreOptions, "-h", kShortHelpHelp);

    try {
        std::vector<std::string> args = split_empty_values(argc, argv);
        wipe_password_arguments(argc, argv);
        std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        // "--help" before a command name belongs to the group; CLI11 would show the command's.
        const bool group_help = app.get_help_ptr()->count() > 0;
        const std::string text =
            group_help ? app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)
                       : app.help();
        std::fputs(text.c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::fputs((std::string(e.what()) + "\n").c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        const CLI::App* command = chosen_command(app);
        if (const std::optional<UsageError> several = several_inputs(e, command))
            return report_usage_error(app, several->command, several->message, several->hint);
        return report_usage_error(app, command, usage_message(e, app, command));
    }

    try {
        if (keygen_cmd->parsed()) {
            std::optional<SecretString> given = take_secret(keygen_opts.password);
            if (auto output = output_of(keygen_opts)) keygen_args.output = *output;
            if (is_standard_stream(keygen_args.output)) {
                throw UsageError{keygen_cmd,
                                 "Invalid value for '--output': keygen writes two key files, "
                                 "so '-' (standard output) cannot take them; write ./- for a "
                                 "file of that name."};
            }
            keygen_args.quiet = keygen_opts.quiet->count() > 0;
            const std::optional<std::string> password_file = password_file_of(keygen_opts, given);
            refuse_existing_private_key(keygen_args.output);
            if (password_file) given = read_password_file(*password_file);
            keygen_args.password = given ? std::move(*given) : confirmed_password();
            keygen(keygen_args);
        } else if (encrypt_cmd->parsed()) {
            std::optional<SecretString> given = take_secret(encrypt_opts.password);
            check_input(encrypt_cmd, "INPUT_FILE", encrypt_args.input_file);
            check_exists(encrypt_cmd, "RECIPIENT_PUBLIC_KEY", encrypt_args.recipient_public_key);
            check_exists(encrypt_cmd, "SENDER_PRIVATE_KEY", encrypt_args.sender_private_key);
            const std::optional<std::string> password_file = password_file_of(encrypt_opts, given);
            encrypt_args.output = output_of(encrypt_opts);
            encrypt_args.quiet = encrypt_opts.quiet->count() > 0;
            check_default_output(encrypt_cmd, "INPUT_FILE", encrypt_args.input_file, encrypt_args.output);
            refuse_key_files_as_output(output_of(encrypt_args), encrypt_args.sender_private_key,
                                       encrypt_args.recipient_public_key);
            encrypt_args.sender_password =
                command_password(encrypt_opts, std::move(given), password_file, "INPUT_FILE",
                                 encrypt_args.input_file, kSenderPasswordPrompt);
            encrypt(encrypt_args);
        } else if (decrypt_cmd->parsed()) {
            std::optional<SecretString> given = take_secret(decrypt_opts.password);
            check_input(decrypt_cmd, "ENCRYPTED_FILE", decrypt_args.encrypted_file);
            check_exists(decrypt_cmd, "RECIPIENT_PRIVATE_KEY", decrypt_args.recipient_private_key);
            check_exists(decrypt_cmd, "SENDER_PUBLIC_KEY", decrypt_args.sender_public_key);
            const std::optional<std::string> password_file = password_file_of(decrypt_opts, given);
            decrypt_args.output = output_of(decrypt_opts);
            decrypt_args.quiet = decrypt_opts.quiet->count() > 0;
            check_default_output(decrypt_cmd, "ENCRYPTED_FILE", decrypt_args.encrypted_file,
                                 decrypt_args.output);
            refuse_key_files_as_output(output_of(decrypt_args), decrypt_args.recipient_private_key,
                                       decrypt_args.sender_public_key);
            decrypt_args.password =
                command_password(decrypt_opts, std::move(given), password_file, "ENCRYPTED_FILE",
                                 decrypt_args.encrypted_file, kPasswordPrompt);
            decrypt(decrypt_args);
        } else if (info_cmd->parsed()) {
            check_input(info_cmd, "ENCRYPTED_FILE", info_file);
            info(info_file);
        } else if (fingerprint_cmd->parsed()) {
            std::optional<SecretString> given = take_secret(fingerprint_password);
            const std::optional<std::string> password_file = take_text(fingerprint_password_file);
            if (given && password_file) {
                throw UsageError{fingerprint_cmd,
                                 "Options '--password' and '--password-file' cannot be used together."};
            }
            fingerprint_args.qr = fingerprint_qr->count() > 0;
            if (password_file) {
                check_exists(fingerprint_cmd, "--password-file", *password_file);
                given = read_password_file(*password_file);
            }
            fingerprint_args.password = std::move(given);
            fingerprint_args.ask = [](const std::string& key_file) {
                return read_password("Password for " + printable(key_file) + ": ");
            };
            return fingerprint(fingerprint_args);
        } else if (help_cmd->parsed()) {
            const CLI::App* topic = &app;
            if (!help_topic.empty()) {
                topic = nullptr;
                for (const CLI::App* sub : app.get_subcommands({})) {
                    if (sub->get_name() == help_topic) topic = sub;
                }
                if (topic == nullptr) throw UsageError{help_cmd, "No such command '" + help_topic + "'."};
            }
            const std::string text =
                app.get_formatter()->make_help(topic, topic->get_name(), CLI::AppFormatMode::Normal);
            std::fputs(text.c_str(), stdout);
        } else {
            for (const char* line : kQuickStart) print_line(Stream::Out, line);
        }
    } catch (const UsageError& e) {
        return report_usage_error(app, e.command, e.message, e.hint);
    }
    return 0;
}

}  // namespace

namespace {

// The hint line of an error that has one.
void print_hint(const std::exception& e) {
    // A cast across the hierarchy: WithHint is no std::exception, but HintedError and WrongFile
    // derive from it as well. Any other error gives null and prints nothing.
    if (const auto* hinted = dynamic_cast<const WithHint*>(&e))
        print_line(Stream::Err, "  " + hinted->hint(), kYellow);
}

}  // namespace

// Every failure ends here as one report on standard error; nothing escapes as a crash.
int main_guarded(int argc, char** argv) {
    disable_core_dumps();  // before any password or key is read
    try {
        const int status = run(argc, argv);
        // Result lines that never arrived (a full disk, a closed descriptor) are a failure too.
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            print_line(Stream::Err, "Error: could not write to standard output");
            return status == 0 ? kExitFailure : status;
        }
        return status;
    } catch (const Error& e) {
        print_line(Stream::Err, "Error: " + error_text(e));
        print_hint(e);
    } catch (const std::bad_alloc&) {
        print_line(Stream::Err, "Error: out of memory");
    } catch (const std::exception& e) {
        print_line(Stream::Err, fmt::format("Error: {}", printable(e.what())));
        print_hint(e);
    } catch (...) {
        print_line(Stream::Err, "Error: unexpected failure");
    }
    return kExitFailure;
}

}  // namespace orrelin::cli

#ifdef _WIN32
// Windows hands the arguments over in UTF-16; the program works in UTF-8 throughout.
int wmain(int argc, wchar_t** wide_argv) {
    std::vector<std::string> args;
    // All strings are in place before any pointer is taken: growing the vector later could move
    // them and leave the pointers dangling.
    for (int i = 0; i < argc; ++i) args.push_back(orrelin::sys::windows::narrow(wide_argv[i]));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // argv ends with a null pointer by convention; argc does not count it.
    argv.push_back(nullptr);
    // `args` owns the characters that argv points to, so it has to live until this call returns.
    return orrelin::cli::main_guarded(argc, argv.data());
}
#else
int main(int argc, char** argv) {
    return orrelin::cli::main_guarded(argc, argv);
}
#endif
