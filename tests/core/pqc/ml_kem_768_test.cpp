#include "core/pqc/ml_kem_768.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/cpu.hpp"
#include "core/pqc/keccak.hpp"
#include "support/test_support.hpp"

namespace orrelin::pqc::mlkem768 {
namespace {

namespace fs = std::filesystem;
using Buf = std::vector<std::uint8_t>;

using test_support::hex;

Buf unhex(const std::string& s) {
    return test_support::unhex(s);
}

nlohmann::json read_json(const fs::path& p) {
    std::ifstream in(p);
    return nlohmann::json::parse(in);
}

// The "name = value" lines of a CCTV text file, in order.
std::vector<std::pair<std::string, std::string>> read_cctv(const fs::path& p) {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        out.emplace_back(line.substr(0, eq), line.substr(eq + 3));
    }
    return out;
}

// What the length-checking layer above these functions does: a wrong length is refused
// before any of them runs, so the tests refuse it the same way.
struct Keys {
    std::array<std::uint8_t, kPublicKeyBytes> ek;
    std::array<std::uint8_t, kSecretKeyBytes> dk;
};

enum class Form { Final, Draft };

Keys keygen(const Buf& d, const Buf& z, Form form = Form::Final) {
    Keys k;
    if (form == Form::Final)
        keygen_internal(Seed(d.data(), 32), Seed(z.data(), 32), k.ek, k.dk);
    else
        detail::keygen_internal_draft_for_tests(Seed(d.data(), 32), Seed(z.data(), 32), k.ek, k.dk);
    return k;
}

std::pair<Buf, Buf> encaps(const Buf& ek, const Buf& m) {
    Buf ct(kCiphertextBytes), ss(kSharedSecretBytes);
    encaps_internal(std::span<const std::uint8_t, kPublicKeyBytes>(ek.data(), kPublicKeyBytes),
                    Seed(m.data(), 32),
                    std::span<std::uint8_t, kCiphertextBytes>(ct.data(), kCiphertextBytes),
                    std::span<std::uint8_t, kSharedSecretBytes>(ss.data(), kSharedSecretBytes));
    return {ct, ss};
}

Buf decaps(std::span<const std::uint8_t> dk, std::span<const std::uint8_t> ct) {
    Buf ss(kSharedSecretBytes);
    decaps_internal(std::span<const std::uint8_t, kSecretKeyBytes>(dk.data(), kSecretKeyBytes),
                    std::span<const std::uint8_t, kCiphertextBytes>(ct.data(), kCiphertextBytes),
                    std::span<std::uint8_t, kSharedSecretBytes>(ss.data(), kSharedSecretBytes));
    return ss;
}

bool ek_ok(const Buf& ek) {
    return ek.size() == kPublicKeyBytes &&
           check_encapsulation_key(
               std::span<const std::uint8_t, kPublicKeyBytes>(ek.data(), kPublicKeyBytes));
}

bool dk_ok(const Buf& dk) {
    return dk.size() == kSecretKeyBytes &&
           check_decapsulation_key(
               std::span<const std::uint8_t, kSecretKeyBytes>(dk.data(), kSecretKeyBytes));
}

// J(z || c), the implicit-rejection key, computed independently of decaps.
Buf rejection_key(std::span<const std::uint8_t> dk, std::span<const std::uint8_t> ct) {
    Shake256 j;
    j.absorb(dk.subspan(kSecretKeyBytes - 32));
    j.absorb(ct);
    Buf out(32);
    j.squeeze(out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Wycheproof
//
// Each file runs twice: on the AVX2 code (four-way Keccak, NTT) where the CPU has it, and on the
// portable code, forced through cpu::force_portable.

class MlKem768Vectors : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!GetParam()) {
            cpu::force_portable(true);
        } else if (!cpu::has(cpu::Feature::Avx2)) {
            GTEST_SKIP() << "this CPU has no AVX2; the portable instance covers these vectors";
        }
    }
    void TearDown() override { cpu::force_portable(false); }
};

