#include "harness.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/keys.hpp"

namespace orrelin::fuzz {

const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        auto p = std::filesystem::temp_directory_path() / ("orrelin-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        return p;
    }();
    return dir;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    check(static_cast<bool>(out));
}

const HybridKeypair& recipient_keys() {
    static const HybridKeypair k = load_keypair_from_file(ORRELIN_FUZZ_DATA "/recipient.key", std::nullopt);
    return k;
}

const HybridKeypair& sender_keys() {
    static const HybridKeypair k = load_keypair_from_file(ORRELIN_FUZZ_DATA "/sender.key", std::nullopt);
    return k;
}

}  // namespace orrelin::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Decryption reports its verification line on standard output; keep the fuzzer's log readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}
