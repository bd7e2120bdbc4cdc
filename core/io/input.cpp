/*
 * Reads files whole into one container or in pieces, turning system error codes into io errors
 * that carry the caller's path. Either way the file is opened first and its type asked of the open
 * file, so a folder is refused before any read and a size is taken from regular files alone. That
 * size is a starting guess: the end is where a read answers 0 bytes.
 */
#include "core/io/input.hpp"

#include <algorithm>
#include <cerrno>

#include "core/io/errors.hpp"

namespace orrelin::io {

namespace fs = std::filesystem;

namespace {

template <class Container>
Container read_whole(const fs::path& path) {
    sys::File in;
    check(sys::open_read(path, in), path);
    sys::Info info;
    check(in.info(info), path);
    if (info.type == sys::Type::Directory) fail_os(EISDIR, path);

    // The size is a hint only: files in /proc report 0, and a file may grow while being read.
    std::uint64_t hint = 0;
    if (info.type == sys::Type::Regular) check(in.size(hint), path);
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
            // Growing by half keeps the number of resizes small: with a hint of 0, a first probe
            // of 4096 bytes leaves a size of 6144, and the next read goes straight into the 2048
            // free ones.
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

Input::Input(const fs::path& path) : path_(path) {
    check(sys::open_read(path, file_), path);
    sys::Info info;
    check(file_.info(info), path);
    if (info.type == sys::Type::Directory) fail_os(EISDIR, path);
    if (info.type == sys::Type::Regular) check(file_.size(size_), path);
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
