// Hooks for the constant-time check under valgrind's memcheck: secrets are marked undefined,
// and a value that may be revealed (a rejection-loop decision) is declassified where it is made.
#pragma once

#include <cstddef>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define ORRELIN_HAVE_MEMCHECK 1
#endif

namespace orrelin::pqc::ct {

// Marks bytes as secret: memcheck then reports any branch or address that depends on them.
inline void poison([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef ORRELIN_HAVE_MEMCHECK
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#endif
}

// Marks bytes as public again (a value the algorithm may reveal, or an output).
inline void declassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef ORRELIN_HAVE_MEMCHECK
    VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

}  // namespace orrelin::pqc::ct
