// Plain words for the common failures: one line each, naming the file and what to do, shown by
// both front ends after the error lines they already print. The front end decides when a hint
// applies (it knows which file played which part); these functions only word it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/types.hpp"
#include "core/keys.hpp"

namespace orrelin::hints {

// The part a file plays in an operation.
enum class Slot {
    OwnPrivateKey,   // the user's own sealed private key file
    OtherPublicKey,  // the other person's public key file
    EncryptedFile,   // a crelt file to decrypt or to show
    AnyKeyFile,      // a key file of either kind, whose fingerprint is asked for
};

// When a file cannot be what its slot takes, from its look alone (so before any password is
// asked); nothing when it may be.
std::optional<std::string> wrong_file(Slot slot, FileLook look, std::string_view file);

// The password did not open the sealed private key file `file`.
std::string wrong_password(std::string_view file);

// The signatures of `encrypted_file` do not hold against the public key file `sender_file`.
std::string signatures_do_not_hold(std::string_view encrypted_file, std::string_view sender_file);

// Reading `file` as an encrypted file failed with `e`: it ends early, is not text, or is not an
// encrypted file at all. Nothing for errors of another sort (a missing file says enough).
std::optional<std::string> not_an_encrypted_file(const Error& e, FileLook look, std::string_view file);

// `info` was given a key file: what it is instead (nothing when it is not a key file).
std::optional<std::string> info_on_key_file(FileLook look, std::string_view file);

// More than one input file given to one encryption or decryption.
std::string one_input_file_per_run();

}  // namespace orrelin::hints
