// Small helpers shared by the core tests: whole-file reads and writes, hex, the published test
// vectors, shared keys, and catching an error.
#pragma once

#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/base/types.hpp"
#include "core/crypto/openssl.hpp"
#include "core/keys.hpp"
#include "core/pqc/oqs.hpp"
#include "support/files.hpp"
#include "support/long_runs.hpp"

namespace orrelin::test_support {

// Lower-case hex of `bytes`.
inline std::string hex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

// The bytes of hex text (either case); a test failure for text that is not hex.
inline Bytes unhex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    if (text.size() % 2 != 0) ADD_FAILURE() << "odd-length hex: " << text;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            ADD_FAILURE() << "not hex: " << text.substr(i, 2);
            return out;
        }
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// `n` capital letters that repeat no short period: a text that JSON keeps as it is.
inline std::string letters(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 13) % 26);
    return s;
}

// `n` bytes that repeat no short period (`mul` and `div` choose the sequence): plaintexts whose
// pieces all differ.
inline std::string pattern(std::size_t n, unsigned mul = 131, unsigned div = 251) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * mul + i / div) & 0xff);
    return s;
}

// A new empty folder in the temporary folder ($TMPDIR, else /tmp), owner-only, removed with
// everything in it when it goes out of scope, whatever the test's outcome.
class TempFolder {
public:
    explicit TempFolder(std::string_view prefix = "orrelin-test") {
#ifdef _WIN32
        // No mkdtemp: a random name, made only if it is free.
        std::random_device random;
        for (int attempt = 0;; ++attempt) {
            const auto candidate =
                std::filesystem::temp_directory_path() /
                (std::string(prefix) + "-" + std::to_string(random()) + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate;
                break;
            }
            if (attempt == 100) throw std::runtime_error("no free name for a temporary folder");
        }
#else
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
#endif
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const {
        return path_;
    }

private:
    std::filesystem::path path_;
};

// ---- Published test vectors ---------------------------------------------------------------------

// The folder of the published vectors: $ORRELIN_TESTVECTORS_DIR when set, else the one the build
// was configured with.
inline std::filesystem::path vectors_folder() {
    if (const char* dir = std::getenv("ORRELIN_TESTVECTORS_DIR"); dir != nullptr && *dir != '\0') return dir;
    return ORRELIN_TESTVECTORS_DIR;
}

// The vector file `relative` of that folder. When it is missing: an empty path, and the calling
// test is skipped with the path named on a developer's machine, or fails under ORRELIN_CI=1, where
// every vector must be there. The caller returns on an empty path; ORRELIN_VECTOR_FILE does both.
inline std::filesystem::path vector_file(std::string_view relative) {
    const std::filesystem::path path = vectors_folder() / relative;
    if (std::filesystem::is_regular_file(path)) return path;
    if (long_runs())
        ADD_FAILURE() << "test vector file missing: " << path.string()
                      << " (ORRELIN_CI=1 needs every vector)";
    else
        [&] { GTEST_SKIP() << "test vector file missing: " << path.string(); }();
    return {};
}

#define ORRELIN_VECTOR_FILE(var, relative)                                            \
    const std::filesystem::path var = ::orrelin::test_support::vector_file(relative); \
    if (var.empty()) return

// Runs `each(group, test)` for every test of a Wycheproof file (parsed JSON), with its tcId and
// comment in the trace; checks that they are as many as the file says. Answers how many ran.
template <class Json, class Each>
int for_each_wycheproof_test(const Json& file, Each&& each) {
    int count = 0;
    for (const auto& group : file["testGroups"])
        for (const auto& test : group["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(test["tcId"].template get<int>()) + ": " +
                         (test.contains("comment") ? test["comment"].template get<std::string>() : ""));
            each(group, test);
            ++count;
        }
    if (file.contains("numberOfTests")) {
        EXPECT_EQ(count, file["numberOfTests"].template get<int>());
    }
    return count;
}

// ---- Keys ---------------------------------------------------------------------------------------

// A sender and a recipient, made once for the whole test program.
struct TwoKeypairs {
    HybridKeypair sender, recipient;
    RecipientPublicKeys recipient_public() const { return {recipient.public_key, recipient.pqc_public_key}; }
};

inline const TwoKeypairs& two_keypairs() {
    static const TwoKeypairs made{generate_hybrid_keypair(), generate_hybrid_keypair()};
    return made;
}

// An Ed25519 and an ML-DSA-65 key pair, made once for the whole test program.
struct SigningKeys {
    SecretBytes ed25519_private;
    Bytes ed25519_public;
    SecretBytes ml_dsa_private;
    Bytes ml_dsa_public;
};

inline const SigningKeys& signing_keys() {
    static const SigningKeys made = [] {
        SigningKeys k;
        ossl::Ed25519Keypair ed = ossl::ed25519_generate();
        k.ed25519_private = std::move(ed.private_key);
        k.ed25519_public = std::move(ed.public_key);
        pqc::Signature ml_dsa("ML-DSA-65");
        k.ml_dsa_public = ml_dsa.generate_keypair();
        k.ml_dsa_private = ml_dsa.export_secret_key();
        return k;
    }();
    return made;
}

// What python3 prints on its standard output running `script` with `args` (words for the shell);
// nothing when it cannot be started or fails.
inline std::optional<std::string> python_output(std::string_view script, const std::string& args) {
    const TempFolder folder("orrelin-python");
    const std::filesystem::path file = folder.path() / "script.py";
    write_file(file, script);
#ifdef _WIN32
    // Python is not part of the Windows run (Wine has none): the Linux run compares with it.
    (void)args;
    return std::nullopt;
#else
    FILE* pipe = ::popen(("python3 '" + file.string() + "' " + args).c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    return output;
#endif
}

// The error `fn` throws; a test failure (and a placeholder error) when it throws none.
template <class Fn>
Error error_of(Fn&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error thrown";
    return Error(ErrorKind::OSError, "<none>");
}

#ifdef _WIN32
// Windows has no fork and no nobody user: the tests that need them skip with this message.
#define ORRELIN_SKIP_ON_WINDOWS(why) GTEST_SKIP() << "not on Windows: " << (why)
#else
#define ORRELIN_SKIP_ON_WINDOWS(why) static_cast<void>(0)

// Runs `body` in a forked child and returns what it reported (an error as "Kind: message"), or a
// note on how it died.
inline std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "<pipe failed>";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        try {
            report = body();
        } catch (const Error& e) {
            report = std::string(e.name()) + ": " + e.message();
        } catch (...) {
            report = "<other exception>";
        }
        const char* p = report.data();
        for (std::size_t left = report.size(); left > 0;) {
            const ssize_t w = ::write(fds[1], p, left);
            if (w <= 0) break;
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[1024];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "<killed by signal " + std::to_string(WTERMSIG(status)) + ">";
    return out;
}

// The threads of this process, as the kernel lists them (in /proc).
inline std::size_t threads_listed() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count once it has come down to `expected`, or as it stands after two seconds. A
// joined thread has finished its work, but the kernel may list it a moment longer (the join wakes
// when the thread clears its id, before the thread is released); one still listed after two
// seconds was left behind.
inline std::size_t threads_settled(std::size_t expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t n = threads_listed();
    while (n > expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = threads_listed();
    }
    return n;
}

constexpr uid_t kNobody = 65534;

// In a child: drops root's privileges for those of nobody; false when that cannot be done.
inline bool become_nobody() {
    if (::geteuid() != 0) return false;
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}
#endif

}  // namespace orrelin::test_support
