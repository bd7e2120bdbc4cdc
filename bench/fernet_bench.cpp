// The crelt data member sealed and opened in pieces, as a large file's is: 256 MiB of plaintext
// read in 1 MiB pieces, throughput counted on the plaintext. Argument: 1 forces the portable
// paths (cpu::force_portable), 0 lets the processor's vectorised ones run.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"
#include "core/crypto/fernet.hpp"

namespace {

using namespace orrelin;

constexpr std::size_t kSize = 256u << 20;
constexpr std::size_t kPiece = 1u << 20;

const Bytes& payload() {
    static const Bytes b = bench::random_payload(kSize, 3);
    return b;
}

const Bytes kKey(32, 0x42);
const Bytes kIv(16, 0x24);

const std::string& member_text() {
    static const std::string text = [] {
        std::string t;
        t.reserve(fernet::DataSealer::text_size(kSize));
        fernet::DataSealer sealer(kKey, 1765000000, kIv, [&](std::string_view piece) { t += piece; });
        sealer.update(payload());
        sealer.finish();
        return t;
    }();
    return text;
}

void BM_DataSealer(benchmark::State& state) {
    const bench::Paths paths(state);
    const Bytes& plain = payload();
    for (auto _ : state) {
        std::size_t chars = 0;
        fernet::DataSealer sealer(kKey, 1765000000, kIv, [&](std::string_view piece) {
            benchmark::DoNotOptimize(piece.data());
            chars += piece.size();
        });
        for (std::size_t at = 0; at < plain.size(); at += kPiece)
            sealer.update(ByteView(plain).subspan(at, std::min(kPiece, plain.size() - at)));
        sealer.finish();
        benchmark::DoNotOptimize(chars);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DataSealer)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The member's text to the opener in 1 MiB pieces, then its Base64 checked.
void feed(fernet::DataOpener& opener) {
    const std::string& text = member_text();
    for (std::size_t at = 0; at < text.size(); at += kPiece)
        opener.update(std::string_view(text).substr(at, kPiece));
    opener.finish_base64();
}

void BM_DataOpener(benchmark::State& state) {
    member_text();  // made before the timing starts
    const bench::Paths paths(state);
    for (auto _ : state) {
        std::size_t bytes = 0;
        fernet::DataOpener opener(kKey, [&](ByteView piece) {
            benchmark::DoNotOptimize(piece.data());
            bytes += piece.size();
        });
        feed(opener);
        opener.finish_token();
        if (bytes != kSize) state.SkipWithError("the plaintext did not come back whole");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DataOpener)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The opener without a key: the outer Base64 check alone, as before the file key is known.
void BM_DataOpenerBase64Only(benchmark::State& state) {
    member_text();  // made before the timing starts
    const bench::Paths paths(state);
    for (auto _ : state) {
        fernet::DataOpener opener({}, [](ByteView) {});
        feed(opener);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DataOpenerBase64Only)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
