// JSON reader and writers.
//
// Own reader rather than a library, chosen by measurement (bench/json_bench.cpp, which also
// prints what each library does with the deciding inputs). Debian 12's packages:
//   - RapidJSON 1.1 refuses a lone surrogate escape ("\ud800": "The surrogate pair in string
//     is invalid") and its DOM keeps every repeated name, the first one winning on lookup.
//   - nlohmann::json 3.11 refuses lone surrogates, reads 2^70 as the double
//     1.1805916207174113e+21, and is slow on a long string.
//   - simdjson 3.0 refuses lone surrogates and whole numbers above 2^64 ("Problem while parsing
//     a number") and keeps repeated names.
// None can read every valid text as this system must, so none is used. CPU time on this
// 2-core machine under load (2096 MHz), 64 MiB crelt-like text / 4.2 KiB key file:
//   fresh 64 MiB string copy (the floor for any reader that returns the member as a string):
//     196 ms;  this reader 219 ms / 1.7 us;  RapidJSON 563 ms / 6.2 us (in place: 40 ms /
//     4.7 us);  nlohmann 2282 ms / 29 us;  simdjson 11 ms / 0.43 us (strings left in its
//     own buffers, no copy).
// Fresh pages are slow to touch here (about 3 ms per MiB), which is what the floor shows.
// This reader checks UTF-8 once over the whole text, then finds the end of each string eight
// bytes at a time and copies it with one assign; it is iterative (no recursion) and bounded
// by kMaxDepth.
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "core/text/repr.hpp"
#include "core/text/swar.hpp"
#include "core/text/utf8.hpp"

namespace orrelin::json {
namespace {

using namespace text::swar;

// ---- UTF-8 ----

// Strict UTF-8 as Python's codec reads it, with that codec's messages and positions.
void validate_utf8(std::string_view text) {
    // Runs over the whole text before any JSON is read, so a bad byte near the end is reported
    // ahead of a syntax error near the start, and the reader can copy runs of a string without
    // checking them again.
    text::Utf8Validator check;
    check.feed(text.data(), text.data() + text.size(), 0);
    check.finish(text.size());
}

using text::append_utf8;
using text::next_code_point;

// ---- Numbers ----

// Python's repr of a double, except for a number too large for a double: Python writes
// "Infinity", which is not JSON, so canonical text would not read back; "1e+999" is JSON, reads
// back to the same infinity, and no whole number is written so.
std::string float_repr(double d) {
    if (std::isinf(d)) return d < 0 ? "-1e+999" : "1e+999";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back to the same double; the
    // code below only rearranges them. 1234.5 comes as "1.2345e+03" and is split into the digits
    // "12345" and the exponent 3. A NaN must not get here, as its text has no exponent to find.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = sci.find('e');
    std::string digits;
    std::string out;
    std::size_t k = 0;
    if (sci[0] == '-') {
        out += '-';
        k = 1;
    }
    for (; k < e; ++k) {
        if (sci[k] != '.') digits += sci[k];
    }
    int exp = 0;
    // from_chars takes a leading '-' but not a '+', so a plus is stepped over.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    // Python's range for plain notation: 0.0001 and 1000000000000000.0 are written out, while
    // 0.00001 becomes "1e-05" and ten times the larger one "1e+16".
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            const auto int_len = static_cast<std::size_t>(exp) + 1;
            // Digits that end before the point are filled up with zeros: "12" with exponent 3
            // gives "1200.0". The ".0" keeps the number recognisable as a float when it is read
            // back.
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                // The point falls inside the digits: "12345" with exponent 3 has four whole digits
                // and gives "1234.5".
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len);
            }
        } else {
            out += "0.";
            // "15" with exponent -4 takes three zeros after the point and gives "0.00015".
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const std::string mag = std::to_string(exp < 0 ? -exp : exp);
    // Python writes at least two exponent digits: "1e-05", but "1e+100".
    if (mag.size() < 2) out += '0';
    out += mag;
    return out;
}

