// The streaming JSON reader on a crelt-like file of about 500 MiB (ORRELIN_BENCH_JSON_FILE_MIB to
// change it): reading the document once (UTF-8, JSON, CRC-32C of the long member), then the
// canonical bytes streamed from it with the long member read again. The file is generated once
// in the system's temporary folder and read from the page cache; `portable` forces the portable
// scans. Throughput is bytes of the file per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/base/cpu.hpp"
#include "core/crelt/canonical.hpp"
#include "core/io/json_file.hpp"

namespace {

using namespace orrelin;
namespace fs = std::filesystem;

const fs::path& crelt_file() {
    static const fs::path path = [] {
        const char* env = std::getenv("ORRELIN_BENCH_JSON_FILE_MIB");
        const std::size_t mib = env ? std::strtoull(env, nullptr, 10) : 500;
        fs::path p =
            fs::temp_directory_path() / ("orrelin-json-file-bench-" + std::to_string(mib) + ".crelt");
        std::error_code ec;
        if (const auto size = fs::file_size(p, ec); !ec && size > mib << 20) return p;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << "{\n  \"format_version\": 1,\n  \"tool_version\": \"0.3.0\",\n  \"encrypted_data\": \"";
        static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::mt19937 rng(1);
        std::string chunk(1 << 20, 'A');
        for (std::size_t i = 0; i < mib; ++i) {
            for (char& c : chunk) c = kAlphabet[rng() & 63];
            out << chunk;
        }
        out << "\",\n  \"algorithm\": \"hybrid-x25519-mlkem768\",\n  \"ed25519_signature\": \"c2ln\",\n"
               "  \"ml_dsa_65_signature\": \"bWw=\"\n}";
        return p;
    }();
    return path;
}

void BM_Read(benchmark::State& state) {
    cpu::force_portable(state.range(0) != 0);
    const fs::path& path = crelt_file();
    for (auto _ : state) {
        json_file::Document doc = json_file::Document::read(path);
        benchmark::DoNotOptimize(doc.root());
    }
    cpu::force_portable(false);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_Read)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamCanonical(benchmark::State& state) {
    const fs::path& path = crelt_file();
    const json_file::Document doc = json_file::Document::read(path);
    const std::string_view leave_out[] = {"ed25519_signature", "ml_dsa_65_signature"};
    for (auto _ : state) {
        std::size_t n = 0;
        crelt::stream_canonical(doc, leave_out, "encrypted_data",
                                [&](std::string_view c, std::string_view) { n += c.size(); });
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_StreamCanonical)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
