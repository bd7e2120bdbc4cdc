#include "harness.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/keys.hpp"

namespace orrelin::fuzz {

const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        // Memory-backed when possible: every atomic write ends with a flush to disk.
        std::error_code ec;
        const auto base = std::filesystem::is_directory("/dev/shm", ec)
                              ? std::filesystem::path("/dev/shm")
                              : std::filesystem::temp_directory_path();
        auto p = base / ("orrelin-fuzz-" + std::to_string(::getpid()));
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
    // The folder is made first, so that it is still known when the handler below removes it.
    (void)orrelin::fuzz::scratch();
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(orrelin::fuzz::scratch(), ec);
    });
    // Decryption reports its verification line on standard output; keep the fuzzer's log readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}
