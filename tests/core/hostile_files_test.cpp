// Hostile crelt files: shapes that would make a reader which holds what it reads grow with the
// file. Each is written to disk in pieces, then decrypted and shown by the info view in a child
// process, whose peak memory must stay within a fixed bound above what it had at its start.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "core/crelt/info.hpp"
#include "core/crelt/wraps.hpp"
#include "core/hybrid.hpp"
#include "core/io/json_file.hpp"
#include "core/keys.hpp"
#include "core/text/json.hpp"
#include "support/test_support.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORRELIN_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORRELIN_TEST_ASAN 1
#endif

namespace orrelin {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

constexpr std::uint64_t kMiB = 1 << 20;
// How much a child may grow while it reads one hostile file.
constexpr std::uint64_t kGrowthBound = 64 * kMiB;
#ifdef ORRELIN_TEST_ASAN
// The sanitizer's shadow memory and its quarantine of freed blocks make the peak meaningless.
constexpr bool kMemoryChecked = false;
#else
constexpr bool kMemoryChecked = true;
#endif

// Resident memory now, in bytes (the peak of a forked child starts at its parent's).
std::uint64_t resident_now() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (statm >> size >> resident) return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
}

std::uint64_t peak_so_far() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;  // Linux counts kibibytes
}

// A file written front to back in small pieces, long runs of one unit included.
class Writer {
public:
    explicit Writer(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
    Writer& put(std::string_view text) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        return *this;
    }
    // `bytes` bytes of `unit` repeated (the last copy cut short).
    Writer& run(std::string_view unit, std::uint64_t bytes) {
        std::string block;
        for (std::size_t i = 0; i <= (1 << 16) / unit.size(); ++i) block += unit;
        for (; bytes >= block.size(); bytes -= block.size()) put(block);
        return put(std::string_view(block).substr(0, static_cast<std::size_t>(bytes)));
    }

private:
    std::ofstream out_;
};

// What a real file's text looks like around its data: the text up to the middle of the
// encrypted_data string, and the rest.
struct Around {
    std::string before, after;
};

// Runs `f` in a child; answers "ok" or "Kind: message", and the child's growth in memory.
struct Measured {
    std::string outcome;
    std::uint64_t growth = 0;
};

Measured measured(const std::function<std::string()>& f) {
    const std::string report = test_support::in_child([&] {
        const std::uint64_t start = resident_now();
        std::string outcome;
        try {
            outcome = f();
        } catch (const Error& e) {
            outcome = std::string(e.name()) + ": " + e.message();
        }
        const std::uint64_t peak = peak_so_far();
        return std::to_string(peak > start ? peak - start : 0) + "\n" + outcome;
    });
    const std::size_t nl = report.find('\n');
    if (nl == std::string::npos) return {report, 0};
    return {report.substr(nl + 1), std::stoull(report.substr(0, nl))};
}

// The info view: the members it shows and the data's decoded size, as `orrelin info` reads them.
std::string info_view(const fs::path& file) {
    const json_file::Document doc = json_file::Document::read(file);
    std::string out;
    for (const char* name : {"format_version", "tool_version", "algorithm"})
        out += std::string(name) + ": " + crelt::shown_member(doc, name).value_or("?") + "\n";
    const json::Value* data = doc.root().find("encrypted_data");
    out += "size: ";
    if (data == nullptr || !(data->is_string() || data->is_file_string())) return out + "none";
    return out + std::to_string(crelt::decoded_size(doc, *data));
}

// `shown`, the first bytes of a text of `total` bytes, as a value cut for showing ends.
std::string cut(std::string_view shown, std::uint64_t total) {
    return std::string(shown) + "\xe2\x80\xa6 (" + std::to_string(total - shown.size()) + " more bytes)";
}

const std::string kUnsupported = "InvalidValue: Unsupported crelt format_version: ";

struct Shape {
    const char* name;
    std::function<void(Writer&, const Around&)> write;
    std::string decrypted;  // "Kind: message" from decryption
    std::string shown;      // what the info view shows or its error; "": decryption's error again;
                            // "=": what it shows of the real file
};

class HostileFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sender_ = &test_support::two_keypairs().sender;
        recipient_ = &test_support::two_keypairs().recipient;
        // A real file of 1 MiB of plaintext, cut in the middle of its data's text.
        const TempFolder dir("orrelin-hostile");
        test_support::write_file(dir.path() / "plain", std::string(kMiB, 'p'));
        hybrid_encrypt_file(dir.path() / "plain", dir.path() / "real.crelt",
                            {recipient_->public_key, recipient_->pqc_public_key},
                            sender_->signing_private_key, sender_->ml_dsa_65_private_key);
        const std::string text = test_support::read_file(dir.path() / "real.crelt");
        const std::string marker = "\"encrypted_data\": \"";
        const std::size_t data = text.find(marker) + marker.size();
        const std::size_t middle = data + (text.find('"', data) - data) / 2;
        real_ = new Around{text.substr(0, middle), text.substr(middle)};
        real_info_ = new std::string(info_view(dir.path() / "real.crelt"));
    }
    static void TearDownTestSuite() {
        delete real_;
        delete real_info_;
    }

    static const HybridKeypair* sender_;
    static const HybridKeypair* recipient_;
    static Around* real_;
    static std::string* real_info_;  // what the info view shows of the real file
};

const HybridKeypair* HostileFiles::sender_ = nullptr;
const HybridKeypair* HostileFiles::recipient_ = nullptr;
Around* HostileFiles::real_ = nullptr;
std::string* HostileFiles::real_info_ = nullptr;

TEST_F(HostileFiles, StayWithinAFixedMemoryBound) {
    constexpr std::uint64_t kToolBytes = 64 * kMiB;
    constexpr std::uint64_t kDigits = 32 * kMiB;
    constexpr std::uint64_t kNameBytes = 64 * kMiB;
    constexpr int kMediumStrings = 2400;
    constexpr std::uint64_t kMediumBytes = 65000;
    constexpr int kTinyMembers = 1000000;
    constexpr std::uint64_t kSpaces = 128 * kMiB;
    constexpr std::uint64_t kSignatureBytes = 64 * kMiB;
    const std::string n = std::to_string(json::kMaxValues);
    // The string that passes the budget for short strings, and the value that passes the count.
    const std::uint64_t medium_at = 1 + json::kMaxHeldBytes / kMediumBytes * (kMediumBytes + 3);
    const std::uint64_t tiny_at = 13 * (json::kMaxValues - 1) + 12;

    const Shape shapes[] = {
        {"a long tool_version",
         [&](Writer& w, const Around&) {
             w.put("{\"format_version\": 2, \"tool_version\": \"").run("v", kToolBytes).put("\"}");
         },
         kUnsupported + "2 (created by tool_version: " +
             cut(std::string(json::kMaxShownBytes, 'v'), kToolBytes) + "). Please upgrade Orrelin.",
         "format_version: 2\ntool_version: " + cut(std::string(json::kMaxShownBytes, 'v'), kToolBytes) +
             "\nalgorithm: ?\nsize: none"},
        {"a long number",
         [&](Writer& w, const Around&) { w.put("{\"format_version\": ").run("9", kDigits).put("}"); },
         "MalformedJson: Number longer than " + std::to_string(json::kMaxNumberBytes) +
             " bytes starting at: line 1 column 20 (char 19)",
         ""},
        {"a number just within the limit",
         [&](Writer& w, const Around&) {
             w.put("{\"format_version\": ").run("8", json::kMaxNumberBytes).put(", \"tool_version\": [\"");
             w.run("t", 100 * 1024).put("\"]}");
         },
         kUnsupported + cut(std::string(json::kMaxShownBytes, '8'), json::kMaxNumberBytes) +
             " (created by tool_version: " +
             cut("['" + std::string(json::kMaxShownBytes - 2, 't'), 100 * 1024 + 4) +
             "). Please upgrade Orrelin.",
         "format_version: " + cut(std::string(json::kMaxShownBytes, '8'), json::kMaxNumberBytes) +
             "\ntool_version: " + cut("['" + std::string(json::kMaxShownBytes - 2, 't'), 100 * 1024 + 4) +
             "\nalgorithm: ?\nsize: none"},
        {"a long name",
         [&](Writer& w, const Around&) {
             w.put("{\"format_version\": 1,\n \"").run("n", kNameBytes).put("\": 1}");
         },
         "MalformedJson: Name longer than " + std::to_string(json::kMaxNameBytes) +
             " bytes starting at: line 2 column 2 (char 23)",
         ""},
        {"many medium strings",
         [&](Writer& w, const Around&) {
             w.put("[");
             for (int i = 0; i < kMediumStrings; ++i)
                 w.put(i ? ",\"" : "\"").run("m", kMediumBytes).put("\"");
             w.put("]");
         },
         "MalformedJson: More than " + std::to_string(json::kMaxHeldBytes) +
             " bytes of names, numbers and short strings at: line 1 column " + std::to_string(medium_at + 1) +
             " (char " + std::to_string(medium_at) + ")",
         ""},
        {"many tiny members",
         [&](Writer& w, const Around&) {
             w.put("{");
             char member[32];
             for (int i = 0; i < kTinyMembers; ++i) {
                 std::snprintf(member, sizeof member, "%s\"m%07d\":0", i ? "," : "", i);
                 w.put(member);
             }
             w.put("}");
         },
         "MalformedJson: More than " + n + " values at: line 1 column " + std::to_string(tiny_at + 1) +
             " (char " + std::to_string(tiny_at) + ")",
         ""},
        {"a long signature",
         [&](Writer& w, const Around&) {
             w.put("{\"format_version\": 1, \"ed25519_signature\": \"").run("AAAA", kSignatureBytes);
             w.put("\", \"ml_dsa_65_signature\": \"AAAA\"}");
         },
         "InvalidValue: Signature verification failed!",
         "format_version: 1\ntool_version: ?\nalgorithm: ?\nsize: none"},
        {"a long signature that is not Base64",  // checked whole, though only its start is kept
         [&](Writer& w, const Around&) {
             w.put("{\"format_version\": 1, \"ed25519_signature\": \"").run("A", 128 * 1024 + 1).put("\"}");
         },
         "Base64Error: Invalid base64-encoded string: number of data characters (131073) cannot be 1 more "
         "than a multiple of 4",
         "format_version: 1\ntool_version: ?\nalgorithm: ?\nsize: none"},
        {"a run of spaces in the data",
         [&](Writer& w, const Around& real) { w.put(real.before).run(" ", kSpaces).put(real.after); },
         // The data's text is signed as it is, blanks included; Base64 skips them.
         "InvalidValue: Signature verification failed!", "="},
    };

    const TempFolder dir("orrelin-hostile");
    const fs::path file = dir.path() / "hostile.crelt";
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        {
            Writer w(file);
            shape.write(w, *real_);
        }
        const Measured decrypted = measured([&] {
            hybrid_decrypt_file(file, dir.path() / "out", *recipient_, sender_->signing_public_key,
                                sender_->ml_dsa_65_public_key);
            return std::string("ok");
        });
        EXPECT_EQ(decrypted.outcome, shape.decrypted);
        const Measured shown = measured([&] { return info_view(file); });
        const std::string& want_shown = shape.shown.empty()  ? shape.decrypted
                                        : shape.shown == "=" ? *real_info_
                                                             : shape.shown;
        EXPECT_EQ(shown.outcome, want_shown);
        if (kMemoryChecked) {
            EXPECT_LE(decrypted.growth, kGrowthBound)
                << "decryption grew by " << decrypted.growth / kMiB << " MiB";
            EXPECT_LE(shown.growth, kGrowthBound)
                << "the info view grew by " << shown.growth / kMiB << " MiB";
        }
        EXPECT_FALSE(fs::exists(dir.path() / "out"));
        fs::remove(file);
    }
}

