// Helpers shared by the fuzz targets: a private scratch folder, the fixed test keys, and the
// rule that only the core's own error kinds may end a call.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "core/base/types.hpp"

namespace orrelin::fuzz {

// A folder of this process's own, created on first use.
const std::filesystem::path& scratch();
void write_file(const std::filesystem::path& path, std::string_view data);

// The fixed keypairs the seed corpus was made with (plain key files under data/).
const HybridKeypair& recipient_keys();
const HybridKeypair& sender_keys();

// Aborts (a finding for the fuzzer) unless the error is one of the expected kinds.
inline void expect_kind(const Error& e, std::initializer_list<ErrorKind> kinds) {
    for (ErrorKind k : kinds)
        if (e.kind() == k) return;
    std::abort();
}

inline void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace orrelin::fuzz
