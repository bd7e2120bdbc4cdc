#include "core/pqc/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace orrelin::pqc {
namespace {

std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    char buf[3];
    for (auto c : b) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

std::vector<std::uint8_t> openssl_digest(const char* name, std::span<const std::uint8_t> in, std::size_t outlen) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<std::uint8_t> out(outlen);
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
        EVP_DigestFinalXOF(ctx, out.data(), outlen);
    } else {
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, out.data(), &n);
        out.resize(n);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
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

// Each lane of the four-way sponge is an ordinary SHAKE instance.
TEST(Keccak, FourWayLanesMatchSingleSponges) {
    for (std::size_t len : {0, 34, 167, 168, 169, 400}) {
        std::vector<std::uint8_t> in[4];
        for (int k = 0; k < 4; ++k) {
            in[k].resize(len + 1);
            for (std::size_t i = 0; i < in[k].size(); ++i) in[k][i] = static_cast<std::uint8_t>(31 * i + 7 * k);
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
        x128.squeeze_blocks(out128[0].data(), out128[1].data(), out128[2].data(), out128[3].data(), blocks);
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