// Wrap members are unwrapped after both signatures hold, so only a sender could send long ones:
// they are read from a real file, one made long at a time, straight into the unwrapping.
TEST_F(HostileFiles, LongWrapMembersStayWithinAFixedMemoryBound) {
    constexpr std::uint64_t kBytes = 64 * kMiB;  // of Base64 text
    const std::string whole_size = std::to_string(kBytes / 4 * 3);
    struct Row {
        const char* member;
        std::string outcome;
    };
    const Row rows[] = {
        {"pqc_ciphertext", "PqcFailure: ML-KEM-768 ciphertext must be 1088 bytes, got " + whole_size},
        {"classical_wrapped_key",
         "AuthenticationFailed: the classical wrap of the file key does not open: this file was not "
         "encrypted "
         "for this private key, or it was damaged"},
        {"ephemeral_public_key", "InvalidValue: X25519 public key must be 32 bytes"},
    };
    const std::string text = real_->before + real_->after;
    const TempFolder dir("orrelin-hostile");
    const fs::path file = dir.path() / "hostile.crelt";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.member);
        const std::string marker = "\"" + std::string(row.member) + "\": \"";
        const std::size_t at = text.find(marker);
        ASSERT_NE(at, std::string::npos);
        const std::size_t from = at + marker.size();
        const std::size_t to = text.find('"', from);
        {
            Writer w(file);
            w.put(std::string_view(text).substr(0, from))
                .run("AAAA", kBytes)
                .put(std::string_view(text).substr(to));
        }
        const Measured unwrapped = measured([&] {
            crelt::unwrap_file_key(json_file::Document::read(file), *recipient_);
            return std::string("ok");
        });
        EXPECT_EQ(unwrapped.outcome, row.outcome);
        if (kMemoryChecked) {
            EXPECT_LE(unwrapped.growth, kGrowthBound) << unwrapped.growth / kMiB << " MiB";
        }
    }
}

}  // namespace
}  // namespace orrelin
