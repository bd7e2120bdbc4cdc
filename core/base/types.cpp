/*
 * Wipes secrets from memory and carries failures: fail() throws an Error, whose constructor
 * records the call stack at that moment, so a handler can still read it after unwinding.
 */
#include "core/base/types.hpp"

#include <openssl/crypto.h>

#if defined(__GLIBC__)
#include <execinfo.h>
#endif

namespace orrelin {

void secure_wipe(void* p, std::size_t n) noexcept {
    // An empty buffer may come with a null pointer, so that case is a no-op.
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

std::string_view kind_name(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::InvalidToken:
            return "InvalidToken";
        case ErrorKind::FileNotFound:
            return "FileNotFound";
        case ErrorKind::PermissionDenied:
            return "PermissionDenied";
        case ErrorKind::IsADirectory:
            return "IsADirectory";
        case ErrorKind::TextDecodeError:
            return "TextDecodeError";
        case ErrorKind::MalformedJson:
            return "MalformedJson";
        case ErrorKind::WrongType:
            return "WrongType";
        case ErrorKind::MissingField:
            return "MissingField";
        case ErrorKind::Base64Error:
            return "Base64Error";
        case ErrorKind::InvalidValue:
            return "InvalidValue";
        case ErrorKind::AuthenticationFailed:
            return "AuthenticationFailed";
        case ErrorKind::PqcFailure:
            return "PqcFailure";
        case ErrorKind::OSError:
            return "OSError";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new kind lacks its name.
    return "Error";
}

Error::Error(ErrorKind kind, std::string message, Reason reason)
    : std::runtime_error(message), kind_(kind), reason_(reason), message_(std::move(message)) {
#if defined(__GLIBC__)
    void* frames[64];
    // At most 64 frames are kept; a deeper stack loses its outermost callers.
    int n = ::backtrace(frames, 64);
    // Frame 0 is this constructor; keep the rest.
    if (n > 1) trace_.assign(frames + 1, frames + n);
#endif
}

void fail(ErrorKind kind, std::string message, Reason reason) {
    throw Error(kind, std::move(message), reason);
}

}  // namespace orrelin