// The canonical text of a number token that has a fraction or an exponent.
std::string float_text(std::string_view token) {
    double d = 0;
    const auto res = std::from_chars(token.data(), token.data() + token.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars leaves d alone: decide between overflow and underflow from the decimal
        // position of the first significant digit.
        const bool negative = token[0] == '-';
        std::size_t i = negative ? 1 : 0;
        long long int_len = 0, first = 0;
        bool found = false;
        // int_len ends as the count of whole digits, and first as minus the index of the first one
        // that is not 0, so their sum less 1 is that digit's power of ten. For "123e400" it is 3 -
        // 1 + 0 = 2.
        for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i, ++int_len) {
            if (!found && token[i] != '0') {
                found = true;
                first = -int_len;  // fixed up below
            }
        }
        long long pos = 0;
        if (found) {
            pos = int_len - 1 + first;
        } else if (i < token.size() && token[i] == '.') {
            // The ++i in the condition steps over the point on the first turn, so j is the place
            // after the point. In "0.005e-400" the 5 is at j = 3, which makes pos -3.
            for (long long j = 1; ++i < token.size() && token[i] >= '0' && token[i] <= '9'; ++j) {
                if (token[i] != '0') {
                    pos = -j;
                    break;
                }
            }
        }
        const std::size_t e = token.find_first_of("eE");
        long long exp = 0;
        if (e != std::string_view::npos) {
            std::size_t j = e + 1;
            const bool eneg = token[j] == '-';
            if (token[j] == '-' || token[j] == '+') ++j;
            for (; j < token.size(); ++j) {
                // The cap keeps an exponent of any length from overflowing exp, and is still far
                // beyond what a double can hold.
                exp = std::min(exp * 10 + (token[j] - '0'), 1000000000LL);
            }
            if (eneg) exp = -exp;
        }
        // The sign of the sum is enough, because a value out of range is hundreds of powers of ten
        // away from 1: "123e400" gives 402 and infinity, "0.005e-400" gives -403 and zero. The
        // minus sign is put back afterwards, so "-1e-400" becomes "-0.0".
        d = pos + exp > 0 ? HUGE_VAL : 0.0;
        if (negative) d = -d;
    }
    return float_repr(d);
}

// ---- Reader ----

struct Frame {
    Value value;  // an Array or an Object
    // The name whose value is being read, kept here while that value's own containers are opened
    // and closed above this frame. Arrays leave it empty.
    std::string key;
    // Name -> index, built once an object grows past a few members, for repeated names.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
};

// Up to this many members, a new name is compared with each one before it; adding to an object
// that already has 16 builds the index first.
constexpr std::size_t kLinearMembers = 16;