INSTANTIATE_TEST_SUITE_P(Paths, MlKem768Vectors, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Avx2" : "Portable"; });

TEST_P(MlKem768Vectors, WycheproofKeygenFromSeed) {
    ORRELIN_VECTOR_FILE(path, "wycheproof/mlkem_768_keygen_seed_test.json");
    const auto doc = read_json(path);
    const int n = test_support::for_each_wycheproof_test(doc, [&](const auto&, const auto& t) {
        const Buf seed = unhex(t["seed"]);
        ASSERT_EQ(seed.size(), 64u);
        const Keys k = keygen(Buf(seed.begin(), seed.begin() + 32), Buf(seed.begin() + 32, seed.end()));
        EXPECT_EQ(hex(k.ek), t["ek"].template get<std::string>());
        EXPECT_EQ(hex(k.dk), t["dk"].template get<std::string>());
        EXPECT_EQ(t["result"], "valid");
    });
    EXPECT_EQ(n, 100);
}

// Includes keys with a coefficient >= q and keys of the wrong length, which must be refused.
TEST_P(MlKem768Vectors, WycheproofEncaps) {
    ORRELIN_VECTOR_FILE(path, "wycheproof/mlkem_768_encaps_test.json");
    int valid = 0, invalid = 0;
    const auto doc = read_json(path);
    test_support::for_each_wycheproof_test(doc, [&](const auto&, const auto& t) {
        const Buf ek = unhex(t["ek"]);
        const Buf m = unhex(t["m"]);
        const bool expect_valid = t["result"] == "valid";
        if (!ek_ok(ek)) {
            EXPECT_FALSE(expect_valid) << "refused";
            ++invalid;
            return;
        }
        ASSERT_TRUE(expect_valid) << "accepted";
        const auto [ct, ss] = encaps(ek, m);
        EXPECT_EQ(hex(ct), t["c"].template get<std::string>());
        EXPECT_EQ(hex(ss), t["K"].template get<std::string>());
        ++valid;
    });
    EXPECT_EQ(valid, 133);
    EXPECT_EQ(invalid, 132);
}

TEST_P(MlKem768Vectors, WycheproofSemiExpandedDecaps) {
    ORRELIN_VECTOR_FILE(path, "wycheproof/mlkem_768_semi_expanded_decaps_test.json");
    const auto doc = read_json(path);
    const int n = test_support::for_each_wycheproof_test(doc, [&](const auto&, const auto& t) {
        const Buf dk = unhex(t["dk"]);
        const Buf c = unhex(t["c"]);
        const bool expect_valid = t["result"] == "valid";
        if (!dk_ok(dk) || c.size() != kCiphertextBytes) {
            EXPECT_FALSE(expect_valid) << "refused";
            return;
        }
        ASSERT_TRUE(expect_valid) << "accepted";
        EXPECT_EQ(hex(decaps(dk, c)), t["K"].template get<std::string>());
    });
    EXPECT_EQ(n, 9);
}

// Keygen from d || z, then decaps of a given (often random or tampered) ciphertext.
TEST_P(MlKem768Vectors, WycheproofKeygenThenDecaps) {
    ORRELIN_VECTOR_FILE(path, "wycheproof/mlkem_768_test.json");
    int valid = 0, invalid = 0;
    const auto doc = read_json(path);
    test_support::for_each_wycheproof_test(doc, [&](const auto&, const auto& t) {
        const Buf seed = unhex(t["seed"]);
        const Buf c = unhex(t["c"]);
        const bool expect_valid = t["result"] == "valid";
        if (seed.size() != 64 || c.size() != kCiphertextBytes) {
            EXPECT_FALSE(expect_valid) << "refused";
            ++invalid;
            return;
        }
        ASSERT_TRUE(expect_valid) << "accepted";
        const Keys k = keygen(Buf(seed.begin(), seed.begin() + 32), Buf(seed.begin() + 32, seed.end()));
        EXPECT_EQ(hex(k.ek), t["ek"].template get<std::string>());
        EXPECT_EQ(hex(decaps(k.dk, c)), t["K"].template get<std::string>());
        ++valid;
    });
    EXPECT_EQ(valid, 153);
    EXPECT_EQ(invalid, 40);
}

// ---------------------------------------------------------------------------------------------
// C2SP CCTV
//
// The CCTV files in the vectors folder, and the accumulated hash in its README, were made with
// the FIPS 203 draft, whose key generation hashes G(d) where the final standard hashes G(d || 3).
// Encapsulation and decapsulation are the same in both. So key generation runs in the draft form
// for them (detail::keygen_internal_draft_for_tests), and the final form is held to the Wycheproof
// files above and to the accumulated hash published for the final standard below.

// One full draft-form run with every intermediate value published; the outputs are compared, and
// K-bar (the key implicit rejection returns for this c) is reached by decapsulating with a
// decapsulation key whose secret vector was damaged.
TEST_P(MlKem768Vectors, CctvIntermediate) {
    ORRELIN_VECTOR_FILE(path, "cctv-mlkem/intermediate/ML-KEM-768.txt");
    std::map<std::string, std::string> v;
    for (const auto& [name, value] : read_cctv(path)) v.emplace(name, value);  // keeps the first of a name
    for (const char* name : {"d", "z", "ek", "dk", "m", "K", "c", "KBar"}) ASSERT_TRUE(v.count(name)) << name;

    const Keys k = keygen(unhex(v["d"]), unhex(v["z"]), Form::Draft);
    EXPECT_EQ(hex(k.ek), v["ek"]);
    EXPECT_EQ(hex(k.dk), v["dk"]);
    const auto [ct, ss] = encaps(Buf(k.ek.begin(), k.ek.end()), unhex(v["m"]));
    EXPECT_EQ(hex(ct), v["c"]);
    EXPECT_EQ(hex(ss), v["K"]);
    EXPECT_EQ(hex(decaps(k.dk, ct)), v["K"]);

    EXPECT_EQ(hex(rejection_key(k.dk, ct)), v["KBar"]);
    Buf bad_dk(k.dk.begin(), k.dk.end());
    bad_dk[0] ^= 0x55;
    EXPECT_EQ(hex(decaps(bad_dk, ct)), v["KBar"]);
}

// Ciphertexts whose re-encryption differs from them only after a zero byte: a comparison that
// stopped at a zero byte would accept them.
TEST(MlKem768Cctv, Strcmp) {
    ORRELIN_VECTOR_FILE(path, "cctv-mlkem/strcmp/ML-KEM-768.txt");
    std::map<std::string, std::string> v;
    for (const auto& [name, value] : read_cctv(path)) v[name] = value;
    const Buf dk = unhex(v["dk"]);
    ASSERT_TRUE(dk_ok(dk));
    EXPECT_EQ(hex(decaps(dk, unhex(v["c"]))), v["K"]);
}

// A seed whose matrix needs more than the first three SHAKE-128 blocks for one entry.
TEST_P(MlKem768Vectors, CctvUnluckySample) {
    ORRELIN_VECTOR_FILE(path, "cctv-mlkem/unluckysample/ML-KEM-768.txt");
    std::map<std::string, std::string> v;
    for (const auto& [name, value] : read_cctv(path)) v[name] = value;
    const Keys k = keygen(unhex(v["d"]), unhex(v["z"]), Form::Draft);
    EXPECT_EQ(hex(k.ek), v["ek"]);
    EXPECT_EQ(hex(k.dk), v["dk"]);
    const auto [ct, ss] = encaps(Buf(k.ek.begin(), k.ek.end()), unhex(v["m"]));
    EXPECT_EQ(hex(ct), v["c"]);
    EXPECT_EQ(hex(ss), v["K"]);
    EXPECT_EQ(hex(decaps(k.dk, ct)), v["K"]);
}

// Every key in the file has one coefficient >= q; the modulus check must refuse each.
TEST(MlKem768Cctv, ModulusRefusesEveryKey) {
    ORRELIN_VECTOR_FILE(path, "cctv-mlkem/modulus/ML-KEM-768.txt.gz");
#ifdef _WIN32
    GTEST_SKIP()
        << "not on Windows: the keys come through gzip, which Wine has not; the Linux run checks them";
#endif
    const std::string cmd = "gzip -dc '" + path.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string text;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) text.append(chunk, n);
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        const Buf ek = unhex(line);
        ASSERT_EQ(ek.size(), kPublicKeyBytes) << "line " << n + 1;
        EXPECT_FALSE(ek_ok(ek)) << "line " << n + 1;
        ++n;
    }
    EXPECT_EQ(n, 780);
}

