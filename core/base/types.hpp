// Shared records, byte buffers and the one error type of the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orrelin {

// Overwrites memory in a way the optimiser may not drop.
void secure_wipe(void* p, std::size_t n) noexcept;

// Asks for huge pages on the whole 2 MiB pages inside a large buffer not yet touched: a page
// fault per 4 KiB is a large part of the time spent on a fresh buffer of a gigabyte, in virtual
// machines above all. Does nothing where the system has no such advice.
void advise_huge_pages(void* p, std::size_t n) noexcept;

// Allocator that wipes every block before handing it back, for buffers that hold secrets.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// Private keys, shared secrets, file keys, derived keys, plaintext key files.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline ByteView as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The names are shown to users ("Error: InvalidToken"), so they are spelled as the kinds.
enum class ErrorKind {
    InvalidToken,
    FileNotFound,
    PermissionDenied,
    IsADirectory,
    TextDecodeError,
    MalformedJson,
    WrongType,
    MissingField,
    Base64Error,
    InvalidValue,
    AuthenticationFailed,
    PqcFailure,
    OSError,  // any other failure the operating system reports (a full disk, a quota, ...)
};

std::string_view kind_name(ErrorKind kind) noexcept;

// Which check failed, for the failures that a front end explains in words of its own (a hint, the
// step that failed): the front ends test this, never the message's wording. None for the others.
enum class Reason {
    None,
    SignaturesDoNotHold,  // InvalidValue: either signature does not hold
    KeyMismatch,          // InvalidValue: the two unwrapped file keys differ
    UnsupportedFormat,    // InvalidValue: a format_version other than 1
    OutputIsInput,        // InvalidValue: the output file is the input file
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, std::string message, Reason reason = Reason::None);

    ErrorKind kind() const noexcept { return kind_; }
    Reason reason() const noexcept { return reason_; }
    std::string_view name() const noexcept { return kind_name(kind_); }
    const std::string& message() const noexcept { return message_; }
    // Return addresses at the throw point, innermost first (empty where unsupported).
    const std::vector<void*>& trace() const noexcept { return trace_; }

private:
    ErrorKind kind_;
    Reason reason_;
    std::string message_;
    std::vector<void*> trace_;
};

[[noreturn]] void fail(ErrorKind kind, std::string message = {}, Reason reason = Reason::None);

// An operation ended because its caller asked it to stop (its progress callback said so): not a
// failure, and so not an Error. What the operation had made is gone; nothing was published.
class Stopped : public std::exception {
public:
    const char* what() const noexcept override { return "stopped at the caller's request"; }
};

// One user's four key pairs. Private fields are empty in a public-only keypair.
struct HybridKeypair {
    SecretBytes private_key;          // X25519, raw 32 bytes
    Bytes public_key;                 // X25519, raw 32 bytes
    SecretBytes pqc_private_key;      // ML-KEM-768 decapsulation key
    Bytes pqc_public_key;             // ML-KEM-768 encapsulation key
    SecretBytes signing_private_key;  // Ed25519, raw 32 bytes
    Bytes signing_public_key;         // Ed25519, raw 32 bytes
    SecretBytes ml_dsa_65_private_key;
    Bytes ml_dsa_65_public_key;
    std::string algorithm;
    std::string signing_algorithm;
};

struct RecipientPublicKeys {
    Bytes classical_public_key;  // X25519, raw 32 bytes
    Bytes pqc_public_key;        // ML-KEM-768
};

struct SignaturePair {
    Bytes ed25519_signature;
    Bytes ml_dsa_65_signature;
};

}  // namespace orrelin