// Reads one JSON text in a single forward pass. p_ is the next byte to read, and the open
// containers are kept on an explicit stack, so deep nesting costs heap and not call stack. The
// text must already be valid UTF-8 and must outlive the reader.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

    // The outer loop reads one value or opens a container; the inner loop hands a complete value
    // to the container on top and closes those that end there. In {"a":[1]} the object and then
    // the array are pushed, 1 is appended, ']' turns the array into the value of "a", '}' turns
    // the object into the result, and the empty stack ends the run.
    Value run() {
        std::vector<Frame> stack;
        skip_ws();
        for (;;) {
            Value v;
            // Each way back to this point has skipped whitespace, so p_ is at the value's first
            // byte. A ']' after a comma is not caught specially: in "[1,]" it reaches scalar(),
            // which refuses it.
            if (p_ == end_) error("Expecting value", p_);
            const char c = *p_;
            if (c == '{' || c == '[') {
                // Tested before looking for the closing bracket, so an empty container counts
                // towards the depth too, although it is never pushed.
                if (stack.size() >= kMaxDepth) error("Nesting too deep", p_);
                ++p_;
                skip_ws();
                if (c == '{') {
                    if (p_ < end_ && *p_ == '}') {
                        ++p_;
                        v = Value(Object{});
                    } else {
                        // The frame is pushed before its first name is read, so that the name
                        // lands in the frame's own key.
                        stack.push_back(Frame{Value(Object{}), {}, nullptr});
                        read_key(stack.back().key);
                        continue;
                    }
                } else {
                    if (p_ < end_ && *p_ == ']') {
                        ++p_;
                        v = Value(Array{});
                    } else {
                        stack.push_back(Frame{Value(Array{}), {}, nullptr});
                        continue;
                    }
                }
            } else {
                v = scalar();
            }
            // v is complete: hand it to the enclosing containers, closing those that end here.
            for (;;) {
                // The outermost value is complete, and only whitespace may follow it.
                if (stack.empty()) {
                    skip_ws();
                    if (p_ != end_) error("Extra data", p_);
                    return v;
                }
                // Taken afresh on each turn: pop_back() below ends the life of the frame the last
                // reference named.
                Frame& f = stack.back();
                skip_ws();
                if (f.value.is_object()) {
                    add_member(f, std::move(v));
                    skip_ws();
                    if (p_ < end_ && *p_ == ',') {
                        ++p_;
                        skip_ws();
                        read_key(f.key);
                        break;
                    }
                    if (p_ < end_ && *p_ == '}') {
                        ++p_;
                        // The container is moved out before its frame is destroyed; it then goes
                        // round the inner loop as a finished value of the next container out.
                        v = std::move(f.value);
                        stack.pop_back();
                        continue;
                    }
                    error("Expecting ',' delimiter", p_);
                }
                f.value.as_array().push_back(std::move(v));
                skip_ws();
                if (p_ < end_ && *p_ == ',') {
                    ++p_;
                    skip_ws();
                    break;
                }
                if (p_ < end_ && *p_ == ']') {
                    ++p_;
                    v = std::move(f.value);
                    stack.pop_back();
                    continue;
                }
                error("Expecting ',' delimiter", p_);
            }
        }
    }

