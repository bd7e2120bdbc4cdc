// JSON values, the reader, and the writers for the system's three layouts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/types.hpp"

namespace orrelin::json {

// A number as read. Whole numbers keep every digit; anything with a fraction or an exponent
// is not whole and is never written as a whole number would be.
struct Number {
    // Whole numbers: plain decimal, "-0" read as "0". Others: the shortest text that reads back
    // as the same double, fixed for decimal exponents -4..15 with at least one digit after the
    // point ("1.0", "0.0001"), else d.ddde+XX ("1e+16", "1.5e-05"); "Infinity" or "-Infinity"
    // when out of range; "-0.0". This is Python's float repr, so 1.0 never reads as 1.
    std::string text;
    bool whole = true;
    bool operator==(const Number&) const = default;
};

// A string value that stayed in its file (core/io/json_file): the raw bytes between its quotes,
// escapes unresolved. Only the document that read it can reach them; the writers here cannot.
struct FileString {
    std::uint64_t offset = 0;  // of the first byte after the opening quote
    std::uint64_t length = 0;
    std::uint32_t crc = 0;  // CRC-32C of the raw bytes, to notice a file changed since
    bool plain = false;     // no escape, only bytes 0x20..0x7E: its own decoded and canonical text
    bool operator==(const FileString&) const = default;
};

class Value;
using Array = std::vector<Value>;
struct Member;
// Members in order of first appearance; a name that repeats keeps its first place and its last value.
using Object = std::vector<Member>;
// Strings are UTF-8; a lone surrogate read from a \u escape is kept in the generalised form
// (three bytes ED A0..BF xx) so it is written back as the same escape.
using Null = std::nullptr_t;

class Value {
public:
    using Storage = std::variant<Null, bool, Number, std::string, Array, Object, FileString>;

    // Defined below, once Member is complete (clang needs it for the variant's destructor).
    Value();
    Value(Null);
    Value(bool b);
    Value(Number n);
    Value(std::string s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);
    Value(FileString f);
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();
    static Value integer(long long n) { return Value(Number{std::to_string(n), true}); }

    bool is_null() const noexcept { return std::holds_alternative<Null>(v_); }
    bool is_bool() const noexcept { return std::holds_alternative<bool>(v_); }
    bool is_number() const noexcept { return std::holds_alternative<Number>(v_); }
    bool is_string() const noexcept { return std::holds_alternative<std::string>(v_); }
    bool is_array() const noexcept { return std::holds_alternative<Array>(v_); }
    bool is_object() const noexcept { return std::holds_alternative<Object>(v_); }
    bool is_file_string() const noexcept { return std::holds_alternative<FileString>(v_); }

    bool as_bool() const { return std::get<bool>(v_); }
    const Number& as_number() const { return std::get<Number>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }
    const FileString& as_file_string() const { return std::get<FileString>(v_); }

    // Member lookup on an object; nullptr when absent or when this is not an object.
    const Value* find(std::string_view name) const noexcept;
    Value* find(std::string_view name) noexcept;

    const Storage& storage() const noexcept { return v_; }
    bool operator==(const Value&) const = default;

private:
    Storage v_;
};

struct Member {
    std::string name;
    Value value;
    bool operator==(const Member&) const = default;
};

inline Value::Value() : v_(nullptr) {}
inline Value::Value(Null) : v_(nullptr) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(Number n) : v_(std::move(n)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value::Value(FileString f) : v_(f) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// The reader's budget: what it holds at most whatever the text, so that hostile text is refused
// (MalformedJson, the message naming the limit passed) before it can make the reader hold more.
// Each lies far above what this system or a peer writes: names of a few words, numbers of a few
// digits, some twenty values, strings of a few KiB.
//
// Arrays and objects nested deeper than this are refused, so that hostile text cannot exhaust the
// stack of the recursive writers or of a Value's destructor.
inline constexpr std::size_t kMaxDepth = 1000;
// A name's decoded text, in bytes: names are always held, and copied wherever they are looked up.
// The reader's limits count what it keeps, never the raw text, as the writers escape what it read
// otherwise (DEL, one byte as read, is written as the six bytes \u007f) and their output must
// read back.
inline constexpr std::size_t kMaxNameBytes = 4096;
// A number's text, in bytes: a number is held with every digit, and shown so.
inline constexpr std::size_t kMaxNumberBytes = 4096;
// Values read in one text, containers and replaced repeats included: each costs about a hundred
// bytes of memory however short its text.
inline constexpr std::size_t kMaxValues = 100000;
// Bytes of names, numbers and strings a file's reader keeps in memory, together (its longer strings
// stay in the file); json::parse is bounded by its text, which the caller holds already.
inline constexpr std::size_t kMaxHeldBytes = 4 << 20;
// A value shown in a message or by the info views is cut after this many bytes: the rest would
// only flood a terminal.
inline constexpr std::size_t kMaxShownBytes = 1024;

// Parses UTF-8 JSON text (RFC 8259; no NaN or Infinity). The whole text is checked as UTF-8
// first: invalid UTF-8 anywhere is TextDecodeError, as a strict UTF-8 decoder reports it
// (overlong forms and encoded surrogates included). Invalid JSON, a leading byte-order mark
// included, is MalformedJson with the position in the message.
Value parse(std::string_view text);

// The member `name` of an object: MissingField naming it when it is absent.
const Value& required_member(const Value& obj, std::string_view name);
// The same member, which must be a string: WrongType "NAME must be a string" otherwise.
const std::string& string_member(const Value& obj, std::string_view name);

// True when v is a number equal to k as numbers compare (1 and 1.0 both equal 1).
bool number_equals(const Value& v, long long k) noexcept;

// The value as Python's str() shows it: a string unchanged, a whole number in digits, other
// numbers as above (inf and -inf for the infinities), True, False, None, and lists and dicts
// in Python's repr form ([1, 'a'], {'k': None}) with strings in single quotes. Inside those,
// controls, DEL, C1 controls, surrogates, private-use and the common invisible characters are
// escaped as Python escapes them; other code points (unassigned ones too) are shown as they are.
std::string display(const Value& v);

// Appends the string in double quotes with the system's escaping: pure ASCII, \b \f \n \r \t,
// other controls, DEL and everything above as \u with lower-case hex (surrogate pairs above
// U+FFFF), "/" unescaped.
void append_quoted(std::string& out, std::string_view utf8);

// The writers below, display and canonical throw std::logic_error on a FileString: its text is
// in a file only its json_file::Document can read (Document::load gives a value they can write).

// Sorted canonical text: names in code point order at every depth, no whitespace,
// whole numbers in plain decimal, true/false/null.
std::string canonical(const Value& v);
void append_canonical(std::string& out, const Value& v);

// One line: {"a": "b", "c": 1} (comma and blank, colon and blank), no line break.
std::string write_inline(const Object& obj);
// The crelt layout: brace, one member per line indented by two blanks, brace; lines joined
// with `newline`; no line break after the closing brace.
std::string write_indented(const Object& obj, std::string_view newline);
// Compact value text as the two writers above put a member's value.
void append_value(std::string& out, const Value& v);

// Shared with the streaming reader (core/io/json_file), so that both report the same errors and
// read numbers and escapes alike.
namespace detail {
// MalformedJson "WHAT: line L column C (char N)", the position as a reader of the decoded text sees it.
[[noreturn]] void fail_json(std::string_view what, std::size_t line, std::size_t column, std::size_t chars);
// The Number of a valid number token.
Number number_from_token(std::string_view token);
}  // namespace detail

}  // namespace orrelin::json