// The accumulated test: one SHAKE-128 stream (empty input) gives d, z, m and a random ciphertext
// per iteration; a second SHAKE-128 absorbs ek, (dk), c, K, and the decapsulation of the random
// ciphertext (implicit rejection); decapsulating c must give K back.
std::string accumulated(int iterations, Form form, bool absorb_dk) {
    Shake128 rng, acc;
    for (int i = 0; i < iterations; ++i) {
        Buf d(32), z(32), m(32), random_ct(kCiphertextBytes);
        rng.squeeze(d);
        rng.squeeze(z);
        rng.squeeze(m);
        rng.squeeze(random_ct);
        const Keys k = keygen(d, z, form);
        acc.absorb(k.ek);
        if (absorb_dk) acc.absorb(k.dk);
        const auto [ct, ss] = encaps(Buf(k.ek.begin(), k.ek.end()), m);
        acc.absorb(ct);
        acc.absorb(ss);
        if (decaps(k.dk, ct) != ss) return "decapsulation failed at iteration " + std::to_string(i);
        acc.absorb(decaps(k.dk, random_ct));
    }
    Buf out(32);
    acc.squeeze(out);
    return hex(out);
}

// The CCTV figure of the vectors README (draft key generation, dk absorbed).
TEST(MlKem768Cctv, Accumulated10000Draft) {
    EXPECT_EQ(accumulated(10000, Form::Draft, true),
              "f7db260e1137a742e05fe0db9525012812b004d29040a5b606aad3d134b548d3");
}

// The same stream for the final standard, without dk: the figure Go's crypto/mlkem tests publish.
TEST(MlKem768Accumulated, Final10000) {
    EXPECT_EQ(accumulated(10000, Form::Final, false),
              "8a518cc63da366322a8e7a818c7a0d63483cb3528d34a4cf42f35d5ad73f22fc");
}

