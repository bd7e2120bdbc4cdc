// Which vectorised code the processor can run, decided in one place. Every vectorised routine has
// a portable twin; force_portable(true) makes every one of them take that twin, so that tests and
// benchmarks reach the portable code on any machine.
#pragma once

namespace orrelin::cpu {

enum class Feature { Sse42, Avx2, Avx512 };  // Avx512: F and VL together

// True when the processor has `f` and the portable paths are not forced.
bool has(Feature f) noexcept;
void force_portable(bool on) noexcept;
bool portable_forced() noexcept;

}  // namespace orrelin::cpu
