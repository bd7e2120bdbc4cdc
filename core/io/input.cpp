#include "core/io/input.hpp"

#include <algorithm>
#include <cerrno>

#include "core/io/errors.hpp"
#include "core/text/repr.hpp"

namespace orrelin::io {

namespace fs = std::filesystem;

namespace {

// Opens `path` for reading into `in`: a folder is IsADirectory. Answers the file's type, and
// a regular file's size when it was opened in `size` (0 for anything else).
sys::Type open_file(const fs::path& path, sys::File& in, std::uint64_t& size) {
    check(sys::open_read(path, in), path);
    sys::Info info;
    check(in.info(info), path);
    if (info.type == sys::Type::Directory) fail_os(EISDIR, path);
    size = 0;
    if (info.type == sys::Type::Regular) check(in.size(size), path);
    return info.type;
}

template <class Container>
Container read_whole(const fs::path& path) {
    sys::File in;
    // The size is a hint only: files in /proc report 0, and a file may grow while being read.
    std::uint64_t hint = 0;
    open_file(path, in, hint);
    Container out;
    out.resize(static_cast<std::size_t>(hint));
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            // Full: probe for more before growing, so an exact size hint costs no reallocation.
            char probe[4096];
            std::size_t n = 0;
            check(in.read(probe, sizeof probe, n), path);
            if (n == 0) break;
            out.insert(out.end(), probe, probe + n);
            used += n;
            out.resize(std::max(out.size(), used + used / 2));
            continue;
        }
        std::size_t n = 0;
        check(in.read(reinterpret_cast<char*>(out.data()) + used, out.size() - used, n), path);
        if (n == 0) break;
        used += n;
    }
    out.resize(used);
    return out;
}

}  // namespace

void fail_too_large(const fs::path& path, std::size_t limit, std::string_view what) {
    fail(ErrorKind::InvalidValue, text::python_repr(path.string()) + " is too large for " +
                                      std::string(what) + ": more than " + std::to_string(limit) + " bytes");
}

SecretBytes read_bounded(const fs::path& path, std::size_t limit, std::string_view what, bool line) {
    sys::File in;
    std::uint64_t size = 0;
    const bool regular = open_file(path, in, size) == sys::Type::Regular;
    if (size > limit) fail_too_large(path, limit, what);

    // One byte more than the limit tells a file at the limit from a larger one. A line from
    // anything but a regular file is read a byte at a time, so that nothing after it is taken.
    SecretBytes out(static_cast<std::size_t>(regular ? size : limit) + 1);
    const std::size_t step = line && !regular ? 1 : out.size();
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (used > limit) fail_too_large(path, limit, what);
            out.resize(std::min(limit + 1, used * 2));  // a regular file that grew
        }
        std::size_t n = 0;
        check(in.read(out.data() + used, std::min(step, out.size() - used), n), path);
        if (n == 0) break;
        const auto* feed = line ? std::find(out.data() + used, out.data() + used + n, '\n') : nullptr;
        used += n;
        if (feed != nullptr && feed != out.data() + used) {
            used = static_cast<std::size_t>(feed - out.data()) + 1;
            break;
        }
    }
    if (used > limit) fail_too_large(path, limit, what);
    out.resize(used);
    return out;
}

Input::Input(const fs::path& path) : path_(path) {
    regular_ = open_file(path, file_, size_) == sys::Type::Regular;
}

std::size_t Input::read(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    check(file_.read(out.data(), out.size(), got), path_);
    return got;
}

Bytes read_all(const fs::path& path) {
    return read_whole<Bytes>(path);
}

std::string read_text(const fs::path& path) {
    return read_whole<std::string>(path);
}

bool same_file(const fs::path& a, const fs::path& b) {
    sys::Info info;
    // A path that cannot be examined answers false, not an error.
    return sys::info(a, true, info) == 0 && info.type == sys::Type::Regular && sys::same_file(a, b);
}

}  // namespace orrelin::io
