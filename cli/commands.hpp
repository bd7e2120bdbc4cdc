// The four commands of the tool. Each runs with its arguments already parsed and its
// password already taken, and lets every core error go to the caller.
#pragma once

#include <optional>
#include <string>

#include "core/types.hpp"

namespace orrelin::cli {

inline constexpr std::string_view kVersion = "0.3.0";

struct KeygenArgs {
    SecretString password;
    std::string output = "keypair.key";
};

struct EncryptArgs {
    std::string input_file;
    std::string recipient_public_key;
    std::string sender_private_key;
    SecretString sender_password;
    std::optional<std::string> output;
};

struct DecryptArgs {
    std::string encrypted_file;
    std::string recipient_private_key;
    std::string sender_public_key;
    SecretString password;
    std::optional<std::string> output;
};

// Raised by keygen for an empty password; the caller reports it like a core error.
class EmptyPassword : public std::runtime_error {
public:
    EmptyPassword() : std::runtime_error("An empty password is not accepted.") {}
};

void keygen(const KeygenArgs& args);
void encrypt(const EncryptArgs& args);
void decrypt(const DecryptArgs& args);
void info(const std::string& encrypted_file);

// The closing lines of encrypt and decrypt.
void _print_promo();

// Output names.
std::string public_key_file_name(const std::string& private_key_file);
std::string encrypted_file_name(const std::string& input_file);
std::string decrypted_file_name(const std::string& encrypted_file);

}  // namespace orrelin::cli
