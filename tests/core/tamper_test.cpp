// Hostile crelt files: every single-byte change and every truncation of a real crelt file must be
// refused before the verification line (or, where the change leaves the signed values and the
// decoded signatures as they were, decrypt to the same plaintext), and a refusal leaves no file
// behind: neither the output nor a temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/hybrid.hpp"
#include "core/keys.hpp"
#include "core/text/base64.hpp"
#include "core/text/json.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVerified = "Signature verified successfully.\n";
constexpr std::string_view kSignatureFailed = "Signature verification failed!";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kCrelt[] = "t.crelt";
constexpr char kOutput[] = "t.out";

using test_support::long_runs;
using test_support::read_file;
using test_support::write_file;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 167 + i / 509 + 3) & 0xff);
    return s;
}

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_signature(std::string_view member) {
    return member == "ed25519_signature" || member == "ml_dsa_65_signature";
}

std::string show_byte(char c) {
    char buf[8];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u < 0x7f) {
        std::snprintf(buf, sizeof buf, "'%c'", c);
    } else {
        std::snprintf(buf, sizeof buf, "0x%02x", u);
    }
    return buf;
}

// The sender and recipient keypairs, made once: key generation is the slow part.
struct Parties {
    HybridKeypair sender = generate_hybrid_keypair();
    HybridKeypair recipient = generate_hybrid_keypair();
};
const Parties& parties() {
    static const Parties p;
    return p;
}

