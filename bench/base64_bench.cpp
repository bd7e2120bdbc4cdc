// Base64 throughput on large inputs (the encrypted_data member of a big file is hundreds of MiB).
// Target: at least 1 GB/s for encoding and for decoding clean text. Argument: 1 forces the
// portable paths (cpu::force_portable), 0 lets the processor's vectorised ones run.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.hpp"
#include "core/text/base64.hpp"

namespace {

using namespace orrelin;

constexpr std::size_t kSize = 64u << 20;
// Pieces for the piecewise codecs: about 1 MiB, and no multiple of 3 or 4, so that every piece
// but the first starts with bytes or characters held from the one before.
constexpr std::size_t kPiece = (1u << 20) + 1;

using bench::Paths;

const Bytes& payload() {
    static const Bytes b = bench::random_payload(kSize, 1);
    return b;
}

void BM_Encode(benchmark::State& state) {
    const Paths paths(state);
    const Bytes& in = payload();
    std::string out(base64::encoded_size(in.size()), '\0');
    for (auto _ : state) {
        base64::encode_to(in, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Encode)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_EncodeUrlSafe(benchmark::State& state) {
    const Paths paths(state);
    const Bytes& in = payload();
    std::string out(base64::encoded_size(in.size()), '\0');
    for (auto _ : state) {
        base64::encode_urlsafe_to(in, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_EncodeUrlSafe)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Floor for decode(): a fresh output buffer of the decoded size, zeroed and touched. On a
// machine where first touches of fresh pages are slow this, not the codec, sets the pace.
void BM_FreshOutputBuffer(benchmark::State& state) {
    const std::size_t text_size = base64::encoded_size(kSize);
    for (auto _ : state) {
        Bytes out(kSize);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_size));
}
BENCHMARK(BM_FreshOutputBuffer)->Unit(benchmark::kMillisecond);

// Bytes per second counted on the text read.
void BM_Decode(benchmark::State& state) {
    const Paths paths(state);
    const std::string text = base64::encode(payload());
    for (auto _ : state) {
        Bytes out = base64::decode(text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The codec alone: the output buffer is reused from run to run.
void BM_DecodeUrlSafe(benchmark::State& state) {
    const Paths paths(state);
    const std::string text = base64::encode_urlsafe(payload());
    Bytes out;
    for (auto _ : state) {
        base64::decode_urlsafe(text, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeUrlSafe)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Text wrapped at 76 characters with CR LF: the reader leaves the fast path at every break.
void BM_DecodeWrapped(benchmark::State& state) {
    const Paths paths(state);
    const std::string text = base64::encode(payload());
    std::string wrapped;
    wrapped.reserve(text.size() + text.size() / 38 + 2);
    for (std::size_t i = 0; i < text.size(); i += 76) {
        wrapped.append(text, i, 76);
        wrapped += "\r\n";
    }
    for (auto _ : state) {
        Bytes out = base64::decode(wrapped);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wrapped.size()));
}
BENCHMARK(BM_DecodeWrapped)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Encoder and Decoder on ~1 MiB pieces into one reused piece buffer, as the data member's text
// is written and read; bytes counted on the text.
void BM_EncoderPieces(benchmark::State& state) {
    const Paths paths(state);
    const Bytes& in = payload();
    std::string out(base64::Encoder::room(kPiece), '\0');
    for (auto _ : state) {
        base64::Encoder encoder(false);
        for (std::size_t at = 0; at < in.size(); at += kPiece) {
            encoder.update(ByteView(in).subspan(at, std::min(kPiece, in.size() - at)), out.data());
            benchmark::DoNotOptimize(out.data());
        }
        encoder.finish(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * base64::encoded_size(in.size())));
}
BENCHMARK(BM_EncoderPieces)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecoderPieces(benchmark::State& state) {
    const Paths paths(state);
    const std::string text = base64::encode(payload());
    Bytes out(base64::Decoder::room(kPiece));
    for (auto _ : state) {
        base64::Decoder decoder(false);
        for (std::size_t at = 0; at < text.size(); at += kPiece) {
            decoder.update(std::string_view(text).substr(at, kPiece), out.data());
            benchmark::DoNotOptimize(out.data());
        }
        if (!decoder.finish()) state.SkipWithError("refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecoderPieces)->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
