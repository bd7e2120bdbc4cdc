// Which vectorised code the processor can run, decided in one place. Every vectorised routine has
// a portable twin; force_portable(true) makes every one of them take that twin, so that tests and
// benchmarks reach the portable code on any machine.
#pragma once

// The one gate for vectorised x86 code: where it is 0, only the portable twins are compiled.
// ORRELIN_TARGET(isa) compiles one function for an instruction set that has() must confirm first.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORRELIN_X86_SIMD 1
#define ORRELIN_TARGET(isa) __attribute__((target(isa)))
#else
#define ORRELIN_X86_SIMD 0
#define ORRELIN_TARGET(isa)
#endif

namespace orrelin::cpu {

enum class Feature { Sse42, Avx2, Avx512 };  // Avx512: F and VL together

// True when the processor has `f` and the portable paths are not forced.
bool has(Feature f) noexcept;
void force_portable(bool on) noexcept;

}  // namespace orrelin::cpu