private:
    [[noreturn]] void error(const char* what, const char* at) const {
        // Line, column and character count as a reader of the decoded text sees them.
        const auto pos = static_cast<std::size_t>(at - text_.data());
        std::size_t line = 1, col = 1, chars = 0;
        for (std::size_t i = 0; i < pos; ++i) {
            const auto b = static_cast<unsigned char>(text_[i]);
            // Continuation bytes are passed over, so a character of two to four bytes counts once.
            if ((b & 0xc0) == 0x80) continue;
            ++chars;
            if (b == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        detail::fail_json(what, line, col, chars);
    }

    void skip_ws() noexcept {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Expects p_ at the name's opening quote and leaves it at the first byte of the value. This is
    // also where a trailing comma as in {"a":1,} is refused, since '}' is no quote.
    void read_key(std::string& key) {
        if (p_ == end_ || *p_ != '"') error("Expecting property name enclosed in double quotes", p_);
        read_string(key);
        skip_ws();
        if (p_ == end_ || *p_ != ':') error("Expecting ':' delimiter", p_);
        ++p_;
        skip_ws();
    }

    // A repeated name keeps its first place and takes its last value: {"a":1,"b":2,"a":3} becomes
    // a = 3, b = 2. The names in a parsed object are therefore unique.
    void add_member(Frame& f, Value&& v) {
        Object& obj = f.value.as_object();
        if (!f.index && obj.size() >= kLinearMembers) {
            f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < obj.size(); ++i) f.index->emplace(obj[i].name, i);
        }
        if (f.index) {
            // The index stored for a new name is the place push_back gives it below, so the two
            // steps must stay together. emplace copies the key, which is still needed for the
            // member itself.
            const auto [it, inserted] = f.index->emplace(f.key, obj.size());
            if (!inserted) {
                obj[it->second].value = std::move(v);
                return;
            }
        } else {
            for (Member& m : obj) {
                if (m.name == f.key) {
                    m.value = std::move(v);
                    return;
                }
            }
        }
        obj.push_back(Member{std::move(f.key), std::move(v)});
        // A moved-from string has an unspecified value, so it is set back to empty.
        f.key.clear();
    }

    Value scalar() {
        const char c = *p_;
        if (c == '"') {
            std::string s;
            read_string(s);
            return Value(std::move(s));
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        // What follows the word is not looked at here: "truex" reads as true, and the x is then
        // refused by run() as something that is neither a delimiter nor the end.
        if (literal("true")) return Value(true);
        if (literal("false")) return Value(false);
        if (literal("null")) return Value(nullptr);
        error("Expecting value", p_);
    }

    bool literal(std::string_view word) noexcept {
        if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
            std::memcmp(p_, word.data(), word.size()) == 0) {
            p_ += word.size();
            return true;
        }
        return false;
    }

    static bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

    // Only walks over the token to check its grammar; the conversion is left to number_from_token.
    // float_text relies on this check, for instance on an exponent having at least one digit.
    Value number() {
        const char* start = p_;
        if (*p_ == '-') ++p_;
        if (p_ == end_ || !digit(*p_)) error("Expecting value", start);
        // A leading 0 ends the whole part, so "01" is the number 0 followed by a stray 1, which
        // run() refuses.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        if (p_ < end_ && *p_ == '.') {
            if (p_ + 1 == end_ || !digit(p_[1])) error("Extra data", p_);
            ++p_;
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            const char* q = p_ + 1;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            // p_ has not moved yet, so for "1e+" the error points at the 'e' and not behind it.
            if (q == end_ || !digit(*q)) error("Extra data", p_);
            p_ = q;
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        return Value(
            detail::number_from_token(std::string_view(start, static_cast<std::size_t>(p_ - start))));
    }

    // First '"', '\\' or control character at or after p (end when none).
    const char* scan(const char* p) const noexcept {
        // Skips eight bytes at a time while none of them can end the run. Bytes from 0x80 on do
        // not stop it, as the text is known to be valid UTF-8.
        while (end_ - p >= 8) {
            const std::uint64_t x = load8(p);
            if (has_byte(x, '"') | has_byte(x, '\\') | has_less(x, 0x20)) break;
            p += 8;
        }
        // Finds the exact byte in the block that stopped the loop above, or goes through a tail of
        // fewer than eight bytes.
        for (; p < end_; ++p) {
            // Where char is signed, a byte from 0x80 on would be negative and pass for a control
            // character without the cast.
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20) return p;
        }
        return p;
    }

    // The value of four hex digits, upper or lower case ("00e9" gives 233), or -1 when the text
    // ends first or one of them is no hex digit.
    int hex4(const char* at) const {
        if (end_ - at < 4) return -1;
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = at[k];
            int d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return -1;
            }
            v = v * 16 + d;
        }
        return v;
    }

    // p_ is at the opening quote; leaves p_ after the closing one.
    void read_string(std::string& out) {
        // Kept for the error: an unterminated string is reported at its opening quote, not at the
        // end of the text.
        const char* open = p_;
        const char* run = ++p_;
        const char* q = scan(run);
        // A string without escapes is done with a single copy. Anything else goes to the loop
        // below, which appends run by run.
        if (q < end_ && *q == '"') {
            out.assign(run, q);
            p_ = q + 1;
            return;
        }
        // `out` may still hold an earlier name, as the key of a frame does after a repeated
        // member.
        out.clear();
        for (;;) {
            if (q == end_) error("Unterminated string starting at", open);
            out.append(run, q);
            const char c = *q;
            if (c == '"') {
                p_ = q + 1;
                return;
            }
            // scan() stops at a quote, a backslash or a control character, so what is neither of
            // the first two is the third.
            if (c != '\\') error("Invalid control character at", q);
            // A backslash as the very last byte has nothing after it, and q[1] must not be read.
            if (q + 1 == end_) error("Unterminated string starting at", open);
            const char* esc = q;
            switch (q[1]) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    int cp = hex4(q + 2);
                    if (cp < 0) error("Invalid \\uXXXX escape", q + 1);
                    if (cp >= 0xd800 && cp <= 0xdbff && end_ - (q + 6) >= 2 && q[6] == '\\' && q[7] == 'u') {
                        const int low = hex4(q + 8);
                        if (low < 0) error("Invalid \\uXXXX escape", q + 7);
                        // When the second escape is no low surrogate, q stays where it is: the
                        // first is kept as a lone surrogate, and the second is read again as an
                        // escape of its own.
                        if (low >= 0xdc00 && low <= 0xdfff) {
                            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                            // Steps over the second escape's six characters. The first takes the 4
                            // added below and the 2 added where the next run starts.
                            q += 6;
                        }
                    }
                    append_utf8(out, static_cast<std::uint32_t>(cp));
                    q += 4;
                    break;
                }
                default:
                    error("Invalid \\escape", esc);
            }
            run = q + 2;
            q = scan(run);
        }
    }

    // The whole text, from which error() counts its position.
    std::string_view text_;
    const char* p_;
    const char* end_;
};

