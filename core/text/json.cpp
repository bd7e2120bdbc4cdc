// JSON reader and writers. The reader is our own: this system must read every valid text (lone
// surrogate escapes, whole numbers of any size, repeated names), which the libraries packaged for
// Debian do not (bench/NOTES.md). The reader (core/text/json_reader.hpp, shared with the file
// reader) runs after one check of UTF-8 over the whole text; it finds the end of each string with
// a vectorised scan and copies it with one append.
#include "core/text/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/text/json_reader.hpp"
#include "core/text/repr.hpp"
#include "core/text/swar.hpp"
#include "core/text/utf8.hpp"

namespace orrelin::json {
namespace {

using namespace text::swar;

// ---- UTF-8 ----

// Strict UTF-8 as Python's codec reads it, with that codec's messages and positions.
void validate_utf8(std::string_view text) {
    text::Utf8Validator check;
    check.feed(text.data(), text.data() + text.size(), 0);
    check.finish(text.size());
}

using text::next_code_point;

// ---- Numbers ----

// Python's repr of a double, except for a number too large for a double: Python writes
// "Infinity", which is not JSON, so canonical text would not read back; "1e+999" is JSON, reads
// back to the same infinity, and no whole number is written so.
std::string float_repr(double d) {
    // Infinity has to leave here: the code below looks for an 'e' and a digit string, which the
    // text of an infinity lacks.
    if (std::isinf(d)) return d < 0 ? "-1e+999" : "1e+999";
    // The comparison holds for both zeros, so the sign has to come from the sign bit.
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    // With no precision given, to_chars yields the fewest digits that read back to the same
    // double, the digits Python's repr shows too. Only their layout differs, and the rest of the
    // function rebuilds it. At most 17 digits, a sign, a point and an exponent are written, well
    // within the buffer.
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
    // Gathers the significant digits without the point: 12.5 arrives as "1.25e+01" and gives
    // digits "125" and exp 1.
    for (; k < e; ++k) {
        if (sci[k] != '.') digits += sci[k];
    }
    int exp = 0;
    // from_chars refuses a leading '+', so that sign is stepped over, while a '-' is left for it
    // to read.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    // Python's repr writes positional notation in this range only: 0.0001 stays as it is and
    // 0.00001 becomes "1e-05"; 1e15 is written out in full and 1e16 becomes "1e+16".
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            const auto int_len = static_cast<std::size_t>(exp) + 1;
            // No digit falls after the point, so zeros fill up the whole part and ".0" marks the
            // number as a float: 1500.0 has digits "15" and int_len 4, giving "15" + "00" + ".0".
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                // With digits "125" and int_len 2 this gives "12.5".
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len);
            }
        } else {
            out += "0.";
            // The point stands before the first digit: for 0.00025, exp is -4, so three zeros go
            // between "0." and "25".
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
    // The exponent has at least two digits, as in "1e-05"; three-digit ones such as "1e+100" pass
    // unchanged.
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
        for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i, ++int_len) {
            if (!found && token[i] != '0') {
                found = true;
                // Holds the negated index of the first non-zero digit, because int_len is still
                // growing at this point.
                first = -int_len;  // fixed up below
            }
        }
        long long pos = 0;
        if (found) {
            // The power of ten of the first non-zero digit: in "250e400" it is digit 0 of 3, so
            // pos is 2.
            pos = int_len - 1 + first;
        } else if (i < token.size() && token[i] == '.') {
            // The loop condition steps over the point before it reads the first digit. In
            // "0.0025e-400" the third decimal is the first that is not zero, so pos is -3.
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
                // The cap keeps an exponent of any length from overflowing: exp * 10 plus a digit
                // never gets far past ten thousand million.
                exp = std::min(exp * 10 + (token[j] - '0'), 1000000000LL);
            }
            if (eneg) exp = -exp;
        }
        // The sum is the decimal exponent of the value. Since the value is already known to be out
        // of range, the sum lies far from zero and its sign alone decides: "1e400" gives infinity,
        // which float_repr writes as "1e+999", and "1e-400" gives zero.
        d = pos + exp > 0 ? HUGE_VAL : 0.0;
        // Negating after the choice keeps the sign of an underflow: "-1e-400" ends up as "-0.0".
        if (negative) d = -d;
    }
    return float_repr(d);
}

