// The streaming reader. It follows json::parse step by step (core/json.cpp), through a buffer that
// may end anywhere: inside an escape, a UTF-8 sequence, a surrogate pair or a number. A JSON error
// is held until the rest of the file has been checked as UTF-8, since invalid UTF-8 anywhere is
// the error json::parse reports first; its line and column are counted afterwards, in a second
// pass over the file up to the error, as errors are rare and the counting would slow every byte.
#include "core/text/json_file.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include "core/crypto/crc32c.hpp"
#include "core/files.hpp"
#include "core/sys.hpp"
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
};

namespace {

void check(int err, const fs::path& path) {
    if (err != 0) files::fail_os(err, path);
}

[[noreturn]] void fail_changed(const fs::path& path) {
    fail(ErrorKind::OSError, text::python_repr(path.string()) + " changed while it was being read");
}

// A JSON error, held until the whole file is known to be UTF-8.
struct JsonError {
    const char* what;
    std::uint64_t at;
};

int hex_digit(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The inside of a string (what lies between its quotes), fed in pieces; escapes resolved as
// json::parse resolves them, a high surrogate escape waiting for a low one that may follow.
class Unescaper {
public:
    // Reads from p towards end (the first byte at offset `base`), appending the decoded text to
    // `out` when given; answers where it stopped: at the closing quote, or at end. Clears `plain`
    // on an escape or a byte outside 0x20..0x7E. Throws JsonError.
    const char* run(const char* p, const char* end, std::uint64_t base, std::string* out, bool& plain) {
        const char* const first = p;
        const auto at = [&](const char* q) { return base + static_cast<std::uint64_t>(q - first); };
        while (p < end) {
            switch (state_) {
                case State::Text: {
                    const char* q = text::find_string_stop(p, end, plain);
                    if (out) out->append(p, q);
                    p = q;
                    if (p == end) return end;
                    const auto c = static_cast<unsigned char>(*p);
                    if (c == '"') return p;
                    if (c == '\\') {
                        plain = false;
                        escape_at_ = at(p);
                        state_ = State::Escape;
                        ++p;
                    } else if (c < 0x20) {
                        throw JsonError{"Invalid control character at", at(p)};
                    } else {
                        plain = false;  // DEL or beyond ASCII: text, kept as it is
                    }
                    break;
                }
                case State::Escape: {
                    const char c = *p;
                    char decoded = 0;
                    switch (c) {
                        case '"':
                        case '\\':
                        case '/':
                            decoded = c;
                            break;
                        case 'b':
                            decoded = '\b';
                            break;
                        case 'f':
                            decoded = '\f';
                            break;
                        case 'n':
                            decoded = '\n';
                            break;
                        case 'r':
                            decoded = '\r';
                            break;
                        case 't':
                            decoded = '\t';
                            break;
                        case 'u':
                            start_hex(at(p), false);
                            ++p;
                            continue;
                        default:
                            throw JsonError{"Invalid \\escape", escape_at_};
                    }
                    if (out) *out += decoded;
                    state_ = State::Text;
                    ++p;
                    break;
                }
                case State::Hex: {
                    const int d = hex_digit(static_cast<unsigned char>(*p));
                    if (d < 0) throw JsonError{"Invalid \\uXXXX escape", u_at_};
                    hex_ = hex_ * 16 + static_cast<std::uint32_t>(d);
                    ++p;
                    if (++digits_ == 4) end_hex(out);
                    break;
                }
                case State::AfterHigh:
                    if (*p == '\\') {
                        escape_at_ = at(p);
                        state_ = State::AfterHighEscape;
                        ++p;
                    } else {
                        emit(out, high_);
                        state_ = State::Text;
                    }
                    break;
                case State::AfterHighEscape:
                    if (*p == 'u') {
                        start_hex(at(p), true);
                        ++p;
                    } else {
                        emit(out, high_);
                        state_ = State::Escape;  // this byte is the escape's letter
                    }
                    break;
            }
        }
        return end;
    }

    // The text ended before a closing quote.
    [[noreturn]] void fail_at_end(std::uint64_t open) const {
        if (state_ == State::Hex) throw JsonError{"Invalid \\uXXXX escape", u_at_};
        throw JsonError{"Unterminated string starting at", open};
    }

    // The end of a string's inside: a high surrogate still waiting is kept alone. False when the
    // inside ended in the middle of an escape.
    bool finish(std::string* out) {
        if (state_ == State::AfterHigh) {
            emit(out, high_);
            state_ = State::Text;
        }
        return state_ == State::Text;
    }

private:
    enum class State { Text, Escape, Hex, AfterHigh, AfterHighEscape };

    static void emit(std::string* out, std::uint32_t cp) {
        if (out) text::append_utf8(*out, cp);
    }

    void start_hex(std::uint64_t u_at, bool second) {
        u_at_ = u_at;
        second_ = second;
        hex_ = 0;
        digits_ = 0;
        state_ = State::Hex;
    }

    void end_hex(std::string* out) {
        if (second_) {
            if (hex_ >= 0xdc00 && hex_ <= 0xdfff) {
                emit(out, 0x10000 + ((high_ - 0xd800) << 10) + (hex_ - 0xdc00));
                state_ = State::Text;
                return;
            }
            // Not a pair: the high one stands alone, and this escape is read as a first one.
            emit(out, high_);
        }
        if (hex_ >= 0xd800 && hex_ <= 0xdbff) {
            high_ = hex_;
            state_ = State::AfterHigh;
        } else {
            emit(out, hex_);
            state_ = State::Text;
        }
    }

    State state_ = State::Text;
    std::uint64_t escape_at_ = 0, u_at_ = 0;
    std::uint32_t hex_ = 0, high_ = 0;
    int digits_ = 0;
    bool second_ = false;
};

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
        if (copy_) check(copy_->write(buf_.data(), got), path_);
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

struct Frame {
    json::Value value;  // an Array or an Object
    std::string key;
    std::unordered_map<std::string, std::size_t> index;  // name -> place, for repeated names
};

bool is_digit(int c) noexcept {
    return c >= '0' && c <= '9';
}

class Parser {
public:
    Parser(Input& in, const Options& options) : in_(in), options_(options) {}

    json::Value run() {
        std::vector<Frame> stack;
        skip_ws();
        for (;;) {
            json::Value v;
            const int c = in_.peek();
            if (c < 0) throw JsonError{"Expecting value", in_.offset()};
            if (c == '{' || c == '[') {
                if (stack.size() >= json::kMaxDepth) throw JsonError{"Nesting too deep", in_.offset()};
                in_.advance();
                skip_ws();
                const int close = c == '{' ? '}' : ']';
                if (in_.peek() == close) {
                    in_.advance();
                    v = c == '{' ? json::Value(json::Object{}) : json::Value(json::Array{});
                } else {
                    stack.emplace_back();
                    stack.back().value = c == '{' ? json::Value(json::Object{}) : json::Value(json::Array{});
                    if (c == '{') read_key(stack.back().key);
                    continue;
                }
            } else {
                v = scalar();
            }
            // v is complete: hand it to the enclosing containers, closing those that end here.
            for (;;) {
                if (stack.empty()) {
                    skip_ws();
                    if (in_.peek() >= 0) throw JsonError{"Extra data", in_.offset()};
                    return v;
                }
                Frame& f = stack.back();
                skip_ws();
                const bool object = f.value.is_object();
                if (object) {
                    add_member(f, std::move(v));
                } else {
                    f.value.as_array().push_back(std::move(v));
                }
                skip_ws();
                const int d = in_.peek();
                if (d == ',') {
                    in_.advance();
                    skip_ws();
                    if (object) read_key(f.key);
                    break;
                }
                if (d == (object ? '}' : ']')) {
                    in_.advance();
                    v = std::move(f.value);
                    stack.pop_back();
                    continue;
                }
                throw JsonError{"Expecting ',' delimiter", in_.offset()};
            }
        }
    }

private:
    void skip_ws() {
        for (int c = in_.peek(); c == ' ' || c == '\n' || c == '\r' || c == '\t'; c = in_.peek())
            in_.advance();
    }

    void read_key(std::string& key) {
        if (in_.peek() != '"')
            throw JsonError{"Expecting property name enclosed in double quotes", in_.offset()};
        read_string(&key);
        skip_ws();
        if (in_.peek() != ':') throw JsonError{"Expecting ':' delimiter", in_.offset()};
        in_.advance();
        skip_ws();
    }

    // A repeated name keeps its first place and takes the last value.
    static void add_member(Frame& f, json::Value&& v) {
        json::Object& obj = f.value.as_object();
        const auto [it, inserted] = f.index.emplace(f.key, obj.size());
        if (!inserted) {
            obj[it->second].value = std::move(v);
            return;
        }
        obj.push_back(json::Member{std::move(f.key), std::move(v)});
        f.key.clear();
    }

    json::Value scalar() {
        const int c = in_.peek();
        if (c == '"') return read_string(nullptr);
        if (c == '-' || is_digit(c)) return number();
        if (c == 't') return literal("true", json::Value(true));
        if (c == 'f') return literal("false", json::Value(false));
        if (c == 'n') return literal("null", json::Value(nullptr));
        throw JsonError{"Expecting value", in_.offset()};
    }

    json::Value literal(std::string_view word, json::Value v) {
        const std::uint64_t start = in_.offset();
        for (const char c : word) {
            if (in_.peek() != static_cast<unsigned char>(c)) throw JsonError{"Expecting value", start};
            in_.advance();
        }
        return v;
    }

    void take_digits(std::string& token) {
        for (int c = in_.peek(); is_digit(c); c = in_.peek()) {
            token += static_cast<char>(c);
            in_.advance();
        }
    }

    json::Value number() {
        const std::uint64_t start = in_.offset();
        std::string token;
        if (in_.peek() == '-') {
            token += '-';
            in_.advance();
        }
        const int first = in_.peek();
        if (!is_digit(first)) throw JsonError{"Expecting value", start};
        if (first == '0') {
            token += '0';
            in_.advance();
        } else {
            take_digits(token);
        }
        if (in_.peek() == '.') {
            const std::uint64_t at = in_.offset();
            token += '.';
            in_.advance();
            if (!is_digit(in_.peek())) throw JsonError{"Extra data", at};
            take_digits(token);
        }
        const int e = in_.peek();
        if (e == 'e' || e == 'E') {
            const std::uint64_t at = in_.offset();
            token += static_cast<char>(e);
            in_.advance();
            const int sign = in_.peek();
            if (sign == '+' || sign == '-') {
                token += static_cast<char>(sign);
                in_.advance();
            }
            if (!is_digit(in_.peek())) throw JsonError{"Extra data", at};
            take_digits(token);
        }
        return json::Value(json::detail::number_from_token(token));
    }

    // At the opening quote. A name (`key` given) is always read into memory; a value whose raw
    // text is longer than the inline limit becomes a FileString.
    json::Value read_string(std::string* key) {
        const std::uint64_t open = in_.offset();
        in_.advance();
        const std::uint64_t start = in_.offset();
        Unescaper unescaper;
        std::string text;
        bool keep = true, plain = true;
        std::uint32_t crc = 0;
        for (;;) {
            if (!in_.fill()) unescaper.fail_at_end(open);
            const char* b = in_.begin();
            const char* stop = unescaper.run(b, in_.end(), in_.offset(), keep ? &text : nullptr, plain);
            const auto n = static_cast<std::size_t>(stop - b);
            if (!key) crc = crc32c::extend(crc, ByteView(reinterpret_cast<const std::uint8_t*>(b), n));
            in_.skip(n);
            if (stop != in_.end()) break;
            if (keep && !key && in_.offset() - start > options_.inline_limit) {
                keep = false;
                std::string().swap(text);
            }
        }
        unescaper.finish(keep ? &text : nullptr);
        const std::uint64_t length = in_.offset() - start;
        in_.advance();  // the closing quote
        if (key) {
            *key = std::move(text);
            return {};
        }
        if (length <= options_.inline_limit) return json::Value(std::move(text));
        return json::Value(json::FileString{start, length, crc, plain});
    }

    Input& in_;
    const Options& options_;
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
[[noreturn]] void fail_json_at(sys::File& file, const fs::path& path, const JsonError& e,
                               std::size_t capacity) {
    std::vector<char> buf(capacity);
    std::size_t line = 1, column = 1, chars = 0;
    read_range(file, path, 0, e.at, buf, [&](std::string_view piece, std::uint64_t) {
        for (const char ch : piece) {
            const auto b = static_cast<unsigned char>(ch);
            if ((b & 0xc0) == 0x80) continue;
            ++chars;
            if (b == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
    });
    json::detail::fail_json(e.what, line, column, chars);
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
    if (info.type == sys::Type::Directory) files::fail_os(EISDIR, path);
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
        s->root = Parser(in, s->options).run();
    } catch (const JsonError& e) {
        in.drain();  // invalid UTF-8 after the JSON error is the error to report
        fail_json_at(s->file, path, e, options.buffer_bytes);
    }
    return Document(std::move(s));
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
    if (fs.plain) {
        read_range(s_->file, s_->path, fs.offset, fs.length, buf, [&](std::string_view piece, std::uint64_t) {
            crc = crc32c::extend(crc, as_bytes(piece));
            f(piece);
        });
    } else {
        // The file may have changed since it was read: anything it no longer holds is that change.
        Unescaper unescaper;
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
                       } catch (const JsonError&) {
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