// ---- Writers ----

void append_u_escape(std::string& out, std::uint32_t u) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char e[6] = {'\\',        'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15],
                       kHex[u & 15]};
    out.append(e, 6);
}

// Bytes written as they are: printable ASCII other than '"' and '\\'.
inline bool plain(unsigned char c) noexcept {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

[[noreturn]] void throw_file_string() {
    // A logic_error and not one of the ErrorKind failures, because it is the calling code that
    // must load the string first; no input text leads here by itself.
    throw std::logic_error("a string left in its file must be loaded before it is written");
}

// compact sorts the members by name and writes no spaces; inline_ keeps their order and puts a
// space after each comma and colon. {"b":1,"a":[1,2]} is written as {"a":[1,2],"b":1} in the first
// and {"b": 1, "a": [1, 2]} in the second.
enum class Style { compact, inline_ };

// Declared ahead because write_object and write_value call each other, one level of recursion for
// each level of nesting.
void write_value(std::string& out, const Value& v, Style style);

void write_object(std::string& out, const Object& obj, Style style) {
    const char* sep = style == Style::compact ? "," : ", ";
    const char* colon = style == Style::compact ? ":" : ": ";
    out += '{';
    if (style == Style::compact) {
        // Pointers are sorted, so the object stays as it is and no value is copied. The stable
        // sort keeps members of equal name in their given order, which matters for objects built
        // in code, where a name may be repeated.
        std::vector<const Member*> sorted;
        sorted.reserve(obj.size());
        for (const Member& m : obj) sorted.push_back(&m);
        // std::string compares bytes as unsigned char: for UTF-8, generalised surrogates
        // included, byte order is code point order.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Member* a, const Member* b) { return a->name < b->name; });
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i) out += sep;
            append_quoted(out, sorted[i]->name);
            out += colon;
            write_value(out, sorted[i]->value, style);
        }
    } else {
        for (std::size_t i = 0; i < obj.size(); ++i) {
            if (i) out += sep;
            append_quoted(out, obj[i].name);
            out += colon;
            write_value(out, obj[i].value, style);
        }
    }
    out += '}';
}

void write_value(std::string& out, const Value& v, Style style) {
    struct Visitor {
        std::string& out;
        Style style;
        void operator()(Null) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        // The text was made canonical when the number was read, so it is written without another
        // conversion.
        void operator()(const Number& n) const { out += n.text; }
        void operator()(const std::string& s) const { append_quoted(out, s); }
        void operator()(const Array& a) const {
            out += '[';
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out += style == Style::compact ? "," : ", ";
                write_value(out, a[i], style);
            }
            out += ']';
        }
        void operator()(const Object& o) const { write_object(out, o, style); }
        void operator()(const FileString&) const { throw_file_string(); }
    };
    std::visit(Visitor{out, style}, v.storage());
}

