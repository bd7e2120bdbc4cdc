/*
 * Turns what a file looks like, the place it was given for, or the error met while reading it,
 * into a plain sentence that tells the user what is wrong and which file to give instead. The
 * functions open no file and share no state: the caller finds out the look or the error first and
 * passes it in with the file's name, so they may be called in any order. Where the answer is
 * optional, nullopt means that there is no hint to give, not that the file is good.
 */
#include "core/hints.hpp"

namespace orrelin::hints {
namespace {

// The name goes in byte for byte, with nothing escaped: x.key (5 bytes) becomes 'x.key' (7 bytes),
// hence the 2 added to the reserved size.
std::string quoted(std::string_view file) {
    std::string q;
    q.reserve(file.size() + 2);
    q += '\'';
    q += file;
    q += '\'';
    return q;
}

}  // namespace

// The slot is chosen first, then the look within it; nullopt means the look fits the slot. The
// inner switches have no default, so a compiler that warns about unhandled enumerators can point
// at each one when a FileLook is added.
std::optional<std::string> wrong_file(Slot slot, FileLook look, std::string_view file) {
    const std::string name = quoted(file);
    switch (slot) {
        case Slot::OwnPrivateKey:
            switch (look) {
                case FileLook::SealedKeyFile:
                    return std::nullopt;
                case FileLook::PublicKeyFile:
                    return name +
                           " is a public key file; give your own private key file here (NAME.key, sealed "
                           "with "
                           "your password).";
                // Private keys alone are not enough for this slot: only the sealed form is
                // accepted.
                case FileLook::PlainPrivateKeyFile:
                    return name +
                           " holds private keys without a password; give your sealed private key file here "
                           "(NAME.key).";
                case FileLook::CreltFile:
                    return name +
                           " is an encrypted file, not a key file; give your own private key file here "
                           "(NAME.key).";
                // This break leaves only the inner switch and lands on the general answer below
                // it, not on the next slot.
                case FileLook::Other:
                    break;
            }
            return name +
                   " is not a key file; give your own private key file here (NAME.key, made with your "
                   "keypair).";
        case Slot::OtherPublicKey:
            switch (look) {
                case FileLook::PublicKeyFile:
                    return std::nullopt;
                // Sealed or not, a private key gets the same answer here, because the slot is for
                // somebody else's file and the warning against handing one over applies to both.
                case FileLook::SealedKeyFile:
                case FileLook::PlainPrivateKeyFile:
                    return name +
                           " is a private key file; give the other person's public key file here "
                           "(NAME_public.key), and never hand your private key file to anyone.";
                case FileLook::CreltFile:
                    return name +
                           " is an encrypted file, not a key file; give the other person's public key file "
                           "here "
                           "(NAME_public.key).";
                case FileLook::Other:
                    break;
            }
            return name +
                   " is not a key file; give the other person's public key file here (NAME_public.key).";
        case Slot::EncryptedFile:
            switch (look) {
                case FileLook::CreltFile:
                // An unrecognised look is let through, unlike in the other slots. If reading the
                // file then fails, not_an_encrypted_file can word that error.
                case FileLook::Other:
                    return std::nullopt;
                case FileLook::SealedKeyFile:
                case FileLook::PlainPrivateKeyFile:
                case FileLook::PublicKeyFile:
                    break;
            }
            return name + " is a key file, not an encrypted file; give the .crelt file here.";
        case Slot::AnyKeyFile:
            switch (look) {
                case FileLook::SealedKeyFile:
                case FileLook::PublicKeyFile:
                case FileLook::PlainPrivateKeyFile:
                    return std::nullopt;
                case FileLook::CreltFile:
                    return name +
                           " is an encrypted file, not a key file; give a key file here (NAME.key or "
                           "NAME_public.key).";
                case FileLook::Other:
                    break;
            }
            return name + " is not a key file; give a key file here (NAME.key or NAME_public.key).";
    }
    // Reached only if slot holds a value that no case names; without it such a call would run off
    // the end of the function, which is undefined behaviour.
    return std::nullopt;
}

std::string wrong_password(std::string_view file) {
    return "The password does not open " + quoted(file) +
           ". Passwords are case-sensitive: check Caps Lock and the keyboard layout, and try again.";
}

// Both names appear because the wrong public key and a changed file lead to the same failure. The
// two parameters have the same type, so swapping them compiles and blames the wrong file.
std::string signatures_do_not_hold(std::string_view encrypted_file, std::string_view sender_file) {
    return quoted(encrypted_file) + " was not signed by the owner of " + quoted(sender_file) +
           ", or was changed after it was signed. Check that this is the sender's public key file; if it is, "
           "do not trust the file.";
}

// The error kind decides first, and the look only refines it: MalformedJson with CreltFile reads
// as a file cut short, with any other look as the wrong file.
std::optional<std::string> not_an_encrypted_file(const Error& e, FileLook look, std::string_view file) {
    const std::string name = quoted(file);
    switch (e.kind()) {
        case ErrorKind::TextDecodeError:
            return name +
                   " is not text, so it is not an encrypted (.crelt) file; choose the .crelt file itself.";
        case ErrorKind::MalformedJson:
            if (look == FileLook::CreltFile)
                return name +
                       " ends early or is damaged: it starts as an encrypted file, but the rest is cut off "
                       "or "
                       "broken. Get the whole file again.";
            return name + " is not an encrypted (.crelt) file; choose the .crelt file itself.";
        case ErrorKind::WrongType:
        case ErrorKind::MissingField:
        case ErrorKind::InvalidValue:  // a JSON object without a crelt file's members fails the format check
            // Here the look overrules the error: saying that this is not an encrypted file would
            // be untrue.
            if (look == FileLook::CreltFile)
                return std::nullopt;  // an encrypted file with a fault of its own
            return name + " is not an encrypted (.crelt) file; choose the .crelt file itself.";
        // Other kinds, such as FileNotFound, do not show that the wrong sort of file was chosen.
        default:
            return std::nullopt;
    }
}

// Answers for the three key file looks and gives nullopt for the rest, Other included, since an
// unrecognised file cannot be described as a key file.
std::optional<std::string> info_on_key_file(FileLook look, std::string_view file) {
    const std::string name = quoted(file);
    switch (look) {
        case FileLook::PublicKeyFile:
            return name +
                   " is a public key file, not an encrypted file: it holds its owner's public keys, to "
                   "encrypt for them or to check what they signed.";
        case FileLook::SealedKeyFile:
            return name + " is a sealed private key file, not an encrypted file: keep it to yourself.";
        case FileLook::PlainPrivateKeyFile:
            return name +
                   " is a private key file without a password, not an encrypted file: keep it to yourself.";
        case FileLook::CreltFile:
        case FileLook::Other:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string one_input_file_per_run() {
    return "One input file per run; for several, run it once per file.";
}

}  // namespace orrelin::hints