// Sends fd 1 into an unnamed file for the life of the object, so the sweep prints nothing and
// the verification line can still be counted. GoogleTest prints a failure as it happens, so the
// users collect their findings and report them once the sink is gone.
class StdoutSink {
public:
    StdoutSink() {
        flush();
        file_ = std::tmpfile();
        saved_ = ::dup(1);
        if (file_ == nullptr || saved_ < 0 || ::dup2(::fileno(file_), 1) < 0) {
            throw std::runtime_error("cannot redirect standard output");
        }
    }
    StdoutSink(const StdoutSink&) = delete;
    StdoutSink& operator=(const StdoutSink&) = delete;
    ~StdoutSink() {
        flush();
        ::dup2(saved_, 1);
        ::close(saved_);
        std::fclose(file_);
    }
    off_t size() {
        flush();
        struct stat st {};
        ::fstat(::fileno(file_), &st);
        return st.st_size;
    }

private:
    static void flush() {
        std::cout.flush();
        std::fflush(stdout);
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// Where a byte of a crelt file written by the encryption sits.
enum class Region { Structure, Name, Value };
struct Place {
    Region region = Region::Structure;
    std::string member;  // the member whose name or value holds the byte, or that precedes it
    std::size_t value_begin = 0, value_end = 0;  // a Value's body: text[value_begin, value_end)
};

// The writer escapes nothing in a crelt file (Base64, labels, a version), so a quote always
// opens or closes a string.
std::vector<Place> map_places(std::string_view text) {
    std::vector<Place> places(text.size());
    std::string member;
    for (std::size_t i = 0; i < text.size(); ++i) {
        places[i].member = member;
        if (text[i] != '"') continue;
        const std::size_t end = text.find('"', i + 1);
        std::size_t after = end + 1;
        while (after < text.size() && is_ws(text[after])) ++after;
        const bool name = after < text.size() && text[after] == ':';
        if (name) member = std::string(text.substr(i + 1, end - i - 1));
        places[i].member = member;
        for (std::size_t j = i + 1; j < end; ++j) {
            places[j] = {name ? Region::Name : Region::Value, member, i + 1, end};
        }
        places[end].member = member;
        i = end;
    }
    return places;
}

// What a decryption must do with a changed file.
enum class Match { Whole, Start, Part };
struct Expected {
    bool decrypts = false;
    std::optional<ErrorKind> kind;  // nullopt: any refusal before the verification line
    std::string message;            // checked when not empty, as `match` says
    Match match = Match::Whole;
};

Expected decrypts() {
    return {true, std::nullopt, {}, Match::Whole};
}
Expected refused(std::optional<ErrorKind> kind = std::nullopt, std::string message = {},
                 Match match = Match::Whole) {
    return {false, kind, std::move(message), match};
}

// The outcome of replacing text[pos] with `to`, from what the byte means in the file.
Expected expect(const std::string& text, const Place& place, std::size_t pos, char to,
                const std::string& tool) {
    const char from = text[pos];
    const auto u = static_cast<unsigned char>(to);
    if (u >= 0x80) return refused(ErrorKind::TextDecodeError);  // a lone non-ASCII byte is not UTF-8
    const std::string unsupported_tail = " (created by tool_version: " + tool + "). Please upgrade Orrelin.";
    if (place.region == Region::Structure) {
        if (is_ws(from) && is_ws(to)) return decrypts();
        const bool digit = to >= '0' && to <= '9';
        if (place.member == "format_version" && from >= '0' && from <= '9' && digit) {
            return refused(ErrorKind::InvalidValue,
                           "Unsupported crelt format_version: " + std::string(1, to) + unsupported_tail);
        }
        // Every member sits on a line of its own: a quote lost or a string opened runs into a raw
        // line break or off the end, and any other structural byte changed breaks the grammar.
        return refused(ErrorKind::MalformedJson);
    }
    if (to == '"' || u < 0x20) return refused(ErrorKind::MalformedJson);
    if (to == '\\') return refused();  // an escape of the next byte: malformed or another value
    if (place.region == Region::Name) {
        if (is_signature(place.member)) return refused(ErrorKind::MissingField, place.member, Match::Part);
        if (place.member == "format_version") {
            return refused(ErrorKind::InvalidValue, "Unsupported crelt format_version: ", Match::Start);
        }
        return refused(ErrorKind::InvalidValue, std::string(kSignatureFailed));
    }
    if (is_signature(place.member)) {
        // The signatures are not signed; what counts is the bytes they decode to.
        std::string before = text.substr(place.value_begin, place.value_end - place.value_begin);
        std::string after = before;
        after[pos - place.value_begin] = to;
        Bytes decoded;
        try {
            decoded = base64::decode(after);
        } catch (const Error& e) {
            return refused(e.kind());
        }
        if (decoded == base64::decode(before)) return decrypts();
    }
    return refused(ErrorKind::InvalidValue, std::string(kSignatureFailed));
}

// The changes tried at one position: a flipped low bit, a byte that keeps the text valid JSON
// where there is one (another Base64 letter, another blank, another digit), and a byte that is
// not UTF-8.
std::vector<char> changes(char from, const Place& place) {
    std::vector<char> out{static_cast<char>(from ^ 0x01)};
    if (place.region == Region::Structure) {
        if (from == ' ') out.push_back('\t');
        if (from == '\n') out.push_back('\r');
        if (from >= '0' && from <= '9') out.push_back(from == '9' ? '0' : static_cast<char>(from + 1));
    } else {
        const std::size_t at = kBase64Alphabet.find(from);
        out.push_back(at == std::string_view::npos ? (from == '=' ? 'A' : 'x')
                                                   : kBase64Alphabet[(at + 1) % kBase64Alphabet.size()]);
    }
    out.push_back(static_cast<char>(0xff));
    return out;
}

class TamperTest : public ::testing::Test {
protected:
    // Encrypts `plaintext` from the sender to the recipient and returns the crelt file's text.
    std::string make_crelt(const std::string& plaintext) {
        const Parties& p = parties();
        write_file(dir_ / "plain", plaintext);
        hybrid_encrypt_file(dir_ / "plain", dir_ / "made.crelt",
                            {p.recipient.public_key, p.recipient.pqc_public_key},
                            p.sender.signing_private_key, p.sender.ml_dsa_65_private_key);
        std::string text = read_file(dir_ / "made.crelt");
        fs::remove(dir_ / "plain");
        fs::remove(dir_ / "made.crelt");
        return text;
    }

    struct Attempt {
        std::optional<ErrorKind> kind;
        std::string message;
        std::string foreign;  // what() of an exception that is not an orrelin::Error
        off_t printed = 0;
    };

    Attempt decrypt(StdoutSink& sink) {
        const Parties& p = parties();
        Attempt a;
        const off_t before = sink.size();
        try {
            hybrid_decrypt_file(dir_ / kCrelt, dir_ / kOutput, p.recipient, p.sender.signing_public_key,
                                p.sender.ml_dsa_65_public_key);
        } catch (const Error& e) {
            a.kind = e.kind();
            a.message = e.message();
        } catch (const std::exception& e) {
            a.foreign = e.what();
        }
        a.printed = sink.size() - before;
        return a;
    }

    // Empty when the attempt did what `want` says; removes a successful output.
    std::string judge(const Attempt& a, const Expected& want, const std::string& plaintext) {
        if (!a.foreign.empty()) return " threw a foreign exception: " + a.foreign;
        std::string problem;
        std::vector<std::string> stray;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name != kCrelt && !(name == kOutput && !a.kind)) stray.push_back(name);
        }
        for (const std::string& name : stray) problem += " left " + name + ";";
        if (want.decrypts) {
            if (a.kind)
                return problem + " refused with " + std::string(kind_name(*a.kind)) + ": " + a.message;
            if (a.printed != static_cast<off_t>(kVerified.size())) problem += " verification line missing;";
            if (read_file(dir_ / kOutput) != plaintext) problem += " wrong plaintext;";
            fs::remove(dir_ / kOutput);
            return problem;
        }
        if (!a.kind) {
            fs::remove(dir_ / kOutput);
            return problem + " decrypted";
        }
        if (a.printed != 0) problem += " refused only after the verification line;";
        const std::string got = std::string(kind_name(*a.kind)) + ": " + a.message;
        switch (*a.kind) {
            case ErrorKind::TextDecodeError:
            case ErrorKind::MalformedJson:
            case ErrorKind::WrongType:
            case ErrorKind::MissingField:
            case ErrorKind::Base64Error:
                break;
            case ErrorKind::InvalidValue:
                if (a.message != kSignatureFailed &&
                    !a.message.starts_with("Unsupported crelt format_version: ")) {
                    problem += " unexpected InvalidValue;";
                }
                break;
            default:
                problem += " a kind that comes only after the signature check;";
        }
        if (want.kind && *want.kind != *a.kind) {
            problem += " expected " + std::string(kind_name(*want.kind)) + ";";
        }
        if (!want.message.empty()) {
            const bool ok = want.match == Match::Whole   ? a.message == want.message
                            : want.match == Match::Start ? a.message.starts_with(want.message)
                                                         : a.message.find(want.message) != std::string::npos;
            if (!ok) problem += " expected the message \"" + want.message + "\";";
        }
        return problem.empty() ? problem : problem + " got " + got;
    }

