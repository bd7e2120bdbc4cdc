#include "cli/commands.hpp"

#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/progress.hpp"
#include "cli/terminal.hpp"
#include "core/crelt/info.hpp"
#include "core/process.hpp"
#include "core/hybrid.hpp"
#include "core/text/json.hpp"
#include "core/keys.hpp"
#include "front/links.hpp"
#include "core/crelt/naming.hpp"
#include "core/text/json_file.hpp"

namespace orrelin::cli {

namespace {

namespace fs = std::filesystem;

std::string separator() {
    std::string line;
    for (int i = 0; i < 50; ++i) line += "\u2500";
    return line;
}

// A field of the crelt file as info shows it (a text unchanged, an integer in decimal digits,
// other values as the desktop application's Info tab shows them, long ones cut); "?" when absent.
std::string field_text(const json_file::Document& doc, std::string_view name) {
    const std::optional<std::string> shown = crelt::shown_member(doc, name);
    return shown ? printable(*shown) : "?";
}

// Empty in the sense of "nothing to decode": "", null, false, zero, [] or {}.
bool is_empty_value(const json::Value& value) {
    if (value.is_null()) return true;
    if (value.is_bool()) return !value.as_bool();
    if (value.is_string()) return value.as_string().empty();
    if (value.is_file_string()) return false;  // only long strings stay in the file
    if (value.is_array()) return value.as_array().empty();
    if (value.is_object()) return value.as_object().empty();
    return json::number_equals(value, 0);
}

void print_size_line(const json_file::Document& doc) {
    const json::Value* data = doc.root().find("encrypted_data");
    if (data == nullptr || is_empty_value(*data)) {
        print_line(Stream::Out, "\nEncrypted data size: (missing encrypted_data field)", kRed);
        return;
    }
    std::optional<std::uint64_t> size;
    if (data->is_string() || data->is_file_string()) {
        try {
            size = crelt::decoded_size(doc, *data);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Base64Error) throw;
        }
    }
    if (!size) {
        print_line(Stream::Out, "\nEncrypted data size: (could not decode), (corrupted or invalid format)",
                   kRed);
        return;
    }
    const std::string bytes = std::to_string(*size) + " bytes";
    print_line(Stream::Out, {{"\nEncrypted data size: "}, {bytes, kWhite}});
}

constexpr int kPasswordTries = 3;

// What a key file that failed to load holds, where that can be told without a password.
enum class KeyFileForm { Plain, NotText, Other };

KeyFileForm key_file_form(const std::string& path) {
    try {
        const json::Value value = json::parse(read_text_file(path));
        const json::Value* private_key = value.is_object() ? value.find("private_key") : nullptr;
        if (private_key != nullptr && private_key->is_string() && private_key->as_string().empty())
            return KeyFileForm::Plain;
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::TextDecodeError) return KeyFileForm::NotText;
    }
    return KeyFileForm::Other;
}

// Loads a sealed private key file. A password typed at a terminal that does not open it may be
// typed again, up to three tries in all; a plain key file in its place gets a hint.
HybridKeypair load_private_key(const std::string& path, const char* label, const SecretString& first,
                               const AskAgain& ask_again) {
    SecretString password = first;
    for (int tries = 1;; ++tries) {
        try {
            return load_keypair_from_file(path, std::string_view(password));
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::InvalidToken) throw;
            if (key_file_form(path) == KeyFileForm::Plain) {
                throw HintedError(e, "'" + printable(path) +
                                         "' is a public key file (its private key is empty); " + label +
                                         " takes your private .key file.");
            }
            if (!ask_again || tries == kPasswordTries) throw;
        }
        print_line(Stream::Err, "Incorrect password, try again.", kYellow);
        password = ask_again();
    }
}

