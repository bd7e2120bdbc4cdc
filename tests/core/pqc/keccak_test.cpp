#include "core/pqc/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/cpu.hpp"
#include "support/test_support.hpp"

namespace orrelin::pqc {
namespace {

using test_support::hex;

std::vector<std::uint8_t> openssl_digest(const char* name, std::span<const std::uint8_t> in,
                                         std::size_t outlen) {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr), EVP_MD_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || !ctx) throw std::runtime_error("OpenSSL digest unavailable");
    std::vector<std::uint8_t> out(outlen);
    EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
    EVP_DigestUpdate(ctx.get(), in.data(), in.size());
    if (EVP_MD_get_flags(md.get()) & EVP_MD_FLAG_XOF) {
        EVP_DigestFinalXOF(ctx.get(), out.data(), outlen);
    } else {
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
        out.resize(n);
    }
    return out;
}

TEST(Keccak, KnownAnswers) {
    const std::string abc = "abc";
    std::span<const std::uint8_t> abc_bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
    EXPECT_EQ(hex(sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    EXPECT_EQ(hex(sha3_512(abc_bytes)),
              "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
              "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
    std::uint8_t out[16];
    shake128(out, {});
    EXPECT_EQ(hex(out), "7f9c2ba4e88f827d616045507605853e");
}

// Incremental absorb and squeeze in uneven pieces must agree with OpenSSL's one-shot digests
// for lengths around every block boundary.
TEST(Keccak, AgreesWithOpenSslInPieces) {
    std::mt19937 rng(7);
    for (std::size_t len : {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 300, 1000, 5000}) {
        std::vector<std::uint8_t> msg(len);
        for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
        const std::size_t outlen = 500;
        auto check = [&](auto sponge, const char* name, std::size_t n) {
            std::size_t off = 0;
            while (off < msg.size()) {
                std::size_t step = std::min<std::size_t>(1 + rng() % 200, msg.size() - off);
                sponge.absorb({msg.data() + off, step});
                off += step;
            }
            std::vector<std::uint8_t> got(n);
            off = 0;
            while (off < n) {
                std::size_t step = std::min<std::size_t>(1 + rng() % 180, n - off);
                sponge.squeeze({got.data() + off, step});
                off += step;
            }
            EXPECT_EQ(hex(got), hex(openssl_digest(name, msg, n))) << name << " len " << len;
        };
        check(Shake128{}, "SHAKE128", outlen);
        check(Shake256{}, "SHAKE256", outlen);
        check(Sha3_256{}, "SHA3-256", 32);
        check(Sha3_512{}, "SHA3-512", 64);
    }
}

}  // namespace
}  // namespace orrelin::pqc

namespace orrelin::pqc {
namespace {

// The four-way code runs once on the AVX2 path (where the CPU has it) and once on the portable
// path, forced through cpu::force_portable; both must equal four single instances.
class KeccakX4 : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!GetParam()) {
            cpu::force_portable(true);
            ASSERT_FALSE(cpu::has(cpu::Feature::Avx2));
        } else if (!cpu::has(cpu::Feature::Avx2)) {
            GTEST_SKIP() << "this CPU has no AVX2; the portable path is tested by the other instance";
        }
    }
    void TearDown() override { cpu::force_portable(false); }
};

