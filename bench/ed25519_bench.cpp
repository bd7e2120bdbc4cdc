// Ed25519 in pieces against OpenSSL's one-shot calls: signing and verifying messages of 0 bytes
// (the fixed cost) and 16 MiB (the hashing), and verifying under a public key of small order,
// where the product [k]A is composed from point additions.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <random>

#include "core/crypto/ed25519.hpp"
#include "core/crypto/openssl.hpp"

namespace {

using namespace orrelin;

constexpr std::size_t kPiece = 1 << 20;

// The generator starts from a fixed seed, so each call with the same size gives the same bytes and
// runs can be compared. Each byte is the low eight bits of one 64-bit draw.
Bytes message(std::size_t size) {
    Bytes v(size);
    std::mt19937_64 rng(1);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

const Bytes& seed() {
    static const Bytes s = message(32);
    return s;
}

// libsodium writes both halves of the key pair, and the secret half is dropped. It reads 32 bytes
// through the bare pointer, so the view must be at least that long. sodium_init() returns 1 when
// already initialised, hence the test for a negative result only.
Bytes public_from_seed(ByteView seed) {
    Bytes pk(crypto_sign_PUBLICKEYBYTES);
    Bytes sk(crypto_sign_SECRETKEYBYTES);
    if (sodium_init() < 0 || crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()) != 0) std::abort();
    return pk;
}

// A message of 16 MiB gives 16 calls of 1 MiB; an empty one gives none, which leaves the fixed
// cost alone.
template <class Take>
void in_pieces(ByteView data, Take take) {
    for (std::size_t at = 0; at < data.size(); at += kPiece)
        take(data.subspan(at, std::min(kPiece, data.size() - at)));
}

void BM_TwoPassSign(benchmark::State& state) {
    const Bytes m = message(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        ed25519::TwoPassSigner signer(seed());
        in_pieces(m, [&](ByteView p) { signer.update(p); });
        // Ed25519 hashes the message twice: for the nonce, then for the challenge, which takes in
        // the point made from that nonce. The second pass must therefore follow the whole first
        // one and bring the same bytes in the same order.
        signer.begin_second_pass();
        in_pieces(m, [&](ByteView p) { signer.update_second(p); });
        benchmark::DoNotOptimize(signer.finish());
    }
    // The message is counted once although it is read twice, so the rate compares directly with
    // the one-shot call's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_TwoPassSign)->Arg(0)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

void BM_OpenSSLSign(benchmark::State& state) {
    const Bytes m = message(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ossl::ed25519_sign(seed(), m));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_OpenSSLSign)->Arg(0)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

bool verify_in_pieces(ByteView public_key, ByteView m, ByteView signature) {
    ed25519::Verifier verifier(public_key, signature);
    in_pieces(m, [&](ByteView p) { verifier.update(p); });
    return verifier.finish();
}

void BM_Verify(benchmark::State& state) {
    const Bytes m = message(static_cast<std::size_t>(state.range(0)));
    const Bytes pk = public_from_seed(seed());
    // OpenSSL signs and libsodium derived the key from the same seed, so the verifier is timed on
    // input it did not make itself.
    const Bytes sig = ossl::ed25519_sign(seed(), m);
    for (auto _ : state) {
        if (!verify_in_pieces(pk, m, sig)) state.SkipWithError("a valid signature was refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

void BM_OpenSSLVerify(benchmark::State& state) {
    const Bytes m = message(static_cast<std::size_t>(state.range(0)));
    const Bytes pk = public_from_seed(seed());
    const Bytes sig = ossl::ed25519_sign(seed(), m);
    for (auto _ : state) {
        if (!ossl::ed25519_verify(pk, m, sig)) state.SkipWithError("a valid signature was refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_OpenSSLVerify)->Arg(0)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

// A public key of order 4, (sqrt(-1), 0), that libsodium's scalar multiplication refuses.
void BM_VerifySmallOrderKey(benchmark::State& state) {
    const Bytes pk(32, 0);
    const Bytes m = message(64), sig = ossl::ed25519_sign(seed(), m);
    // The signature was made with the key of seed(), not with pk, so the verdict is only kept from
    // being optimised away, not checked.
    for (auto _ : state) benchmark::DoNotOptimize(verify_in_pieces(pk, m, sig));
}
BENCHMARK(BM_VerifySmallOrderKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