// Loads a plain key file; a sealed one in its place (not text) gets a hint.
HybridKeypair load_public_key(const std::string& path, const char* label) {
    try {
        return load_keypair_from_file(path, std::nullopt);
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::TextDecodeError) throw;
        throw HintedError(e, "'" + printable(path) + "' is not text, as a sealed private key file is not; " +
                                 label + " takes the sender's *_public.key file.");
    }
}

// Where the result lines of a command that writes `output` go: standard output, unless that
// carries the file's own bytes.
Stream results_stream(const std::string& output) {
    return is_standard_stream(output) ? Stream::Err : Stream::Out;
}

}  // namespace

KeyFileExists::KeyFileExists(const std::string& path)
    : std::runtime_error("'" + path +
                         "' already exists. keygen does not replace a private key file: files encrypted "
                         "to it could no longer be opened. Choose another --output, or move the file "
                         "away first.") {}

void refuse_existing_private_key(const std::string& private_key_file) {
    std::error_code ec;
    const fs::path path(private_key_file);
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
    if (fs::is_directory(path, ec)) return;
    throw KeyFileExists(private_key_file);
}

std::string input_path(const std::string& name) {
    return is_standard_stream(name) ? "/dev/stdin" : name;
}

std::string output_path(const std::string& name) {
    return is_standard_stream(name) ? "/dev/stdout" : name;
}

bool has_default_output_name(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(path), ec);
    // A folder keeps its name: reading it fails with IsADirectory, which says more.
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) return false;
    const fs::path name = fs::absolute(fs::path(path), ec).lexically_normal();
    if (ec) return false;
    if (name == "/dev/stdin" || name == "/dev/stdout" || name == "/dev/stderr") return false;
    const fs::path folder = name.parent_path();
    if (folder == "/dev/fd") return false;
    // /proc/self/fd/N and /proc/PID/fd/N
    const fs::path relative = folder.relative_path();
    const std::vector<fs::path> parts(relative.begin(), relative.end());
    return !(parts.size() == 3 && parts[0] == "proc" && parts[2] == "fd");
}

void keygen(const KeygenArgs& args) {
    refuse_existing_private_key(args.output);
    if (args.password.empty()) throw EmptyPassword();
    const HybridKeypair keypair = generate_hybrid_keypair();
    save_keypair_to_file(keypair, args.output, std::string_view(args.password));
    const std::string public_key_file = naming::public_key_file_name(args.output);
    save_keypair_to_file(public_only(keypair), public_key_file, std::nullopt);
    if (args.quiet) return;

    print_line(Stream::Out, "\u2713 Private keypair saved to " + args.output, kGreen);
    print_line(Stream::Out, "\u2713 Public keys saved to " + public_key_file, kGreen);
    print_line(Stream::Out, "Algorithm: " + keypair.algorithm);
    print_line(Stream::Out, "\U0001F512 Classical: X25519", kCyan);
    print_line(Stream::Out, "\U0001F510 Post-Quantum: ML-KEM-768", kMagenta);
    print_line(Stream::Out, "\n\U0001F4E4 Share " + public_key_file + " with others!", kYellow);
    print_line(Stream::Out, "\n\U0001FAF0 Thank you for using Orrelin! - Ulvaresk", kBrightMagenta);
}

void encrypt(const EncryptArgs& args) {
    const std::string output = args.output ? *args.output : naming::encrypted_file_name(args.input_file);
    const HybridKeypair sender =
        load_private_key(args.sender_private_key, "SENDER_PRIVATE_KEY", args.sender_password, args.ask_again);
    HybridKeypair recipient;
    try {
        recipient = load_keypair_from_file(args.recipient_public_key, std::nullopt);
    } catch (...) {
        print_line(Stream::Err, "\u2717 Error: Could not load recipient's public key", kRed);
        print_line(Stream::Err, "  Use the *_public.key file (it should NOT be password protected).",
                   kYellow);
        throw;
    }
    const RecipientPublicKeys keys{recipient.public_key, recipient.pqc_public_key};
    {
        const ProgressReport progress("Encrypting", !args.quiet);
        hybrid_encrypt_file(input_path(args.input_file), output_path(output), keys,
                            sender.signing_private_key, sender.ml_dsa_65_private_key, progress.callback());
    }
    if (args.quiet) return;

    const Stream out = results_stream(output);
    print_line(out, "\u2713 Encrypted " + args.input_file + " \u2192 " + output, kGreen);
    print_line(out, "\U0001F512 Protected by classical AND post-quantum cryptography", kCyan);
    print_line(out, "\U0001F6E1\uFE0F  Quantum-resistant until 2050+", kMagenta);
    _print_promo(out);
}