    // Tries every change of changes() at each of `positions` of `text`, in place in one file.
    void sweep(const std::string& text, const std::string& plaintext,
               const std::vector<std::size_t>& positions) {
        ASSERT_EQ(text.find('\\'), std::string::npos) << "map_places expects a text without escapes";
        const std::vector<Place> places = map_places(text);
        const std::string tool = json::parse(text).find("tool_version")->as_string();
        write_file(dir_ / kCrelt, text);
        const int fd = ::open((dir_ / kCrelt).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<std::string> problems;
        std::size_t tried = 0, decrypted = 0;
        {
            StdoutSink sink;
            for (std::size_t pos : positions) {
                const char from = text[pos];
                for (char to : changes(from, places[pos])) {
                    const Expected want = expect(text, places[pos], pos, to, tool);
                    EXPECT_EQ(::pwrite(fd, &to, 1, static_cast<off_t>(pos)), 1);
                    const Attempt a = decrypt(sink);
                    EXPECT_EQ(::pwrite(fd, &from, 1, static_cast<off_t>(pos)), 1);
                    ++tried;
                    if (want.decrypts) ++decrypted;
                    const std::string problem = judge(a, want, plaintext);
                    if (!problem.empty()) {
                        problems.push_back("byte " + std::to_string(pos) + " " + show_byte(from) + " -> " +
                                           show_byte(to) + " (" + places[pos].member + "):" + problem);
                    }
                }
            }
        }
        ::close(fd);
        EXPECT_EQ(read_file(dir_ / kCrelt), text) << "the sweep did not restore the file";
        // The sweep must have reached both outcomes: blanks swapped for blanks decrypt.
        EXPECT_GT(decrypted, 0u);
        EXPECT_GT(tried, decrypted);
        std::string report;
        for (std::size_t i = 0; i < problems.size() && i < 40; ++i) report += problems[i] + "\n";
        EXPECT_TRUE(problems.empty()) << problems.size() << " of " << tried << " changes went wrong:\n"
                                      << report;
    }

    // Every length in `lengths` must be refused as malformed, before anything is printed.
    void truncations(const std::string& text, std::vector<std::size_t> lengths) {
        // Shortened in place, longest first: rewriting a file from empty thousands of times makes
        // the file system flush it on every close.
        std::sort(lengths.begin(), lengths.end(), std::greater<>());
        write_file(dir_ / kCrelt, text);
        const int fd = ::open((dir_ / kCrelt).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<std::string> problems;
        {
            StdoutSink sink;
            for (std::size_t n : lengths) {
                if (::ftruncate(fd, static_cast<off_t>(n)) != 0) {
                    problems.push_back("length " + std::to_string(n) + ": cannot truncate");
                    continue;
                }
                const Attempt a = decrypt(sink);
                const std::string problem = judge(a, refused(ErrorKind::MalformedJson), "");
                if (!problem.empty()) problems.push_back("length " + std::to_string(n) + ":" + problem);
            }
        }
        ::close(fd);
        std::string report;
        for (std::size_t i = 0; i < problems.size() && i < 40; ++i) report += problems[i] + "\n";
        EXPECT_TRUE(problems.empty())
            << problems.size() << " of " << lengths.size() << " truncations went wrong:\n"
            << report;
    }

    test_support::TempFolder folder_{"orrelin-tamper"};
    const fs::path dir_ = folder_.path();
};

// The positions worth the time in a large file: every byte of the structure and the names, the
// ends of every value, and a stride through the values' middles (`long_stride` in the values
// longer than 64 characters, `short_stride` in the others).
std::vector<std::size_t> sampled(const std::string& text, std::size_t short_stride, std::size_t long_stride) {
    const std::vector<Place> places = map_places(text);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const Place& p = places[i];
        if (p.region != Region::Value) {
            out.push_back(i);
            continue;
        }
        const std::size_t stride = p.value_end - p.value_begin > 64 ? long_stride : short_stride;
        if (i < p.value_begin + 3 || i + 3 >= p.value_end || (i - p.value_begin) % stride == 0)
            out.push_back(i);
    }
    return out;
}

std::vector<std::size_t> all_positions(std::size_t n) {
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
}

TEST_F(TamperTest, EverySingleByteChangeOfASmallFile) {
    const std::string plaintext = pattern(50);
    const std::string text = make_crelt(plaintext);
    ASSERT_LT(text.size(), 8000u);
    sweep(text, plaintext, all_positions(text.size()));
}

TEST_F(TamperTest, EveryTruncationOfASmallFile) {
    const std::string text = make_crelt(pattern(50));
    truncations(text, all_positions(text.size()));
}

// A file above 1 MiB: its data stays in the file while it is parsed and crosses the engine's buffers.
TEST_F(TamperTest, SingleByteChangesOfALargeFile) {
    const std::string plaintext = pattern(640 * 1024);
    const std::string text = make_crelt(plaintext);
    ASSERT_GT(text.size(), 1u << 20);
    sweep(text, plaintext, long_runs() ? sampled(text, 1, 509) : sampled(text, 5, 40009));
}

TEST_F(TamperTest, TruncationsOfALargeFile) {
    const std::string text = make_crelt(pattern(640 * 1024));
    std::vector<std::size_t> lengths;
    const std::size_t stride = long_runs() ? 1021 : 65537;
    for (std::size_t n = 0; n < text.size(); n += stride) lengths.push_back(n);
    const std::size_t data = text.find("\"encrypted_data\": \"") + 19;
    for (std::size_t n : {data - 1, data, data + 1, text.size() - 2, text.size() - 1}) lengths.push_back(n);
    truncations(text, lengths);
}

// A name that repeats counts with its last value, on both paths: a repeat placed before the
// signed member changes nothing, one placed after it replaces the signed value.
class RepeatedMemberTest : public TamperTest, public ::testing::WithParamInterface<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(SmallAndLarge, RepeatedMemberTest, ::testing::Values(50, 640 * 1024));

TEST_P(RepeatedMemberTest, CountsWithItsLastValue) {
    const std::string plaintext = pattern(GetParam());
    const std::string text = make_crelt(plaintext);
    ASSERT_TRUE(text.starts_with("{\n") && text.ends_with("\n}"));
    const auto first = [&](const std::string& member) { return "{\n  " + member + ",\n" + text.substr(2); };
    const auto last = [&](const std::string& member) {
        return text.substr(0, text.size() - 2) + ",\n  " + member + "\n}";
    };
    const std::string other_data = "\"encrypted_data\": \"" + base64::encode(as_bytes("other")) + "\"";
    const std::string escaped_name =
        "\"encrypted\\u005fdata\": \"" + base64::encode(as_bytes("other")) + "\"";
    const std::string number_data = "\"encrypted_data\": 5";
    const std::string short_signature = "\"ed25519_signature\": \"AAAA\"";
    const Expected holds = decrypts();
    const Expected broken = refused(ErrorKind::InvalidValue, std::string(kSignatureFailed));
    const struct {
        const char* name;
        std::string text;
        Expected want;
    } cases[] = {
        {"other data first", first(other_data), holds},
        {"other data last", last(other_data), broken},
        {"escaped name first", first(escaped_name), holds},
        {"escaped name last", last(escaped_name), broken},
        {"number first", first(number_data), holds},
        {"number last", last(number_data), broken},
        {"other signature first", first(short_signature), holds},
        {"other signature last", last(short_signature), broken},
    };
    std::vector<std::string> problems;  // reported once standard output is back
    {
        StdoutSink sink;
        for (const auto& c : cases) {
            write_file(dir_ / kCrelt, c.text);
            const std::string problem = judge(decrypt(sink), c.want, plaintext);
            if (!problem.empty()) problems.push_back(std::string(c.name) + ":" + problem);
        }
    }
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace orrelin
