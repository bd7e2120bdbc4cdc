/*
 * Forwards each call to the core's io functions unchanged, so that callers need only this small
 * interface and not the io headers.
 */
#include "core/process.hpp"

#include "core/io/errors.hpp"
#include "core/io/input.hpp"
#include "core/io/pending.hpp"

namespace orrelin {

void remove_unfinished_outputs() noexcept {
    io::remove_pending_temporaries();
}

std::string read_text_file(const std::filesystem::path& path) {
    return io::read_text(path);
}

void fail_on_file(int errnum, const std::filesystem::path& path) {
    io::fail_os(errnum, path);
}

}  // namespace orrelin
