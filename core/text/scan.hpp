// Byte scans of the streaming JSON reader, vectorised where the processor allows. Each has its
// portable twin, which cpu::force_portable makes every caller take.
#pragma once

namespace orrelin::text {

// The first byte at or after p that ends a run of string text taken as it is: '"', '\\', a control
// (below 0x20), and, when `plain_only`, DEL and every byte above 0x7E too; `end` when none.
const char* find_string_stop(const char* p, const char* end, bool plain_only) noexcept;
const char* find_string_stop_portable(const char* p, const char* end, bool plain_only) noexcept;

// The first byte above 0x7F at or after p; `end` when none.
const char* find_non_ascii(const char* p, const char* end) noexcept;
const char* find_non_ascii_portable(const char* p, const char* end) noexcept;

}  // namespace orrelin::text