void decrypt(const DecryptArgs& args) {
    const HybridKeypair recipient =
        load_private_key(args.recipient_private_key, "RECIPIENT_PRIVATE_KEY", args.password, args.ask_again);
    const HybridKeypair sender = load_public_key(args.sender_public_key, "SENDER_PUBLIC_KEY");
    const std::string output = args.output ? *args.output : naming::decrypted_file_name(args.encrypted_file);
    const Stream out = results_stream(output);
    try {
        // The core's verification line: nowhere for a quiet run, to standard error when standard
        // output carries the file itself, with the progress line erased before it.
        const ProgressReport progress("Decrypting", !args.quiet);
        const auto verified = [&](std::string_view line) {
            if (!args.quiet) progress.print(out == Stream::Err ? std::cerr : std::cout, line);
        };
        hybrid_decrypt_file(input_path(args.encrypted_file), output_path(output), recipient,
                            sender.signing_public_key, sender.ml_dsa_65_public_key, progress.callback(), verified);
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::AuthenticationFailed) throw;
        throw HintedError(e, "'" + printable(args.encrypted_file) +
                                 "' was not encrypted for the private key in '" +
                                 printable(args.recipient_private_key) + "', or it was damaged.");
    }
    if (args.quiet) return;

    print_line(out, "\u2713 Decrypted " + args.encrypted_file + " \u2192 " + output, kGreen);
    print_line(out, "\U0001F513 Verified with both classical and PQC signatures", kCyan);
    _print_promo(out);
}

void info(const std::string& encrypted_file) {
    const json_file::Document doc = json_file::Document::read(input_path(encrypted_file));
    const std::string rule = separator();
    print_line(Stream::Out, "\n\U0001F510 Orrelin Encrypted File Info", Style{Colour::Cyan, true});
    print_line(Stream::Out, rule);
    if (!doc.root().is_object()) fail(ErrorKind::WrongType, "the crelt file does not hold a JSON object");

    print_line(Stream::Out, {{"Format version: "}, {field_text(doc, "format_version"), kYellow}});
    print_line(Stream::Out, {{"Tool version: "}, {field_text(doc, "tool_version"), kYellow}});
    print_line(Stream::Out, {{"Algorithm: "}, {field_text(doc, "algorithm"), kYellow}});
    print_line(Stream::Out, {{"Classical protection: "}, {"\u2713 X25519", kGreen}});
    print_line(Stream::Out, {{"Post-quantum protection: "}, {"\u2713 ML-KEM-768", kGreen}});
    print_line(Stream::Out, {{"Quantum resistant: "}, {"YES", Style{Colour::Green, true}}});
    print_line(Stream::Out, {{"Safe until: "}, {"2050+ (estimated)", kMagenta}});
    print_size_line(doc);
    print_line(Stream::Out, rule);
}

void _print_promo(Stream stream) {
    print_line(stream, "\n\u25C6 Updates: " + std::string(links::kMakerWebsite), kYellow);
    print_line(stream, "\u25C6 LinkedIn: " + std::string(links::kMakerLinkedIn), kYellow);
    print_line(stream, "If you use Orrelin, shoot me a message; I would love to hear about it.\n",
               kBrightMagenta);
}

}  // namespace orrelin::cli
