// The four commands of the tool. Each runs with its arguments already parsed and its
// password already taken, and lets every core error go to the caller.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/terminal.hpp"
#include "core/base/types.hpp"
#include "core/base/version.hpp"

namespace orrelin::cli {

struct KeygenArgs {
    SecretString password;
    std::string output = "keypair.key";
    bool quiet = false;  // no result lines
};

// File names as given ("-" included); the commands turn them into paths.
struct EncryptArgs {
    std::string input_file;
    std::string recipient_public_key;
    std::string sender_private_key;
    SecretString sender_password;
    std::optional<std::string> output;
    bool quiet = false;  // no result, verification or promotional lines, no progress line
};

struct DecryptArgs {
    std::string encrypted_file;
    std::string recipient_private_key;
    std::string sender_public_key;
    SecretString password;
    std::optional<std::string> output;
    bool quiet = false;
};

// The output file's name: --output, or the name made from the input's.
std::string output_of(const EncryptArgs& args);
std::string output_of(const DecryptArgs& args);

// Raised by keygen for an empty password; the caller reports it like a core error.
class EmptyPassword : public std::runtime_error {
public:
    EmptyPassword() : std::runtime_error("An empty password is not accepted.") {}
};

// An error that carries a hint line for the user, naming the file that is wrong and what to do;
// reported as the error itself, then the hint (in yellow).
class WithHint {
public:
    explicit WithHint(std::string hint) : hint_(std::move(hint)) {}
    virtual ~WithHint() = default;
    const std::string& hint() const noexcept { return hint_; }

private:
    std::string hint_;
};

// A core error with a hint.
class HintedError : public Error, public WithHint {
public:
    HintedError(const Error& error, std::string hint) : Error(error), WithHint(std::move(hint)) {}
};

// A file that cannot be what its argument takes, told from the file itself; not a core error.
class WrongFile : public std::runtime_error, public WithHint {
public:
    WrongFile(const std::string& message, std::string hint)
        : std::runtime_error(message), WithHint(std::move(hint)) {}
};

// An error's kind, and its message after ": " when it has one.
std::string error_text(const Error& e);

// Raised by keygen when its private key file exists: losing a private key loses every file
// encrypted to it, so keygen never replaces one.
class KeyFileExists : public std::runtime_error {
public:
    explicit KeyFileExists(const std::string& path);
};

// Throws KeyFileExists when something other than a folder is at `private_key_file` (a folder is
// left to the write, which reports IsADirectory). Run before any prompt.
void refuse_existing_private_key(const std::string& private_key_file);

// Throws InvalidValue when the output file `output` is the private or the public key file of the
// same command, so that a command never replaces a key file it reads (the only copy of a private
// key, perhaps): run before any prompt, and before anything is read or written.
void refuse_key_files_as_output(const std::string& output, const std::string& private_key_file,
                                const std::string& public_key_file);

// Asks for the password of the sealed key file `key_file`.
using AskFor = std::function<SecretString(const std::string& key_file)>;

struct FingerprintArgs {
    std::vector<std::string> key_files;
    std::optional<SecretString> password;  // for every sealed key file; else `ask` is asked, once a file
    AskFor ask;
    bool qr = false;  // each fingerprint also as a QR code
};

void keygen(const KeygenArgs& args);
void encrypt(const EncryptArgs& args);
void decrypt(const DecryptArgs& args);
void info(const std::string& encrypted_file);
// Returns the exit status: 1 when any file had no fingerprint (every other file is still shown).
int fingerprint(const FingerprintArgs& args);

// The closing lines of encrypt and decrypt; on standard error when standard output carries the
// file itself.
void _print_promo(Stream stream = Stream::Out);

// "-" in place of a file name: standard input as INPUT_FILE or ENCRYPTED_FILE, standard output
// as --output. A file of that name is written "./-".
inline constexpr std::string_view kStandardStream = "-";
inline bool is_standard_stream(std::string_view name) {
    return name == kStandardStream;
}

// The path the core reads or writes for a file name as given: "-" is this process's standard
// input or output, which the core reads once, whole, and writes only after success.
std::string input_path(const std::string& name);
std::string output_path(const std::string& name);

// Whether `path` may be given a default output name: a regular file (or a folder, which the
// core refuses to read) that is not one of the descriptor names (/dev/stdin, /dev/fd/N,
// /proc/self/fd/N), whose names say nothing of a file. Pipes and devices have none.
bool has_default_output_name(const std::string& path);

}  // namespace orrelin::cli
