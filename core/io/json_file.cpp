// The file's source for the JSON reader (core/text/json_reader.hpp): one buffer, refilled as the
// reader goes. A JSON error is held until the rest of the file has been checked as UTF-8, since
// invalid UTF-8 anywhere is the error json::parse reports first; its line and column are counted
// afterwards, in a second pass over the file up to the error, as errors are rare and the counting
// would slow every byte.
#include "core/io/json_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "core/base/crc32c.hpp"
#include "core/io/input.hpp"
#include "core/io/output.hpp"
#include "core/io/spool_sink.hpp"
#include "core/sys/sys.hpp"
#include "core/text/json_reader.hpp"
#include "core/text/repr.hpp"
#include "core/text/scan.hpp"
#include "core/text/utf8.hpp"

namespace orrelin::json_file {

namespace fs = std::filesystem;

struct Document::State {
    fs::path path;
    Options options;
    json::Value root;
    mutable sys::File file;  // the file itself, or the scratch copy of a pipe
    // read_around: the value taken on trust, and whether it has been read whole and found plain.
    std::optional<json::FileString> assumed;
    mutable std::atomic<bool> confirmed{true};
};

namespace {

void check(int err, const fs::path& path) {
    if (err != 0) io::fail_os(err, path);
}

[[noreturn]] void fail_changed(const fs::path& path) {
    fail(ErrorKind::OSError, text::python_repr(path.string()) + " changed while it was being read");
}

using json_reader::SyntaxError;

// The file read once, front to back, through one buffer; a copy goes to `copy` when given.
class Input {
public:
    Input(sys::File& source, sys::File* copy, const fs::path& path, std::size_t capacity)
        : source_(source), copy_(copy), path_(path), buf_(capacity) {}

    // False at the end of the file; else at least one unread byte is in the buffer.
    bool fill() {
        if (pos_ < len_) return true;
        if (eof_) return false;
        base_ += len_;
        pos_ = len_ = 0;
        std::size_t got = 0;
        check(source_.read(buf_.data(), buf_.size(), got), path_);
        if (got == 0) {
            eof_ = true;
            utf8_.finish(base_);
            return false;
        }
        if (copy_) io::write_scratch(*copy_, buf_.data(), got, base_, path_);  // while the folder has room
        utf8_.feed(buf_.data(), buf_.data() + got, base_);
        len_ = got;
        return true;
    }
    int peek() { return fill() ? static_cast<unsigned char>(buf_[pos_]) : -1; }
    void advance() noexcept { ++pos_; }
    std::uint64_t offset() const noexcept { return base_ + pos_; }
    // The unread bytes of the buffer.
    const char* begin() const noexcept { return buf_.data() + pos_; }
    const char* end() const noexcept { return buf_.data() + len_; }
    void skip(std::size_t n) noexcept { pos_ += n; }
    void drain() {
        while (fill()) pos_ = len_;
    }

private:
    sys::File& source_;
    sys::File* copy_;
    const fs::path& path_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, len_ = 0;
    std::uint64_t base_ = 0;
    bool eof_ = false;
    text::Utf8Validator utf8_;
};

// Reads [offset, offset + length) of `file` in pieces of at most `capacity` bytes; a short
// file is a change.
template <class Piece>
void read_range(sys::File& file, const fs::path& path, std::uint64_t offset, std::uint64_t length,
                std::vector<char>& buf, Piece&& piece) {
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
        std::size_t got = 0;
        check(file.read_at(buf.data(), want, offset, got), path);
        if (got == 0) fail_changed(path);
        piece(std::string_view(buf.data(), got), offset);
        offset += got;
        length -= got;
    }
}

// Where a JSON error is, as a reader of the decoded text counts: line, column, characters.
[[noreturn]] void fail_json_at(sys::File& file, const fs::path& path, const SyntaxError& e,
                               std::size_t capacity) {
    std::vector<char> buf(capacity);
    json_reader::Place place;
    read_range(file, path, 0, e.at, buf, [&](std::string_view piece, std::uint64_t) { place.pass(piece); });
    json::detail::fail_json(e.what, place.line, place.column, place.chars);
}

// Bytes at the end of `s` that begin a UTF-8 sequence not yet complete.
std::size_t incomplete_tail(std::string_view s) noexcept {
    const std::size_t n = s.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
        const auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xc0) == 0x80) continue;
        const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        return len > back ? back : 0;
    }
    return 0;
}

}  // namespace