// ---- Reader ----

// A text in memory as the reader's source.
class TextInput {
public:
    // Only a view is kept, so the text must outlive this object and every pointer taken from
    // begin() or end().
    explicit TextInput(std::string_view text) noexcept : text_(text) {}
    // The text is in memory as a whole, so there is nothing to load: this only tells whether a
    // byte is left.
    bool fill() const noexcept { return pos_ < text_.size(); }
    // The cast keeps bytes from 0x80 up positive, so that -1 can mean nothing but the end.
    int peek() const noexcept { return fill() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    // Neither this nor skip() checks the end; the caller must know that the bytes it passes over
    // exist.
    void advance() noexcept { ++pos_; }
    std::uint64_t offset() const noexcept { return pos_; }
    const char* begin() const noexcept { return text_.data() + pos_; }
    const char* end() const noexcept { return text_.data() + text_.size(); }
    void skip(std::size_t n) noexcept { pos_ += n; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// ---- Writers ----

void append_u_escape(std::string& out, std::uint32_t u) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Only the low 16 bits are written, so a code point from 0x10000 up must be split into two
    // surrogates before it comes here.
    const char e[6] = {'\\',        'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15],
                       kHex[u & 15]};
    out.append(e, 6);
}

// Bytes written as they are: printable ASCII other than '"' and '\\'.
inline bool plain(unsigned char c) noexcept {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

[[noreturn]] void throw_file_string() {
    throw std::logic_error("a string left in its file must be loaded before it is written");
}

// compact sorts member names and writes no blanks; inline_ keeps the stored order and puts a blank
// after each comma and colon. Nested values take the style of the outermost one.
enum class Style { compact, inline_ };

// Declared ahead because objects and values write each other recursively.
void write_value(std::string& out, const Value& v, Style style);

void write_object(std::string& out, const Object& obj, Style style) {
    const char* sep = style == Style::compact ? "," : ", ";
    const char* colon = style == Style::compact ? ":" : ": ";
    out += '{';
    if (style == Style::compact) {
        // Sorting pointers leaves the object untouched and copies no member. The sort is stable,
        // so repeated names are all written, in their stored order.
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
        // The stored text goes out as it is, so a whole number of any size keeps all its digits.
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
    struct Visitor {
        std::string& out;
        bool nested;
        void operator()(Null) const { out += "None"; }
        void operator()(bool b) const { out += b ? "True" : "False"; }
        void operator()(const Number& n) const {
            if (n.whole) {
                out += n.text;
            } else if (n.text == "1e+999") {
                out += "inf";
            } else if (n.text == "-1e+999") {
                out += "-inf";
            } else {
                out += n.text;
            }
        }
        void operator()(const std::string& s) const {
            // Python shows a string bare on its own but as its repr inside a list or dict. That is
            // why the recursive calls below pass true and only display() passes false.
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

void fail_json(std::string_view what, std::size_t line, std::size_t column, std::size_t chars) {
    fail(ErrorKind::MalformedJson, std::string(what) + ": line " + std::to_string(line) + " column " +
                                       std::to_string(column) + " (char " + std::to_string(chars) + ")");
}

Number number_from_token(std::string_view token) {
    // The spelling decides, not the value: "1e2" is a float and becomes "100.0", while "100" stays
    // whole.
    if (token.find_first_of(".eE") != std::string_view::npos) return Number{float_text(token), false};
    // A whole zero has no sign, unlike the float "-0.0", which keeps its own.
    if (token == "-0") return Number{"0", true};
    return Number{std::string(token), true};
}

}  // namespace detail

// A linear search in stored order: with repeated names the first one wins. A value that is not an
// object gives null, just like a missing name. The pointer leads into this value and lasts only as
// long as the member stays in place.
const Value* Value::find(std::string_view name) const noexcept {
    const auto* obj = std::get_if<Object>(&v_);
    if (!obj) return nullptr;
    for (const Member& m : *obj) {
        if (m.name == name) return &m.value;
    }
    return nullptr;
}

Value* Value::find(std::string_view name) noexcept {
    // Casting const away is allowed here because this overload is only called on a value that is
    // not const.
    return const_cast<Value*>(static_cast<const Value&>(*this).find(name));
}

Value parse(std::string_view text) {
    // This comes before parsing, so a text with both an encoding error and a syntax error reports
    // the encoding error.
    validate_utf8(text);
    TextInput in(text);
    try {
        return json_reader::Parser<TextInput>(in, json_reader::kNoSpans).run();
    } catch (const json_reader::SyntaxError& e) {
        // Line, column and character are counted only after a failure, by going over the text up
        // to the error again; the parser itself needs to keep just a byte offset.
        json_reader::Place place;
        place.pass(text.substr(0, static_cast<std::size_t>(e.at)));
        detail::fail_json(e.what, place.line, place.column, place.chars);
    }
}

bool number_equals(const Value& v, long long k) noexcept {
    if (!v.is_number()) return false;
    const Number& n = v.as_number();
    // Comparing text avoids any conversion, so a number too large for long long is simply unequal.
    if (n.whole) return n.text == std::to_string(k);
    double d = 0;
    const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
    // The cast back to long long rejects a k that a double cannot hold: 9007199254740993 rounds to
    // 9007199254740992 and would otherwise equal "9007199254740992.0". An infinity's "1e+999" is
    // out of range for from_chars and equals no k.
    return res.ec == std::errc() && res.ptr == n.text.data() + n.text.size() && d == static_cast<double>(k) &&
           static_cast<long long>(d) == k;
}

void append_quoted(std::string& out, std::string_view s) {
    // Room for the string, its two quotes and some escapes; a string with more escapes than that
    // just makes the buffer grow again.
    if (s.size() > 4096) out.reserve(out.size() + s.size() + s.size() / 16 + 2);
    out += '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const char* run = p;
        // Passes over eight plain bytes at a time. A word with a byte to escape ends the loop with
        // p still at its start, and the next loop finds the exact byte.
        while (end - p >= 8) {
            const std::uint64_t x = load8(p);
            if ((x & kHighs) | has_less(x, 0x20) | has_byte(x, '"') | has_byte(x, '\\') | has_byte(x, 0x7f))
                break;
            p += 8;
        }
        while (p < end && plain(static_cast<unsigned char>(*p))) ++p;
        // The run is empty when two characters to escape follow each other.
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
        // next_code_point moves i past the whole sequence, and p goes on from there at the end of
        // the loop.
        std::size_t i = static_cast<std::size_t>(p - s.data());
        std::uint32_t cp;
        if (!next_code_point(s, i, cp)) {
            // By now out already holds the opening quote and the text before this byte, so a
            // caller that catches the error is left with a partial string.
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
    // Without this an empty object would come out as two braces with a line break between them.
    if (obj.empty()) return "{}";
    std::string out = "{";
    for (std::size_t i = 0; i < obj.size(); ++i) {
        if (i) out += ',';
        out += newline;
        out += "  ";
        append_quoted(out, obj[i].name);
        out += ": ";
        // Only the outermost members get lines of their own; a nested array or object stays on its
        // member's line.
        write_value(out, obj[i].value, Style::inline_);
    }
    out += newline;
    out += '}';
    return out;
}

void append_value(std::string& out, const Value& v) {
    // This is the spaced style in stored order; text that must compare equal for equal members
    // needs append_canonical.
    write_value(out, v, Style::inline_);
}

std::string display(const Value& v) {
    std::string out;
    append_display(out, v, false);
    return out;
}

const Value& required_member(const Value& obj, std::string_view name) {
    const Value* v = obj.find(name);
    // A member whose value is null counts as present. An obj that is not an object ends here as
    // well, since find() returns null for it.
    if (v == nullptr) fail(ErrorKind::MissingField, std::string(name));
    return *v;
}

const std::string& string_member(const Value& obj, std::string_view name) {
    const Value& v = required_member(obj, name);
    if (!v.is_string()) fail(ErrorKind::WrongType, std::string(name) + " must be a string");
    // The reference points into obj, so it must not be used after obj is changed or destroyed.
    return v.as_string();
}

}  // namespace orrelin::json