// ---- Python's str() ----

void append_display(std::string& out, const Value& v, bool nested) {
    // `nested` is true inside an array or object, where Python shows strings by their repr: the
    // string a alone is displayed as a, but in a list as ['a', None, True].
    struct Visitor {
        std::string& out;
        bool nested;
        void operator()(Null) const { out += "None"; }
        void operator()(bool b) const { out += b ? "True" : "False"; }
        void operator()(const Number& n) const {
            if (n.whole) {
                out += n.text;
            } else if (n.text == "1e+999") {
                // Turns float_repr's spelling of infinity back into what Python's str() shows.
                out += "inf";
            } else if (n.text == "-1e+999") {
                out += "-inf";
            } else {
                out += n.text;
            }
        }
        void operator()(const std::string& s) const {
            if (nested) {
                text::append_python_repr(out, s);
            } else {
                out += s;
            }
        }
        void operator()(const Array& a) const {
            out += '[';
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out += ", ";
                append_display(out, a[i], true);
            }
            out += ']';
        }
        void operator()(const Object& o) const {
            out += '{';
            for (std::size_t i = 0; i < o.size(); ++i) {
                if (i) out += ", ";
                text::append_python_repr(out, o[i].name);
                out += ": ";
                append_display(out, o[i].value, true);
            }
            out += '}';
        }
        void operator()(const FileString&) const { throw_file_string(); }
    };
    std::visit(Visitor{out, nested}, v.storage());
}

}  // namespace

namespace detail {

void fail_json(const char* what, std::size_t line, std::size_t column, std::size_t chars) {
    fail(ErrorKind::MalformedJson, std::string(what) + ": line " + std::to_string(line) + " column " +
                                       std::to_string(column) + " (char " + std::to_string(chars) + ")");
}

Number number_from_token(std::string_view token) {
    // A fraction or an exponent makes a float, even when the value is whole: "1e2" becomes "100.0"
    // and is not marked whole.
    if (token.find_first_of(".eE") != std::string_view::npos) return Number{float_text(token), false};
    // A whole number has no negative zero, while "-0.0" goes the way above and keeps its sign.
    if (token == "-0") return Number{"0", true};
    // The digits are kept as text, so a whole number of any length stays exact.
    return Number{std::string(token), true};
}

}  // namespace detail

// Goes through the members in order and answers the first match; null means that the name is
// absent or that this is no object. The pointer leads into the object's storage, so adding members
// may leave it dangling.
const Value* Value::find(std::string_view name) const noexcept {
    const auto* obj = std::get_if<Object>(&v_);
    if (!obj) return nullptr;
    for (const Member& m : *obj) {
        if (m.name == name) return &m.value;
    }
    return nullptr;
}

Value* Value::find(std::string_view name) noexcept {
    // Casting const away is allowed here because this overload is called on a value that is not
    // const itself.
    return const_cast<Value*>(static_cast<const Value&>(*this).find(name));
}

// The result holds copies of its strings and digits, so `text` may go away afterwards.
Value parse(std::string_view text) {
    validate_utf8(text);
    return Reader(text).run();
}

bool number_equals(const Value& v, long long k) noexcept {
    if (!v.is_number()) return false;
    const Number& n = v.as_number();
    // Comparing text works because a parsed whole number has one spelling, without leading zeros
    // and with "-0" stored as "0". It also cannot overflow, however many digits the number has.
    if (n.whole) return n.text == std::to_string(k);
    double d = 0;
    const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
    // "100.0" equals 100. The cast back to an integer catches a k that a double cannot hold:
    // 9007199254740993 rounds to 9007199254740992, which would otherwise count as equal. Infinity
    // fails earlier, as "1e+999" is out of range for from_chars.
    return res.ec == std::errc() && res.ptr == n.text.data() + n.text.size() && d == static_cast<double>(k) &&
           static_cast<long long>(d) == k;
}

