// ML-DSA-65 speed: keygen, sign (mean and median over random messages), verify, and signing a 64 MiB
// message against OpenSSL's SHAKE256 over the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "core/pqc/ml_dsa_65.hpp"

namespace {

using namespace orrelin::pqc::mldsa65;
using Clock = std::chrono::steady_clock;

// The seed is fixed (first byte 7, the rest zero), so every instance holds the same keypair and
// runs can be compared. The benchmarks below keep it in a function-local static, built on first
// entry and before the timing loop, so key generation stays out of their figures.
struct Keys {
    std::array<std::uint8_t, kPublicKeyBytes> pk{};
    std::array<std::uint8_t, kSecretKeyBytes> sk{};
    Keys() {
        std::array<std::uint8_t, kSeedBytes> seed{};
        seed[0] = 7;
        keygen_internal(seed, pk, sk);
    }
};

// Each iteration expands a different seed: the counter, already 1 on the first pass, is copied
// over the first four bytes and the rest stay zero. The copy is part of the timed loop.
void BM_MlDsa65_KeyGen(benchmark::State& state) {
    std::array<std::uint8_t, kSeedBytes> seed{};
    std::array<std::uint8_t, kPublicKeyBytes> pk{};
    std::array<std::uint8_t, kSecretKeyBytes> sk{};
    std::uint32_t n = 0;
    for (auto _ : state) {
        ++n;
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&n), sizeof n, seed.begin());
        keygen_internal(seed, pk, sk);
        benchmark::DoNotOptimize(pk.data());
    }
}
BENCHMARK(BM_MlDsa65_KeyGen)->Unit(benchmark::kMicrosecond);

// Signing time varies with the number of rejected attempts, so every call signs a fresh random
// 32-byte message with random rnd. BM_MlDsa65_Sign is the plain mean over those calls;
// BM_MlDsa65_SignMedian times each call and reports the median of batches of 31.
void BM_MlDsa65_Sign(benchmark::State& state) {
    static const Keys keys;
    // A fixed seed makes each call of this function draw the same sequence of messages and rnd
    // values.
    std::mt19937_64 rng(1);
    std::array<std::uint8_t, 32> message{};
    std::array<std::uint8_t, kRandomBytes> rnd{};
    std::array<std::uint8_t, kSignatureBytes> sig{};
    for (auto _ : state) {
        for (auto& b : message) b = static_cast<std::uint8_t>(rng());
        for (auto& b : rnd) b = static_cast<std::uint8_t>(rng());
        if (!sign(keys.sk, message, {}, rnd, sig)) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig.data());
    }
}
BENCHMARK(BM_MlDsa65_Sign)->Unit(benchmark::kMicrosecond);

// One iteration here is a batch of 31 signatures, but the time handed to the library is that of
// the median one, so the figure still reads as time per signature. A few signatures with many
// rejected attempts hardly move it.
void BM_MlDsa65_SignMedian(benchmark::State& state) {
    static const Keys keys;
    constexpr int kBatch = 31;
    std::mt19937_64 rng(2);
    std::array<std::uint8_t, 32> message{};
    std::array<std::uint8_t, kRandomBytes> rnd{};
    std::array<std::uint8_t, kSignatureBytes> sig{};
    std::vector<double> times(kBatch);
    for (auto _ : state) {
        for (auto& t : times) {
            for (auto& b : message) b = static_cast<std::uint8_t>(rng());
            for (auto& b : rnd) b = static_cast<std::uint8_t>(rng());
            // The clock starts only after the random bytes are drawn, so unlike in the plain mean
            // their cost is left out.
            const auto start = Clock::now();
            const bool ok = sign(keys.sk, message, {}, rnd, sig);
            t = std::chrono::duration<double>(Clock::now() - start).count();
            if (!ok) state.SkipWithError("sign failed");
            benchmark::DoNotOptimize(sig.data());
        }
        // With 31 times the middle index is 31 / 2 = 15: 15 values lie at or below it and 15 at or
        // above. This reorders the vector, which does no harm because the next batch overwrites
        // every slot.
        std::nth_element(times.begin(), times.begin() + kBatch / 2, times.end());
        state.SetIterationTime(times[kBatch / 2]);
    }
}
BENCHMARK(BM_MlDsa65_SignMedian)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_MlDsa65_Verify(benchmark::State& state) {
    static const Keys keys;
    const std::array<std::uint8_t, 32> message{1, 2, 3};
    const std::array<std::uint8_t, kRandomBytes> rnd{};
    std::array<std::uint8_t, kSignatureBytes> sig{};
    // The one signature that every iteration verifies is made before the loop, so signing is not
    // timed. A failure here makes the loop run no iterations.
    if (!sign(keys.sk, message, {}, rnd, sig)) state.SkipWithError("sign failed");
    for (auto _ : state) {
        const bool ok = verify(keys.pk, message, {}, sig);
        if (!ok) state.SkipWithError("verify failed");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_MlDsa65_Verify)->Unit(benchmark::kMicrosecond);

// Built on the first call and then shared by both 64 MiB benchmarks (64 << 20 = 67,108,864 bytes).
// They call it before their loops, which keeps the filling out of the timings.
const std::vector<std::uint8_t>& big_message() {
    static const std::vector<std::uint8_t> m = [] {
        std::vector<std::uint8_t> v(64u << 20);
        std::mt19937 rng(3);
        for (auto& b : v) b = static_cast<std::uint8_t>(rng());
        return v;
    }();
    return m;
}

// These two deleters let unique_ptr release OpenSSL's objects through the library's own free
// functions.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct MdFree {
    void operator()(EVP_MD* m) const noexcept { EVP_MD_free(m); }
};

double openssl_shake256_seconds(const std::vector<std::uint8_t>& data) {
    // Fetched once and kept, so the algorithm lookup is never inside the timed part, nor is the
    // context's allocation.
    static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHAKE256", nullptr));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, 64> out{};
    const auto start = Clock::now();
    EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr);
    EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    EVP_DigestFinalXOF(ctx.get(), out.data(), out.size());
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(out.data());
    return s;
}

void BM_OpenSSL_Shake256_64MiB(benchmark::State& state) {
    const auto& m = big_message();
    for (auto _ : state) state.SetIterationTime(openssl_shake256_seconds(m));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(m.size()));
}
BENCHMARK(BM_OpenSSL_Shake256_64MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

// Signs the 64 MiB message and, in the same iteration, hashes it with OpenSSL's SHAKE256;
// "vs_openssl" is the ratio of the two (target: at most 1.15).
void BM_MlDsa65_Sign64MiB(benchmark::State& state) {
    static const Keys keys;
    const auto& m = big_message();
    // Key, message and rnd stay the same, so each iteration repeats the same signing work,
    // rejected attempts included.
    const std::array<std::uint8_t, kRandomBytes> rnd{};
    std::array<std::uint8_t, kSignatureBytes> sig{};
    double sign_total = 0, shake_total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool ok = sign(keys.sk, m, {}, rnd, sig);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) state.SkipWithError("sign failed");
        // Only signing counts as the iteration's time; the hash below feeds the ratio alone.
        state.SetIterationTime(s);
        sign_total += s;
        shake_total += openssl_shake256_seconds(m);
    }
    // A ratio of totals, not a mean of ratios: 2.3 s of signing against 2.0 s of hashing gives
    // 1.15.
    state.counters["vs_openssl"] = sign_total / shake_total;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(m.size()));
}
BENCHMARK(BM_MlDsa65_Sign64MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
