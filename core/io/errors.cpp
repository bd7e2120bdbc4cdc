/*
 * Turns an errno value and a path into a thrown error whose kind callers can branch on.
 */
#include "core/io/errors.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "core/sys/sys.hpp"
#include "core/text/repr.hpp"

namespace orrelin::io {

namespace fs = std::filesystem;

void fail_os(int errnum, const fs::path& path) {
    // Kept for codes without a case, such as EIO; 0 would throw too, so check() tests for it
    // first.
    ErrorKind kind = ErrorKind::OSError;
    switch (errnum) {
        case ENOENT:
        // A parent in the path is not a directory, so the file named cannot exist.
        case ENOTDIR:
            kind = ErrorKind::FileNotFound;
            break;
        case EACCES:
        case EPERM:
            kind = ErrorKind::PermissionDenied;
            break;
        case EISDIR:
            kind = ErrorKind::IsADirectory;
            break;
        default:
            break;
    }
    fail(kind, sys::describe_error(errnum) + ": " + text::python_repr(path.string()));
}

}  // namespace orrelin::io