void append_quoted(std::string& out, std::string_view s) {
    // Room for the two quotes and for some escapes, one extra byte in sixteen. This is an
    // estimate: a string with many escapes still grows while it is written.
    if (s.size() > 4096) out.reserve(out.size() + s.size() + s.size() / 16 + 2);
    out += '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const char* run = p;
        while (end - p >= 8) {
            const std::uint64_t x = load8(p);
            // Stops at the same bytes that plain() refuses. The two must agree, since a byte that
            // passes here is copied without an escape.
            if ((x & kHighs) | has_less(x, 0x20) | has_byte(x, '"') | has_byte(x, '\\') | has_byte(x, 0x7f))
                break;
            p += 8;
        }
        while (p < end && plain(static_cast<unsigned char>(*p))) ++p;
        out.append(run, p);
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    append_u_escape(out, c);
            }
            ++p;
            continue;
        }
        // A sequence of several bytes is decoded as one code point, and i is moved behind it. The
        // output is therefore pure ASCII whatever the string holds.
        std::size_t i = static_cast<std::size_t>(p - s.data());
        std::uint32_t cp;
        if (!next_code_point(s, i, cp)) {
            fail(ErrorKind::TextDecodeError, "text to write is not UTF-8 at byte " +
                                                 std::to_string(static_cast<std::size_t>(p - s.data())));
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u_escape(out, 0xd800 + (cp >> 10));
            append_u_escape(out, 0xdc00 + (cp & 0x3ff));
        } else {
            append_u_escape(out, cp);
        }
        p = s.data() + i;
    }
    out += '"';
}

std::string canonical(const Value& v) {
    std::string out;
    // Objects that differ only in the order of their members give the same text, at each level of
    // nesting.
    append_canonical(out, v);
    return out;
}

void append_canonical(std::string& out, const Value& v) {
    write_value(out, v, Style::compact);
}

std::string write_inline(const Object& obj) {
    std::string out;
    write_object(out, obj, Style::inline_);
    return out;
}

std::string write_indented(const Object& obj, std::string_view newline) {
    // An empty object stays on one line; the code below would put a line break between the braces.
    if (obj.empty()) return "{}";
    std::string out = "{";
    for (std::size_t i = 0; i < obj.size(); ++i) {
        if (i) out += ',';
        out += newline;
        out += "  ";
        append_quoted(out, obj[i].name);
        out += ": ";
        // Just the outermost members get lines of their own, and nested values stay on the line of
        // their member, as in "a": {"b": 1}.
        write_value(out, obj[i].value, Style::inline_);
    }
    out += newline;
    out += '}';
    return out;
}

void append_value(std::string& out, const Value& v) {
    write_value(out, v, Style::inline_);
}

std::string display(const Value& v) {
    std::string out;
    // Starts as not nested, so a value that is itself a string comes out without quotes.
    append_display(out, v, false);
    return out;
}

const Value& required_member(const Value& obj, std::string_view name) {
    // find() also answers null when `obj` is no object, so that case is reported as a missing
    // field too. The reference returned leads into `obj` and is valid no longer than it.
    const Value* v = obj.find(name);
    if (v == nullptr) fail(ErrorKind::MissingField, std::string(name));
    return *v;
}

const std::string& string_member(const Value& obj, std::string_view name) {
    // Absence is checked before the type: a missing member is MissingField, while one that is
    // present but null is WrongType.
    const Value& v = required_member(obj, name);
    if (!v.is_string()) fail(ErrorKind::WrongType, std::string(name) + " must be a string");
    return v.as_string();
}

}  // namespace orrelin::json
