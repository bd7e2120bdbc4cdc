/*
 * Answers feature queries from one probe of the processor, made at the first query that needs it,
 * and from a process-wide switch that is checked first and turns every answer to false.
 */
#include "core/base/cpu.hpp"

#include <atomic>

namespace orrelin::cpu {
namespace {

std::atomic<bool> forced{false};

struct Detected {
    bool sse42 = false, avx2 = false, avx512 = false;
    Detected() noexcept {
#if ORRELIN_X86_SIMD
        __builtin_cpu_init();  // may run before libgcc's own constructor
        sse42 = __builtin_cpu_supports("sse4.2") != 0;
        avx2 = __builtin_cpu_supports("avx2") != 0;
        avx512 = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
#endif
    }
};

const Detected& detected() noexcept {
    static const Detected d;
    return d;
}

}  // namespace

bool has(Feature f) noexcept {
    // Read on each call, so the switch also works after detection; relaxed order suffices because
    // the flag publishes no other data.
    if (forced.load(std::memory_order_relaxed)) return false;
    const Detected& d = detected();
    switch (f) {
        case Feature::Sse42:
            return d.sse42;
        case Feature::Avx2:
            return d.avx2;
        case Feature::Avx512:
            return d.avx512;
    }
    return false;
}

void force_portable(bool on) noexcept {
    forced.store(on, std::memory_order_relaxed);
}

}  // namespace orrelin::cpu