INSTANTIATE_TEST_SUITE_P(Paths, KeccakX4, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Avx2" : "Portable"; });

// The permutation itself, on four unrelated random states, repeated so that errors in later
// rounds' inputs show too; the state array is also used unaligned.
TEST_P(KeccakX4, PermutationMatchesSingle) {
    std::mt19937_64 rng(99);
    alignas(32) std::uint64_t x4[25][4];
    std::uint64_t single[4][25];
    for (int i = 0; i < 25; ++i)
        for (int k = 0; k < 4; ++k) single[k][i] = x4[i][k] = rng();
    for (int rep = 0; rep < 3; ++rep) {
        keccak_f1600_x4(x4);
        for (int k = 0; k < 4; ++k) keccak_f1600(single[k]);
        for (int i = 0; i < 25; ++i)
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(x4[i][k], single[k][i]) << "lane " << i << " instance " << k;
    }
    // The same through a buffer that is only 8-byte aligned.
    std::vector<std::uint64_t> raw(25 * 4 + 1);
    auto* unaligned = reinterpret_cast<std::uint64_t(*)[4]>(
        raw.data() + (reinterpret_cast<std::uintptr_t>(raw.data()) % 32 == 0 ? 1 : 0));
    std::memcpy(unaligned, x4, sizeof x4);
    keccak_f1600_x4(unaligned);
    keccak_f1600_x4(x4);
    EXPECT_EQ(std::memcmp(unaligned, x4, sizeof x4), 0);
}

// Each lane of the four-way sponge is an ordinary SHAKE instance, for absorbed lengths around
// the block sizes (including whole blocks, whose padding goes into a block of its own).
TEST_P(KeccakX4, LanesMatchSingleSponges) {
    for (std::size_t len : {0, 33, 34, 135, 136, 137, 167, 168, 169, 400}) {
        std::vector<std::uint8_t> in[4];
        for (int k = 0; k < 4; ++k) {
            in[k].resize(len + 1);
            for (std::size_t i = 0; i < in[k].size(); ++i)
                in[k][i] = static_cast<std::uint8_t>(31 * i + 7 * k);
        }
        const std::size_t blocks = 3;
        std::vector<std::uint8_t> out128[4], out256[4];
        Shake128x4 x128;
        Shake256x4 x256;
        for (int k = 0; k < 4; ++k) {
            out128[k].resize(blocks * 168);
            out256[k].resize(blocks * 136);
        }
        x128.absorb_once(in[0].data(), in[1].data(), in[2].data(), in[3].data(), len);
        // Squeezing in two calls must continue the same stream.
        x128.squeeze_blocks(out128[0].data(), out128[1].data(), out128[2].data(), out128[3].data(), 1);
        x128.squeeze_blocks(out128[0].data() + 168, out128[1].data() + 168, out128[2].data() + 168,
                            out128[3].data() + 168, blocks - 1);
        x256.absorb_once(in[0].data(), in[1].data(), in[2].data(), in[3].data(), len);
        x256.squeeze_blocks(out256[0].data(), out256[1].data(), out256[2].data(), out256[3].data(), blocks);
        for (int k = 0; k < 4; ++k) {
            std::vector<std::uint8_t> want128(blocks * 168), want256(blocks * 136);
            shake128(want128, {in[k].data(), len});
            shake256(want256, {in[k].data(), len});
            EXPECT_EQ(out128[k], want128) << "lane " << k << " len " << len;
            EXPECT_EQ(out256[k], want256) << "lane " << k << " len " << len;
        }
    }
}

}  // namespace
}  // namespace orrelin::pqc

namespace orrelin::pqc {
namespace {

// The AVX-512 single-state code against the portable code, switched through cpu::force_portable.
class KeccakAvx512 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cpu::has(cpu::Feature::Avx512))
            GTEST_SKIP() << "this CPU has no AVX-512 F and VL; only the portable path runs";
    }
    void TearDown() override { cpu::force_portable(false); }

    template <typename F>
    static auto portable(F f) {
        cpu::force_portable(true);
        auto r = f();
        cpu::force_portable(false);
        return r;
    }
};

// Random states, each permuted a hundred times in a chain, so that a fault in any lane spreads
// into a visible difference; also the all-zero state.
TEST_F(KeccakAvx512, PermutationMatchesPortable) {
    std::mt19937_64 rng(1600);
    for (int trial = 0; trial < 20; ++trial) {
        std::array<std::uint64_t, 25> start{};
        if (trial > 0)
            for (auto& lane : start) lane = rng();
        for (int steps : {1, 100}) {
            auto fast = start;
            for (int i = 0; i < steps; ++i) keccak_f1600(fast.data());
            const auto slow = portable([&] {
                auto s = start;
                for (int i = 0; i < steps; ++i) keccak_f1600(s.data());
                return s;
            });
            ASSERT_EQ(fast, slow) << "trial " << trial << " after " << steps << " permutations";
        }
    }
}

// Every length from empty to four SHAKE128 blocks, and one of 3 MiB, through every sponge on both
// paths. Lengths from 201 to 999 bytes go in as 3 bytes and then the rest, so that the block loop
// also starts right after a partly filled block.
TEST_F(KeccakAvx512, SpongesMatchPortable) {
    std::mt19937 rng(202);
    std::vector<std::uint8_t> msg(3u << 20);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    std::vector<std::size_t> lengths;
    for (std::size_t len = 0; len <= 4 * 168; ++len) lengths.push_back(len);
    lengths.push_back(msg.size() - 5);
    for (std::size_t len : lengths) {
        const std::span<const std::uint8_t> in(msg.data(), len);
        const std::size_t split = len > 200 && len < 1000 ? 3 : 0;
        auto digests = [&] {
            std::vector<std::vector<std::uint8_t>> out;
            auto run = [&](auto sponge, std::size_t n) {
                sponge.absorb(in.first(split));
                sponge.absorb(in.subspan(split));
                std::vector<std::uint8_t> d(n);
                sponge.squeeze(d);
                out.push_back(std::move(d));
            };
            run(Shake128{}, 200);
            run(Shake256{}, 300);
            run(Sha3_256{}, 32);
            run(Sha3_512{}, 64);
            return out;
        };
        const auto fast = digests();
        ASSERT_EQ(fast, portable(digests)) << "length " << len;
        if (len == msg.size() - 5) {
            EXPECT_EQ(fast[1], openssl_digest("SHAKE256", in, 300));
        }
    }
}

}  // namespace
}  // namespace orrelin::pqc
