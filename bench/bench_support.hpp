// What the throughput benchmarks share: a large random payload, and the argument that forces the
// portable paths.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "core/base/cpu.hpp"
#include "core/base/types.hpp"

namespace orrelin::bench {

inline Bytes random_payload(std::size_t n, std::uint64_t seed) {
    Bytes v(n);
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i + 8 <= v.size(); i += 8) {
        const std::uint64_t x = rng();
        for (int k = 0; k < 8; ++k) v[i + k] = static_cast<std::uint8_t>(x >> (8 * k));
    }
    return v;
}

// Sets the portable switch from the benchmark's first argument (1: forced) for its lifetime.
struct Paths {
    explicit Paths(const benchmark::State& state) { cpu::force_portable(state.range(0) != 0); }
    ~Paths() { cpu::force_portable(false); }
    Paths(const Paths&) = delete;
    Paths& operator=(const Paths&) = delete;
};

}  // namespace orrelin::bench