// ---------------------------------------------------------------------------------------------
// Behaviour beyond the vectors

// Writes the 12-bit value of coefficient `index` of t-hat in an encapsulation key.
void set_coefficient(Buf& ek, std::size_t index, unsigned value) {
    const std::size_t bit = 12 * index;
    for (std::size_t b = 0; b < 12; ++b) {
        const std::size_t at = bit + b;
        const auto mask = static_cast<std::uint8_t>(1u << (at % 8));
        ek[at / 8] = static_cast<std::uint8_t>(((value >> b) & 1) ? ek[at / 8] | mask : ek[at / 8] & ~mask);
    }
}

class MlKem768Pair : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(2024);
        d_.resize(32);
        z_.resize(32);
        m_.resize(32);
        for (auto* b : {&d_, &z_, &m_})
            for (auto& x : *b) x = static_cast<std::uint8_t>(rng());
        keys_ = keygen(d_, z_);
        std::tie(ct_, ss_) = encaps(Buf(keys_.ek.begin(), keys_.ek.end()), m_);
    }
    Buf d_, z_, m_, ct_, ss_;
    Keys keys_;
};

// Flipping any single bit of the ciphertext (first, middle, last byte of c1 and of c2) must
// land on J(z || c'), never on K.
TEST_F(MlKem768Pair, TamperedCiphertextGivesRejectionKey) {
    ASSERT_EQ(decaps(keys_.dk, ct_), ss_);
    for (std::size_t pos :
         {std::size_t{0}, std::size_t{480}, std::size_t{959}, std::size_t{960}, std::size_t{1087}})
        for (int bit : {0, 7}) {
            Buf bad = ct_;
            bad[pos] ^= static_cast<std::uint8_t>(1 << bit);
            const Buf got = decaps(keys_.dk, bad);
            EXPECT_NE(got, ss_) << "byte " << pos << " bit " << bit;
            EXPECT_EQ(got, rejection_key(keys_.dk, bad)) << "byte " << pos << " bit " << bit;
        }
}

TEST_F(MlKem768Pair, KeyChecks) {
    EXPECT_TRUE(ek_ok(Buf(keys_.ek.begin(), keys_.ek.end())));
    EXPECT_TRUE(dk_ok(Buf(keys_.dk.begin(), keys_.dk.end())));

    // One coefficient just out of range (q, and the largest 12-bit value) at the first and the
    // last position of t-hat is refused; q - 1 everywhere is accepted.
    for (std::size_t index : {std::size_t{0}, std::size_t{767}})
        for (unsigned value : {3329u, 4095u}) {
            Buf ek(keys_.ek.begin(), keys_.ek.end());
            set_coefficient(ek, index, value);
            EXPECT_FALSE(ek_ok(ek)) << "coefficient " << index << " = " << value;
        }
    Buf max_ek(kPublicKeyBytes, 0);
    for (std::size_t i = 0; i < 768; ++i) set_coefficient(max_ek, i, 3328);
    EXPECT_TRUE(ek_ok(max_ek));

    // The stored hash, and the ek it covers, are both bound by the decapsulation-key check.
    for (std::size_t pos : {std::size_t{1152}, std::size_t{2335}, std::size_t{2336}, std::size_t{2367}}) {
        Buf dk(keys_.dk.begin(), keys_.dk.end());
        dk[pos] ^= 1;
        EXPECT_FALSE(dk_ok(dk)) << "byte " << pos;
    }
    // The secret vector and z are not covered by the hash (FIPS 203 checks only H(ek)).
    Buf dk(keys_.dk.begin(), keys_.dk.end());
    dk[0] ^= 1;
    dk[2399] ^= 1;
    EXPECT_TRUE(dk_ok(dk));
}

// Two different m give different ciphertexts and keys; a key pair from other seeds cannot
// decapsulate.
TEST_F(MlKem768Pair, KeysAndMessagesMatter) {
    Buf m2 = m_;
    m2[31] ^= 0x80;
    const auto [ct2, ss2] = encaps(Buf(keys_.ek.begin(), keys_.ek.end()), m2);
    EXPECT_NE(ct2, ct_);
    EXPECT_NE(ss2, ss_);
    EXPECT_EQ(decaps(keys_.dk, ct2), ss2);

    Buf d2 = d_;
    d2[0] ^= 1;
    const Keys other = keygen(d2, z_);
    EXPECT_NE(Buf(other.ek.begin(), other.ek.end()), Buf(keys_.ek.begin(), keys_.ek.end()));
    EXPECT_EQ(decaps(other.dk, ct_), rejection_key(other.dk, ct_));
}

}  // namespace
}  // namespace orrelin::pqc::mlkem768