Document::Document(std::unique_ptr<State> s) noexcept : s_(std::move(s)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::read(const fs::path& path, Options options) {
    options.buffer_bytes = std::max<std::size_t>(options.buffer_bytes, 1);
    auto s = std::make_unique<State>();
    s->path = path;
    s->options = options;

    sys::File source;
    check(sys::open_read(path, source), path);
    sys::Info info;
    check(source.info(info), path);
    if (info.type == sys::Type::Directory) io::fail_os(EISDIR, path);
    const bool rereadable = info.type == sys::Type::Regular;
    if (rereadable) {
        s->file = std::move(source);
    } else {
        check(sys::create_scratch(s->file), path);
    }
    sys::File& from = rereadable ? s->file : source;
    // A small file needs no more buffer than its size (the buffer is zero-filled when made).
    std::size_t capacity = options.buffer_bytes;
    std::uint64_t size = 0;
    if (rereadable && s->file.size(size) == 0)
        capacity = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size + 1));
    Input in(from, rereadable ? nullptr : &s->file, path, capacity);
    try {
        s->root = json_reader::Parser<Input>(in, s->options.inline_limit, s->options.held_limit).run();
    } catch (const SyntaxError& e) {
        // Invalid UTF-8 after the JSON error is the error to report; a pipe is not read to its
        // end for it (it may have none): its bytes read so far were checked.
        if (rereadable) in.drain();
        fail_json_at(s->file, path, e, options.buffer_bytes);
    }
    return Document(std::move(s));
}

namespace {

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The offset of the opening quote of the value of the top-level member `name` in `head` (a
// document's first bytes): the first string at depth 1 whose raw text is `name` and that is
// followed by a colon and a quote. Nothing when the head holds none.
std::optional<std::size_t> value_quote(std::string_view head, std::string_view name) {
    int depth = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
        const char c = head[i];
        if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']')
            --depth;
        if (c != '"') continue;
        std::size_t end = i + 1;  // the string's closing quote
        while (end < head.size() && head[end] != '"') end += head[end] == '\\' ? 2 : 1;
        if (end >= head.size()) return std::nullopt;
        if (depth == 1 && head.substr(i + 1, end - i - 1) == name) {
            std::size_t at = end + 1;
            while (at < head.size() && is_space(head[at])) ++at;
            if (at < head.size() && head[at] == ':') {
                ++at;
                while (at < head.size() && is_space(head[at])) ++at;
                if (at < head.size() && head[at] == '"') return at;
                return std::nullopt;
            }
        }
        i = end;
    }
    return std::nullopt;
}

// Only bytes 0x20..0x7E other than a quote and a backslash (json::FileString::plain).
bool plain_bytes(std::string_view piece) noexcept {
    const char* end = piece.data() + piece.size();
    return text::find_string_stop(piece.data(), end, true) == end;
}

}  // namespace

std::optional<Document> Document::read_around(const fs::path& path, std::string_view name, Options options) {
    options.buffer_bytes = std::max<std::size_t>(options.buffer_bytes, 1);
    // The file's errors are read()'s, met at the same step.
    sys::File file;
    check(sys::open_read(path, file), path);
    sys::Info info;
    check(file.info(info), path);
    if (info.type != sys::Type::Regular) return std::nullopt;
    std::uint64_t size = 0;
    check(file.size(size), path);
    const std::size_t budget = options.inline_limit;
    auto read_at = [&](std::uint64_t offset, std::size_t n, std::string& out) {
        out.resize(n);
        std::size_t got = 0;
        check(file.read_at(out.data(), n, offset, got), path);
        return got == n;  // else the file shrank under us: read() decides what that is
    };
    std::string head;
    if (!read_at(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, budget)), head))
        return std::nullopt;
    const std::optional<std::size_t> open = value_quote(head, name);
    if (!open) return std::nullopt;
    head.resize(*open + 1);
    // The value ends at the first quote of the file's last bytes (there may be no more of them
    // than the budget leaves): a guess that reading the value confirms or refutes.
    const std::uint64_t rest = size - head.size();
    const auto tail_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(rest, budget - head.size()));
    std::string tail;
    if (!read_at(size - tail_bytes, tail_bytes, tail)) return std::nullopt;
    const std::size_t close = tail.find('"');
    if (close == std::string::npos) return std::nullopt;
    const std::uint64_t value_end = size - tail_bytes + close;  // the closing quote's offset
    const std::uint64_t length = value_end - head.size();
    if (length <= options.inline_limit) return std::nullopt;
    tail.erase(0, close);
    // A second member of that name after it would be the one read() keeps.
    if (tail.find(std::string(1, '"').append(name).append(1, '"')) != std::string::npos) return std::nullopt;

    json::Value root;
    try {
        root = json::parse(head + tail);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!root.is_object()) return std::nullopt;
    json::Member* member = nullptr;
    for (json::Member& m : root.as_object())
        if (m.name == name) member = &m;
    if (member == nullptr || !member->value.is_string() || !member->value.as_string().empty())
        return std::nullopt;
    const json::FileString assumed{head.size(), length, 0, true};
    member->value = json::Value(assumed);

    auto s = std::make_unique<State>();
    s->path = path;
    s->options = options;
    s->root = std::move(root);
    s->file = std::move(file);
    s->assumed = assumed;
    s->confirmed = false;
    return Document(std::move(s));
}

