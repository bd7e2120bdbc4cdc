// Files read whole or from start to end in pieces, with the errors of io/errors.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/base/types.hpp"
#include "core/io/source.hpp"
#include "core/sys/sys.hpp"

namespace orrelin::io {

// The whole file. A folder is IsADirectory.
Bytes read_all(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);

// The whole file (or its first line, with `line`: up to and with its first line feed), refused
// when it would take more than `limit` bytes: a regular file's size is checked on the open
// descriptor before a byte is read, and the bytes are counted as they come, so that a device, a
// FIFO and a file that grows stop one byte past the limit, in one buffer of at most `limit` + 1
// bytes that wipes itself. The refusal is InvalidValue, "'PATH' is too large for WHAT: more than
// LIMIT bytes" (`what`: "a key file", say); the file's own errors are read_all's.
SecretBytes read_bounded(const std::filesystem::path& path, std::size_t limit, std::string_view what,
                         bool line = false);
// read_bounded's refusal.
[[noreturn]] void fail_too_large(const std::filesystem::path& path, std::size_t limit, std::string_view what);

// A file read from its start to its end in pieces, with the errors of read_all.
class Input final : public Source {
public:
    explicit Input(const std::filesystem::path& path);
    // A regular file's size when it was opened (it may change while it is read); else 0.
    std::uint64_t size_hint() const noexcept override { return size_; }
    // A regular file, which can be read again; not a pipe, a terminal or a device.
    bool regular() const noexcept { return regular_; }
    // The next bytes, as many as fit in `out` unless the end comes first; 0 at the end.
    std::size_t read(std::span<std::uint8_t> out) override;

private:
    std::filesystem::path path_;
    sys::File file_;
    std::uint64_t size_ = 0;
    bool regular_ = false;
};

// True when both paths name one existing regular file (same device and inode), links followed.
// A terminal or a pipe named twice (/dev/stdin and /dev/stdout on one terminal) is not one file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orrelin::io
