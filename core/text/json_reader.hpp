// The one JSON reader, over any source that hands out its bytes in order: a text in memory
// (json::parse) or a file read through a buffer that may end anywhere, inside an escape, a UTF-8
// sequence, a surrogate pair or a number (json_file). It reads as Python's json module does,
// iteratively (no recursion) and within the budget of json.hpp (json::kMaxDepth and the limits
// beside it), which it checks as it reads, before it holds more. UTF-8 is the source's to check:
// invalid UTF-8 anywhere is the error to report before any JSON error, so a SyntaxError carries
// only its byte offset, and its line and column are counted (Place) once the whole source is known
// to be valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/crc32c.hpp"
#include "core/text/json.hpp"
#include "core/text/scan.hpp"
#include "core/text/utf8.hpp"

namespace orrelin::json_reader {

// A JSON error at a byte offset of the source, with json::parse's message.
struct SyntaxError {
    std::string what;
    std::uint64_t at;
};

// Where an offset is, as a reader of the decoded text counts: line, column, characters. Fed the
// source's bytes up to the offset, in pieces.
struct Place {
    std::size_t line = 1, column = 1, chars = 0;

    void pass(std::string_view piece) noexcept {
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
    }
};

inline constexpr std::size_t kNoSpans = std::numeric_limits<std::size_t>::max();
// No budget for the strings held (json::parse: they are bounded by the text in memory).
inline constexpr std::size_t kNoHeldLimit = std::numeric_limits<std::size_t>::max();

// The messages of the budget's limits, in the form of the other errors (followed by the place).
inline const std::string kNameTooLong =
    "Name longer than " + std::to_string(json::kMaxNameBytes) + " bytes starting at";
inline const std::string kNumberTooLong =
    "Number longer than " + std::to_string(json::kMaxNumberBytes) + " bytes starting at";
inline const std::string kTooManyValues = "More than " + std::to_string(json::kMaxValues) + " values at";
// Names the limit in use: json_file::Options::held_limit, which tests lower.
inline std::string too_much_held(std::size_t limit) {
    return "More than " + std::to_string(limit) + " bytes of names, numbers and short strings at";
}

inline int hex_digit(unsigned char c) noexcept {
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
    // on an escape or a byte outside 0x20..0x7E. Throws SyntaxError.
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
                        throw SyntaxError{"Invalid control character at", at(p)};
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
                            throw SyntaxError{"Invalid \\escape", escape_at_};
                    }
                    if (out) *out += decoded;
                    state_ = State::Text;
                    ++p;
                    break;
                }
                case State::Hex: {
                    const int d = hex_digit(static_cast<unsigned char>(*p));
                    if (d < 0) throw SyntaxError{"Invalid \\uXXXX escape", u_at_};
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
        if (state_ == State::Hex) throw SyntaxError{"Invalid \\uXXXX escape", u_at_};
        throw SyntaxError{"Unterminated string starting at", open};
    }

    // Bytes decoded but not yet appended: a high surrogate waiting for a low one (it is appended
    // alone, three bytes, or with it, four).
    std::size_t waiting() const noexcept {
        const bool high = state_ == State::AfterHigh || state_ == State::AfterHighEscape ||
                          (state_ == State::Hex && second_);
        return high ? 3 : 0;
    }
    // At most how much more than waiting() the escape begun may add once its last byte is read.
    std::size_t begun() const noexcept {
        return state_ == State::Escape || state_ == State::Hex || state_ == State::AfterHighEscape ? 3 : 0;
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

struct Frame {
    json::Value value;  // an Array or an Object
    std::string key;
    // Name -> place, built once an object grows past a few members, for repeated names.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
};

inline constexpr std::size_t kLinearMembers = 16;

inline bool is_digit(int c) noexcept {
    return c >= '0' && c <= '9';
}

// Input: peek() (the next byte, or -1 at the end), advance(), offset(), and for runs of string
// text fill() (false at the end, else a byte is unread), begin() and end() (the unread bytes at
// hand) and skip(n).
template <class Input>
class Parser {
public:
    // Strings whose decoded text is longer than `inline_limit` stay in the source as FileStrings
    // (kNoSpans: never). Names, numbers and the strings kept in memory may come to `held_limit`
    // bytes together (kNoHeldLimit: no limit).
    Parser(Input& in, std::size_t inline_limit, std::size_t held_limit = kNoHeldLimit)
        : in_(in), inline_limit_(inline_limit), held_limit_(held_limit) {}

    json::Value run() {
        std::vector<Frame> stack;
        skip_ws();
        for (;;) {
            json::Value v;
            const int c = in_.peek();
            if (c < 0) throw SyntaxError{"Expecting value", in_.offset()};
            if (++values_ > json::kMaxValues) throw SyntaxError{kTooManyValues, in_.offset()};
            if (c == '{' || c == '[') {
                if (stack.size() >= json::kMaxDepth) throw SyntaxError{"Nesting too deep", in_.offset()};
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
                    if (in_.peek() >= 0) throw SyntaxError{"Extra data", in_.offset()};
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
                throw SyntaxError{"Expecting ',' delimiter", in_.offset()};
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
            throw SyntaxError{"Expecting property name enclosed in double quotes", in_.offset()};
        read_string(&key);
        skip_ws();
        if (in_.peek() != ':') throw SyntaxError{"Expecting ':' delimiter", in_.offset()};
        in_.advance();
        skip_ws();
    }

    // A repeated name keeps its first place and takes the last value.
    static void add_member(Frame& f, json::Value&& v) {
        json::Object& obj = f.value.as_object();
        if (!f.index && obj.size() >= kLinearMembers) {
            f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < obj.size(); ++i) f.index->emplace(obj[i].name, i);
        }
        if (f.index) {
            const auto [it, inserted] = f.index->emplace(f.key, obj.size());
            if (!inserted) {
                obj[it->second].value = std::move(v);
                return;
            }
        } else {
            for (json::Member& m : obj) {
                if (m.name == f.key) {
                    m.value = std::move(v);
                    return;
                }
            }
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
        throw SyntaxError{"Expecting value", in_.offset()};
    }

    json::Value literal(std::string_view word, json::Value v) {
        const std::uint64_t start = in_.offset();
        for (const char c : word) {
            if (in_.peek() != static_cast<unsigned char>(c)) throw SyntaxError{"Expecting value", start};
            in_.advance();
        }
        return v;
    }

    void take_digits(std::string& token, std::uint64_t start) {
        for (int c = in_.peek(); is_digit(c); c = in_.peek()) {
            if (token.size() >= json::kMaxNumberBytes) throw SyntaxError{kNumberTooLong, start};
            token += static_cast<char>(c);
            in_.advance();
        }
    }

    // Counts `n` more bytes held in memory against the budget.
    void hold(std::size_t n, std::uint64_t at) {
        if (held_limit_ == kNoHeldLimit) return;
        held_ += n;
        if (held_ > held_limit_) throw SyntaxError{too_much_held(held_limit_), at};
    }

    json::Value number() {
        const std::uint64_t start = in_.offset();
        std::string token;
        if (in_.peek() == '-') {
            token += '-';
            in_.advance();
        }
        const int first = in_.peek();
        if (!is_digit(first)) throw SyntaxError{"Expecting value", start};
        if (first == '0') {
            token += '0';
            in_.advance();
        } else {
            take_digits(token, start);
        }
        if (in_.peek() == '.') {
            const std::uint64_t at = in_.offset();
            token += '.';
            in_.advance();
            if (!is_digit(in_.peek())) throw SyntaxError{"Extra data", at};
            take_digits(token, start);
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
            if (!is_digit(in_.peek())) throw SyntaxError{"Extra data", at};
            take_digits(token, start);
        }
        json::Number kept = json::detail::number_from_token(token);
        hold(kept.text.size(), start);  // what is kept: "1e15" is kept as "1000000000000000.0"
        return json::Value(std::move(kept));
    }

    // At the opening quote. A name (`key` given) is always read into memory, up to
    // json::kMaxNameBytes once decoded; a value whose decoded text is longer than the inline limit
    // becomes a FileString. Limits count what is kept, not the raw text, so that whatever is read
    // here reads back from any writer's output, which escapes differently. What is kept (the text
    // and a waiting surrogate) grows by no more than the bytes read, plus what an escape begun
    // before them adds: reading no more than the room that leaves, the limit can only be passed
    // at the last byte read, so the outcome (this error or a later one) is the same however the
    // source cuts the text into pieces.
    json::Value read_string(std::string* key) {
        const std::uint64_t open = in_.offset();
        in_.advance();
        const std::uint64_t start = in_.offset();
        Unescaper unescaper;
        std::string text;
        const std::size_t keep_limit = key ? json::kMaxNameBytes : inline_limit_;
        bool keep = true, plain = true;
        std::uint32_t crc = 0;
        // Once what is kept passes the limit: a name is refused, a value stays in the source.
        const auto passed = [&] {
            if (key) throw SyntaxError{kNameTooLong, open};
            keep = false;
            std::string().swap(text);
        };
        for (;;) {
            if (!in_.fill()) unescaper.fail_at_end(open);
            const char* b = in_.begin();
            const char* end = in_.end();
            if (keep && keep_limit != kNoSpans) {
                const std::size_t kept = text.size() + unescaper.waiting() + unescaper.begun();
                const std::size_t room = kept < keep_limit ? keep_limit + 1 - kept : 1;
                if (static_cast<std::size_t>(end - b) > room) end = b + room;
            }
            const char* stop = unescaper.run(b, end, in_.offset(), keep ? &text : nullptr, plain);
            const auto n = static_cast<std::size_t>(stop - b);
            if (!key && inline_limit_ != kNoSpans)
                crc = crc32c::extend(crc, ByteView(reinterpret_cast<const std::uint8_t*>(b), n));
            in_.skip(n);
            if (stop != end) break;
            if (keep && text.size() + unescaper.waiting() > keep_limit) passed();
        }
        unescaper.finish(keep ? &text : nullptr);
        if (keep && text.size() > keep_limit) passed();  // at the last byte before the quote
        const std::uint64_t length = in_.offset() - start;
        in_.advance();  // the closing quote
        if (key) {
            hold(text.size(), open);
            *key = std::move(text);
            return {};
        }
        if (keep) {
            hold(text.size(), open);
            return json::Value(std::move(text));
        }
        return json::Value(json::FileString{start, length, crc, plain});
    }

    Input& in_;
    const std::size_t inline_limit_;
    const std::size_t held_limit_;
    std::size_t values_ = 0;
    std::uint64_t held_ = 0;
};

}  // namespace orrelin::json_reader