bool Document::confirmed() const noexcept {
    return s_->confirmed.load();
}

const json::Value& Document::root() const noexcept {
    return s_->root;
}

const Options& Document::options() const noexcept {
    return s_->options;
}

std::string Document::string(const json::Value& v) const {
    if (v.is_string()) return v.as_string();
    std::string out;
    for_each_piece(v, [&](std::string_view piece) { out += piece; });
    return out;
}

json::Value Document::load(const json::Value& v) const {
    if (v.is_file_string()) return json::Value(string(v));
    if (v.is_array()) {
        json::Array a;
        a.reserve(v.as_array().size());
        for (const json::Value& item : v.as_array()) a.push_back(load(item));
        return json::Value(std::move(a));
    }
    if (v.is_object()) {
        json::Object o;
        o.reserve(v.as_object().size());
        for (const json::Member& m : v.as_object()) o.push_back(json::Member{m.name, load(m.value)});
        return json::Value(std::move(o));
    }
    return v;
}

void Document::for_each_piece(const json::Value& v, const std::function<void(std::string_view)>& f) const {
    if (v.is_string()) {
        if (!v.as_string().empty()) f(v.as_string());
        return;
    }
    const json::FileString& fs = v.as_file_string();
    std::vector<char> buf(
        static_cast<std::size_t>(std::min<std::uint64_t>(s_->options.buffer_bytes, fs.length + 1)));
    std::uint32_t crc = 0;
    if (s_->assumed && fs == *s_->assumed) {
        // Taken on trust when the document was made: found plain now, or the document is not
        // the one assumed; once found plain, anything else is the file changing.
        read_range(s_->file, s_->path, fs.offset, fs.length, buf, [&](std::string_view piece, std::uint64_t) {
            if (!plain_bytes(piece)) {
                if (s_->confirmed) fail_changed(s_->path);
                throw NotAsRead();
            }
            f(piece);
        });
        s_->confirmed = true;
        return;
    }
    if (fs.plain) {
        read_range(s_->file, s_->path, fs.offset, fs.length, buf, [&](std::string_view piece, std::uint64_t) {
            crc = crc32c::extend(crc, as_bytes(piece));
            f(piece);
        });
    } else {
        // The file may have changed since it was read: anything it no longer holds is that change.
        json_reader::Unescaper unescaper;
        text::Utf8Validator utf8;
        std::string out;
        bool plain = false;
        read_range(s_->file, s_->path, fs.offset, fs.length, buf,
                   [&](std::string_view piece, std::uint64_t at) {
                       crc = crc32c::extend(crc, as_bytes(piece));
                       const char* end = piece.data() + piece.size();
                       try {
                           utf8.feed(piece.data(), end, at);
                           if (unescaper.run(piece.data(), end, at, &out, plain) != end)
                               fail_changed(s_->path);
                       } catch (const SyntaxError&) {
                           fail_changed(s_->path);
                       } catch (const Error& e) {
                           if (e.kind() != ErrorKind::TextDecodeError) throw;
                           fail_changed(s_->path);
                       }
                       const std::size_t hold = incomplete_tail(out);
                       if (out.size() > hold) f(std::string_view(out).substr(0, out.size() - hold));
                       out.erase(0, out.size() - hold);
                   });
        if (!unescaper.finish(&out) || incomplete_tail(out) != 0) fail_changed(s_->path);
        if (!out.empty()) f(out);
    }
    if (crc != fs.crc) fail_changed(s_->path);
}

}  // namespace orrelin::json_file
