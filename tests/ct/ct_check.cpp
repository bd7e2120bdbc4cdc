// Constant-time check of ML-KEM-768 and ML-DSA-65, run under valgrind's memcheck.
//
// Secret inputs are marked undefined (ct::poison); memcheck then reports every branch
// ("Conditional jump or move depends on uninitialised value(s)") and every memory address
// ("Use of uninitialised value of size N") computed from them. Outputs are declassified before
// they are compared. Only the primitives' own functions run on poisoned data: randomness is
// drawn before poisoning, and no OpenSSL call sits inside the checked region.
//
//   ct_check            the check (ctest runs it with valgrind --error-exitcode=1)
//   ct_check --canary   branches on a poisoned byte on purpose: memcheck must report it
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/base/cpu.hpp"
#include "core/pqc/ct.hpp"
#include "core/pqc/keccak.hpp"
#include "core/pqc/ml_dsa_65.hpp"
#include "core/pqc/ml_kem_768.hpp"
#include "support/long_runs.hpp"

#ifndef ORRELIN_HAVE_MEMCHECK
#error "the constant-time check needs valgrind/memcheck.h (Debian package valgrind)"
#endif

namespace {

namespace ct = orrelin::pqc::ct;
namespace kem = orrelin::pqc::mlkem768;
namespace dsa = orrelin::pqc::mldsa65;

template <std::size_t N>
using Buf = std::array<std::uint8_t, N>;

template <std::size_t N>
void random_fill(Buf<N>& b) {
    if (RAND_bytes(b.data(), static_cast<int>(N)) != 1) {
        std::fputs("ct_check: RAND_bytes failed\n", stderr);
        std::exit(2);
    }
}

template <class T>
void poison(T& b, std::size_t from = 0, std::size_t len = sizeof(T)) {
    ct::poison(reinterpret_cast<std::uint8_t*>(&b) + from, len);
}
template <class T>
void declassify(T& b) {
    ct::declassify(&b, sizeof(T));
}

int failures = 0;
void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "ct_check: FAILED: %s\n", what);
        ++failures;
    }
}

// dk = dk_pke (secret) || ek || H(ek) || z (secret)
constexpr std::size_t kDkPkeBytes = 1152;
constexpr std::size_t kDkZOffset = kem::kSecretKeyBytes - 32;

void check_ml_kem(int round) {
    Buf<32> d, z, m;
    random_fill(d);
    random_fill(z);
    random_fill(m);
    Buf<kem::kPublicKeyBytes> ek;
    Buf<kem::kSecretKeyBytes> dk;

    poison(d);
    poison(z);
    kem::keygen_internal(d, z, ek, dk);
    // ek is public; of dk only s (dk_pke) and z are secret.
    declassify(ek);
    declassify(dk);
    poison(dk, 0, kDkPkeBytes);
    poison(dk, kDkZOffset, 32);

    expect(kem::check_encapsulation_key(ek), "a fresh ML-KEM encapsulation key passes its check");
    expect(kem::check_decapsulation_key(dk), "a fresh ML-KEM decapsulation key passes its check");

    Buf<kem::kCiphertextBytes> c;
    Buf<kem::kSharedSecretBytes> k_sender, k_receiver, k_rejected;
    poison(m);
    kem::encaps_internal(ek, m, c, k_sender);
    declassify(c);

    kem::decaps_internal(dk, c, k_receiver);
    // Implicit rejection: whether c re-encrypts correctly must stay secret too.
    Buf<kem::kCiphertextBytes> tampered = c;
    tampered[static_cast<std::size_t>(round * 131) % tampered.size()] ^= 0x01;
    kem::decaps_internal(dk, tampered, k_rejected);

    declassify(k_sender);
    declassify(k_receiver);
    declassify(k_rejected);
    expect(k_sender == k_receiver, "ML-KEM decapsulation gives the encapsulated secret");
    expect(k_rejected != k_sender, "a tampered ML-KEM ciphertext gives another secret");
}

// sk = rho || K (secret) || tr || s1, s2, t0 (secret)
constexpr std::size_t kSkKOffset = 32;
constexpr std::size_t kSkS1Offset = 128;

void check_ml_dsa(int round) {
    Buf<dsa::kSeedBytes> xi;
    Buf<dsa::kRandomBytes> rnd;
    random_fill(xi);
    random_fill(rnd);
    Buf<dsa::kPublicKeyBytes> pk;
    Buf<dsa::kSecretKeyBytes> sk;

    poison(xi);
    dsa::keygen_internal(xi, pk, sk);
    declassify(pk);
    declassify(sk);
    poison(sk, kSkKOffset, 32);
    poison(sk, kSkS1Offset, dsa::kSecretKeyBytes - kSkS1Offset);

    std::array<std::uint8_t, 64> message{};
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i + round);
    Buf<dsa::kSignatureBytes> signature;
    poison(rnd);
    bool ok = dsa::sign(sk, message, {}, rnd, signature);
    declassify(ok);
    declassify(signature);
    expect(ok, "ML-DSA signs with a fresh key");
    expect(dsa::verify(pk, message, {}, signature), "the ML-DSA signature verifies");
}

// Proves the harness: a branch on a poisoned byte must be reported.
int canary() {
    Buf<1> secret{};
    random_fill(secret);
    poison(secret);
    if (secret[0] & 1) {
        std::puts("odd");
    } else {
        std::puts("even");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!RUNNING_ON_VALGRIND) {
        std::fputs("ct_check: run me under valgrind memcheck (ctest -R ct_valgrind does)\n", stderr);
        return 1;
    }
    if (argc > 1 && std::string_view(argv[1]) == "--canary") return canary();

    const int rounds = orrelin::test_support::long_runs() ? 16 : 2;
    // Both code paths: the vectorised one (where the CPU has AVX2) and the portable one.
    for (const bool portable : {false, true}) {
        orrelin::cpu::force_portable(portable);
        const char* path = orrelin::cpu::has(orrelin::cpu::Feature::Avx2) ? "AVX2" : "portable";
        for (int round = 0; round < rounds; ++round) {
            check_ml_kem(round);
            check_ml_dsa(round);
        }
        std::printf(
            "ct_check: %s code, %d rounds of ML-KEM-768 keygen/encaps/decaps and ML-DSA-65 keygen/sign\n",
            path, rounds);
    }
    std::printf("ct_check: %d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
