// "-" as the data: standard input read once and standard output written only after success,
// through real pipes, with binary data of several sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/fingerprint.hpp"
#include "core/keys.hpp"
#include "process.hpp"

namespace orrelin::cli_test {
namespace {

using namespace std::string_literals;

// What encrypt and decrypt print when standard output carries the file: all on standard error.
constexpr const char* kPromo =
    "\n\u25C6 Updates: https://orrelin.dev\n"
    "\u25C6 LinkedIn: https://www.linkedin.com/in/ulvaresk\n"
    "If you use Orrelin, shoot me a message; I would love to hear about it.\n\n";
// The lines of a run to standard output, all on standard error: the recipient's or the sender's
// fingerprint is the core's for their public key file.
std::string fingerprint_of(const std::filesystem::path& public_key_file) {
    return key_fingerprint(load_keypair_from_file(public_key_file, std::nullopt));
}
std::string encrypt_lines(const std::string& recipient_fingerprint) {
    return std::string(
               "\u2713 Encrypted - \u2192 -\n"
               "\U0001F512 Protected by classical AND post-quantum cryptography\n"
               "\U0001F6E1\uFE0F  Quantum-resistant until 2050+\n") +
           kPromo + "Encrypted for the owner of bob_public.key, fingerprint " + recipient_fingerprint + "\n";
}
std::string decrypt_lines(const std::string& sender_fingerprint) {
    return std::string(
               "Signature verified successfully.\n"
               "\u2713 Decrypted - \u2192 -\n"
               "\U0001F513 Verified with both classical and PQC signatures\n") +
           kPromo + "Signed by the owner of alice_public.key, fingerprint " + sender_fingerprint + "\n";
}

std::string random_bytes(std::size_t n) {
    std::mt19937_64 gen(20261216);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

std::string every_byte_value() {
    std::string out;
    for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
    }
    return out + "\r\n\0\n"s;
}

struct Data {
    const char* name;
    std::string bytes;
};

const std::vector<Data>& data_sets() {
    static const std::vector<Data> sets = {
        {"empty", ""},
        {"every byte value, NULs and CR LF", every_byte_value()},
        {"text without a final line break", "last line"},
        {"3 MiB of random bytes", random_bytes(3 * 1024 * 1024 + 17)},
    };
    return sets;
}

// The keypairs alice, bob and carol (password NAME-pw), made once for the suite.
class StandardStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        for (const char* name : {"alice", "bob", "carol"}) {
            const RunResult r = run_orrelin(dir(), {"keygen", "--password", std::string(name) + "-pw",
                                                    "--output", std::string(name) + ".key"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static const std::filesystem::path& dir() { return dir_->path(); }

private:
    static TempDir* dir_;
};
TempDir* StandardStreams::dir_ = nullptr;

// `orrelin encrypt - ... -o - | orrelin decrypt - ... -o -` in a shell: the bytes come out as
// they went in, and the lines of both runs are on standard error.
TEST_F(StandardStreams, RoundTripThroughPipesIsByteExact) {
    const std::string pipeline =
        R"("$0" encrypt - bob_public.key alice.key --sender-password alice-pw --output - |)"
        R"( "$0" decrypt - bob.key alice_public.key --password bob-pw -o -)";
    for (const Data& data : data_sets()) {
        SCOPED_TRACE(data.name);
        const RunResult r = run_program(dir(), {"/bin/sh", "-c", pipeline, orrelin_binary()}, {}, data.bytes);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), data.bytes.size());
        EXPECT_TRUE(r.out == data.bytes) << "standard output differs from the data";
        EXPECT_EQ(r.err, encrypt_lines(fingerprint_of(dir() / "bob_public.key")) +
                             decrypt_lines(fingerprint_of(dir() / "alice_public.key")));
    }
}

// A decryption to standard output that fails writes nothing there, whether the failure comes
// before the signatures hold or after (the wrap of another recipient), and whether the crelt
// file is named or read from standard input.
TEST_F(StandardStreams, FailedDecryptionWritesNothingToStandardOutput) {
    const std::string& big = data_sets().back().bytes;
    const RunResult made = run_orrelin(dir(),
                                       {"encrypt", "-", "bob_public.key", "alice.key", "--sender-password",
                                        "alice-pw", "--output", "big.crelt", "--quiet"},
                                       {}, big);
    ASSERT_EQ(made.status, 0) << made.err;
    std::ifstream in(dir() / "big.crelt", std::ios::binary);
    const std::string crelt{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(crelt.size(), big.size());

    struct Case {
        const char* what;
        const char* private_key;
        const char* password;
        const char* sender;
        const char* err_begins;
    };
    const Case cases[] = {
        {"another recipient", "carol.key", "carol-pw", "alice_public.key",
         "Signature verified successfully.\nError: AuthenticationFailed"},
        {"another sender", "bob.key", "bob-pw", "carol_public.key",
         "Error: InvalidValue: Signature verification failed!"},
        {"a wrong password", "bob.key", "wrong", "alice_public.key", "Error: InvalidToken"},
    };
    for (const Case& c : cases) {
        for (const bool from_stdin : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (from_stdin ? ", crelt file on standard input" : ""));
            const RunResult r = run_orrelin(dir(),
                                            {"decrypt", from_stdin ? "-" : "big.crelt", c.private_key,
                                             c.sender, "--password", c.password, "--output", "-"},
                                            {}, from_stdin ? crelt : "");
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.out.size(), 0u);
            EXPECT_TRUE(r.err.starts_with(c.err_begins)) << r.err;
        }
    }
}

}  // namespace
}  // namespace orrelin::cli_test
