// ML-KEM-768 key generation, encapsulation and decapsulation through the internal (derandomised)
// functions, so that the figures measure the algorithm and not the random number generator.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "core/pqc/ml_kem_768.hpp"

namespace orrelin::pqc::mlkem768 {
namespace {

struct Fixture {
    std::array<std::uint8_t, 32> d{}, z{}, m{};
    std::array<std::uint8_t, kPublicKeyBytes> ek{};
    std::array<std::uint8_t, kSecretKeyBytes> dk{};
    std::array<std::uint8_t, kCiphertextBytes> ct{};
    std::array<std::uint8_t, kSharedSecretBytes> ss{};

    Fixture() {
        for (int i = 0; i < 32; ++i) {
            d[i] = static_cast<std::uint8_t>(i);
            z[i] = static_cast<std::uint8_t>(0x40 + i);
            m[i] = static_cast<std::uint8_t>(0x80 + i);
        }
        keygen_internal(d, z, ek, dk);
        encaps_internal(ek, m, ct, ss);
    }
};

void BM_MlKem768_KeyGen(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        f.d[0]++;  // a new key each time, so that matrix sampling varies as it does in use
        keygen_internal(f.d, f.z, f.ek, f.dk);
        benchmark::DoNotOptimize(f.ek.data());
        benchmark::DoNotOptimize(f.dk.data());
    }
}

void BM_MlKem768_Encaps(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        f.m[0]++;
        encaps_internal(f.ek, f.m, f.ct, f.ss);
        benchmark::DoNotOptimize(f.ct.data());
        benchmark::DoNotOptimize(f.ss.data());
    }
}

void BM_MlKem768_Decaps(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        decaps_internal(f.dk, f.ct, f.ss);
        benchmark::DoNotOptimize(f.ss.data());
    }
}

BENCHMARK(BM_MlKem768_KeyGen)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_MlKem768_Encaps)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_MlKem768_Decaps)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace orrelin::pqc::mlkem768

BENCHMARK_MAIN();
