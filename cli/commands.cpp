#include "cli/commands.hpp"

#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/progress.hpp"
#include "cli/qr.hpp"
#include "cli/terminal.hpp"
#include "core/crelt/info.hpp"
#include "core/crelt/naming.hpp"
#include "core/fingerprint.hpp"
#include "core/hints.hpp"
#include "core/hybrid.hpp"
#include "core/io/input.hpp"
#include "core/io/json_file.hpp"
#include "core/keys.hpp"
#include "core/text/json.hpp"
#include "front/links.hpp"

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

std::string quoted(const std::string& file) {
    return "'" + printable(file) + "'";
}

// The look of `file`, or nothing when it cannot be read (its load then says why).
std::optional<FileLook> look_of(const std::string& file) {
    try {
        return look_at_file(file);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Why `password` did not open the private key file `path`, told from what the file is, or
// nothing when the file says no more than the error does.
std::optional<std::string> own_key_hint(const Error& e, const std::string& path,
                                        const SecretString& password) {
    const std::optional<FileLook> look = look_of(path);
    if (!look) return std::nullopt;
    if (*look == FileLook::SealedKeyFile) {
        // An empty password reads the file as a plain key file, which a sealed one is not.
        if (password.empty())
            return "nothing was typed; " + quoted(path) + " is a sealed key file: type its password.";
        if (e.kind() == ErrorKind::InvalidToken) return hints::wrong_password(printable(path));
        return std::nullopt;
    }
    return hints::wrong_file(hints::Slot::OwnPrivateKey, *look, printable(path));
}

// Loads the user's own private key file with the one password given or typed; a failure is the
// core's error, with a hint saying what to check.
HybridKeypair load_private_key(const std::string& path, const SecretString& password) {
    try {
        return load_keypair_from_file(path, std::string_view(password));
    } catch (const Error& e) {
        const std::optional<std::string> hint = own_key_hint(e, path, password);
        if (!hint) throw;
        throw HintedError(e, *hint);
    }
}

// Adds the hint for a file in `slot` that cannot be what the slot takes: the other person's
// public key's place, or the user's own private key's (a public key file read with an empty
// password, whose empty private keys failed in the core).
[[noreturn]] void rethrow_with_slot_hint(const Error& e, hints::Slot slot, const std::string& path) {
    const std::optional<FileLook> look = look_of(path);
    if (!look) throw;
    const std::optional<std::string> hint = hints::wrong_file(slot, *look, printable(path));
    if (!hint) throw;
    throw HintedError(e, *hint);
}

// Loads the other person's public key file.
HybridKeypair load_public_key(const std::string& path) {
    try {
        return load_keypair_from_file(path, std::nullopt);
    } catch (const Error& e) {
        rethrow_with_slot_hint(e, hints::Slot::OtherPublicKey, path);
    }
}

void print_recipient_load_failed() {
    print_line(Stream::Err, "\u2717 Error: Could not load recipient's public key", kRed);
    print_line(Stream::Err, "  Use the *_public.key file (it should NOT be password protected).", kYellow);
}

// Adds the hint for an encrypted file that is not one (cut short, not text, another file).
[[noreturn]] void rethrow_with_crelt_hint(const Error& e, const std::string& encrypted_file) {
    if (is_standard_stream(encrypted_file)) throw;  // read once; there is nothing to look at again
    const std::optional<FileLook> look = look_of(encrypted_file);
    if (!look) throw;
    const std::optional<std::string> hint = hints::not_an_encrypted_file(e, *look, printable(encrypted_file));
    if (!hint) throw;
    throw HintedError(e, *hint);
}

// The fingerprint of a keypair that was read from `file`, or why it has none.
std::string fingerprint_or_reason(const HybridKeypair& keypair) {
    try {
        return key_fingerprint(keypair);
    } catch (const Error& e) {
        return "none (" + printable(e.message()) + ")";
    }
}

// Where the result lines of a command that writes `output` go: standard output, unless that
// carries the file's own bytes.
Stream results_stream(const std::string& output) {
    return is_standard_stream(output) ? Stream::Err : Stream::Out;
}

}  // namespace

std::string error_text(const Error& e) {
    if (e.message().empty()) return std::string(e.name());
    return std::string(e.name()) + ": " + printable(e.message());
}

void refuse_key_files_as_output(const std::string& output, const std::string& private_key_file,
                                const std::string& public_key_file) {
    // "-" too: standard output may be the key file itself (">> bob.key").
    for (const auto& [key_file, what] :
         {std::pair{&private_key_file, "private key file"}, std::pair{&public_key_file, "public key file"}}) {
        if (io::same_file(*key_file, output_path(output))) {
            throw Error(ErrorKind::InvalidValue, "The output file '" + output + "' is the " + what + " '" +
                                                     *key_file + "'; choose another output file.");
        }
    }
}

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

std::string output_of(const EncryptArgs& args) {
    return args.output ? *args.output : naming::encrypted_file_name(args.input_file);
}

std::string output_of(const DecryptArgs& args) {
    return args.output ? *args.output : naming::decrypted_file_name(args.encrypted_file);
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
    print_line(Stream::Out, "\nFingerprint: " + key_fingerprint(keypair));
    print_line(Stream::Out,
               "  Compare it with whoever receives " + public_key_file + ", in person or by phone.", kYellow);
}

void encrypt(const EncryptArgs& args) {
    const std::string output = output_of(args);
    const HybridKeypair sender = load_private_key(args.sender_private_key, args.sender_password);
    HybridKeypair recipient;
    try {
        recipient = load_keypair_from_file(args.recipient_public_key, std::nullopt);
    } catch (const Error& e) {
        print_recipient_load_failed();
        rethrow_with_slot_hint(e, hints::Slot::OtherPublicKey, args.recipient_public_key);
    } catch (...) {
        print_recipient_load_failed();
        throw;
    }
    const RecipientPublicKeys keys{recipient.public_key, recipient.pqc_public_key};
    try {
        const ProgressReport progress("Encrypting", !args.quiet);
        hybrid_encrypt_file(input_path(args.input_file), output_path(output), keys,
                            sender.signing_private_key, sender.ml_dsa_65_private_key, progress.callback());
    } catch (const Error& e) {
        if (sender.signing_private_key.empty() || sender.ml_dsa_65_private_key.empty())
            rethrow_with_slot_hint(e, hints::Slot::OwnPrivateKey, args.sender_private_key);
        throw;
    }
    if (args.quiet) return;

    const Stream out = results_stream(output);
    print_line(out, "\u2713 Encrypted " + printable(args.input_file) + " \u2192 " + printable(output),
               kGreen);
    print_line(out, "\U0001F512 Protected by classical AND post-quantum cryptography", kCyan);
    print_line(out, "\U0001F6E1\uFE0F  Quantum-resistant until 2050+", kMagenta);
    _print_promo(out);
    print_line(out, "Encrypted for the owner of " + printable(args.recipient_public_key) + ", fingerprint " +
                        fingerprint_or_reason(recipient));
}

void decrypt(const DecryptArgs& args) {
    const HybridKeypair recipient = load_private_key(args.recipient_private_key, args.password);
    const HybridKeypair sender = load_public_key(args.sender_public_key);
    const std::string output = output_of(args);
    const Stream out = results_stream(output);
    try {
        // The core's verification line: nowhere for a quiet run, to standard error when standard
        // output carries the file itself, with the progress line erased before it.
        const ProgressReport progress("Decrypting", !args.quiet);
        const auto verified = [&](std::string_view line) {
            if (!args.quiet) progress.print(out == Stream::Err ? std::cerr : std::cout, line);
        };
        hybrid_decrypt_file(input_path(args.encrypted_file), output_path(output), recipient,
                            sender.signing_public_key, sender.ml_dsa_65_public_key, progress.callback(),
                            verified);
    } catch (const Error& e) {
        if (recipient.private_key.empty() || recipient.pqc_private_key.empty())
            rethrow_with_slot_hint(e, hints::Slot::OwnPrivateKey, args.recipient_private_key);
        if (e.kind() == ErrorKind::AuthenticationFailed) {
            throw HintedError(e, "'" + printable(args.encrypted_file) +
                                     "' was not encrypted for the private key in '" +
                                     printable(args.recipient_private_key) + "', or it was damaged.");
        }
        if (e.reason() == Reason::SignaturesDoNotHold) {
            throw HintedError(e, hints::signatures_do_not_hold(printable(args.encrypted_file),
                                                               printable(args.sender_public_key)));
        }
        rethrow_with_crelt_hint(e, args.encrypted_file);
    }
    if (args.quiet) return;

    print_line(out, "\u2713 Decrypted " + printable(args.encrypted_file) + " \u2192 " + printable(output),
               kGreen);
    print_line(out, "\U0001F513 Verified with both classical and PQC signatures", kCyan);
    _print_promo(out);
    print_line(out, "Signed by the owner of " + printable(args.sender_public_key) + ", fingerprint " +
                        fingerprint_or_reason(sender));
}

void info(const std::string& encrypted_file) {
    // What the file is, when it is a key file: said after the report, or after the error of a
    // file that is not text.
    const std::string name = printable(encrypted_file);
    const std::optional<FileLook> looked =
        is_standard_stream(encrypted_file) ? std::nullopt : look_of(encrypted_file);
    const FileLook look = looked.value_or(FileLook::Other);
    const std::optional<std::string> key_file_hint =
        looked ? hints::info_on_key_file(look, name) : std::nullopt;
    const auto hint_for = [&](const Error& e) -> std::optional<std::string> {
        if (key_file_hint) return key_file_hint;
        if (!looked) return std::nullopt;
        return hints::not_an_encrypted_file(e, look, name);
    };
    std::optional<json_file::Document> read;
    try {
        read.emplace(json_file::Document::read(input_path(encrypted_file)));
    } catch (const Error& e) {
        const std::optional<std::string> hint = hint_for(e);
        if (!hint) throw;
        throw HintedError(e, *hint);
    }
    const json_file::Document& doc = *read;
    const std::string rule = separator();
    print_line(Stream::Out, "\n\U0001F510 Orrelin Encrypted File Info", Style{Colour::Cyan, true});
    print_line(Stream::Out, rule);
    if (!doc.root().is_object()) {
        const Error e(ErrorKind::WrongType, "the crelt file does not hold a JSON object");
        const std::optional<std::string> hint = hint_for(e);
        if (!hint) throw e;
        throw HintedError(e, *hint);
    }

    print_line(Stream::Out, {{"Format version: "}, {field_text(doc, "format_version"), kYellow}});
    print_line(Stream::Out, {{"Tool version: "}, {field_text(doc, "tool_version"), kYellow}});
    print_line(Stream::Out, {{"Algorithm: "}, {field_text(doc, "algorithm"), kYellow}});
    print_line(Stream::Out, {{"Classical protection: "}, {"\u2713 X25519", kGreen}});
    print_line(Stream::Out, {{"Post-quantum protection: "}, {"\u2713 ML-KEM-768", kGreen}});
    print_line(Stream::Out, {{"Quantum resistant: "}, {"YES", Style{Colour::Green, true}}});
    print_line(Stream::Out, {{"Safe until: "}, {"2050+ (estimated)", kMagenta}});
    print_size_line(doc);
    print_line(Stream::Out, rule);
    if (key_file_hint) {
        std::fflush(stdout);
        print_line(Stream::Err, "  " + *key_file_hint, kYellow);
    }
}

namespace {

// The keypair in `file` as its fingerprint needs it: a public key file, or any key file read
// directly, or a sealed one opened with its password.
HybridKeypair keypair_for_fingerprint(const FingerprintArgs& args, const std::string& file) {
    const FileLook look = look_at_file(file);
    switch (look) {
        case FileLook::PublicKeyFile:
        case FileLook::PlainPrivateKeyFile:
            return load_keypair_from_file(file, std::nullopt);
        case FileLook::SealedKeyFile:
            return load_private_key(file, args.password ? *args.password : args.ask(file));
        case FileLook::CreltFile:
            break;
        case FileLook::Other:
            // A broken key file, most likely: its load says what is wrong with it.
            try {
                return load_keypair_from_file(file, std::nullopt);
            } catch (const Error& e) {
                throw HintedError(e, *hints::wrong_file(hints::Slot::AnyKeyFile, look, printable(file)));
            }
    }
    const std::optional<std::string> hint = hints::wrong_file(hints::Slot::AnyKeyFile, look, printable(file));
    throw WrongFile("not a key file", hint.value_or(""));
}

void report_file_failure(const std::string& file, const std::string& what, const WithHint* hinted) {
    std::fflush(stdout);
    print_line(Stream::Err, "Error: " + quoted(file) + ": " + what);
    if (hinted != nullptr && !hinted->hint().empty()) print_line(Stream::Err, "  " + hinted->hint(), kYellow);
}

}  // namespace

int fingerprint(const FingerprintArgs& args) {
    int status = 0;
    for (const std::string& file : args.key_files) {
        std::string shown;
        try {
            shown = key_fingerprint(keypair_for_fingerprint(args, file));
        } catch (const Error& e) {
            report_file_failure(file, error_text(e), dynamic_cast<const WithHint*>(&e));
            status = 1;
            continue;
        } catch (const WrongFile& e) {
            report_file_failure(file, e.what(), &e);
            status = 1;
            continue;
        }
        print_line(Stream::Out, printable(file) + ": " + shown);
        if (args.qr && qr_codes_available()) print_qr_code(fingerprint_qr_text(shown));
    }
    if (args.qr && !qr_codes_available()) {
        print_line(Stream::Err,
                   "This build of orrelin draws no QR codes (it was built without libqrencode).");
    }
    return status;
}

void _print_promo(Stream stream) {
    print_line(stream, "\n\u25C6 Updates: " + std::string(links::kMakerWebsite), kYellow);
    print_line(stream, "\u25C6 LinkedIn: " + std::string(links::kMakerLinkedIn), kYellow);
    print_line(stream, "If you use Orrelin, shoot me a message; I would love to hear about it.\n",
               kBrightMagenta);
}

}  // namespace orrelin::cli
