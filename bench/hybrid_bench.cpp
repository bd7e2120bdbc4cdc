// Hybrid encryption and decryption of large files against their OpenSSL baselines.
//
//   hybrid_bench [benchmark flags]        sizes from ORRELIN_BENCH_SIZES_MIB (default "64"; e.g. "64,1024"),
//                                         files under ORRELIN_BENCH_DIR (default /tmp/orrelin_bench)
//   hybrid_bench prepare DIR MIB          writes DIR/keys, DIR/input (MIB MiB) and DIR/input.crelt
//   hybrid_bench once encrypt|decrypt DIR one operation on prepared files (for /usr/bin/time -v)
//   hybrid_bench once load-sealed DIR     loads DIR/sealed.key once; "once pbkdf2 DIR" derives once
//
// ORRELIN_BENCH_CACHED_WRITES=1 writes every output through the page cache, to compare with the
// default, which writes the large pieces of a new file uncached where the system offers that.
// ORRELIN_BENCH_NAMED_TEMPORARIES=1 gives every output a named temporary file, as on systems
// without unnamed ones.
//
// The baselines take a message of the size of the signed bytes (about 16/9 of the input):
// encryption is compared with OpenSSL's Ed25519 signing of it, decryption with the larger of
// OpenSSL's Ed25519 verification and SHAKE256 of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/crelt/envelope.hpp"
#include "core/crypto/fernet.hpp"
#include "core/crypto/openssl.hpp"
#include "core/hybrid.hpp"
#include "core/io/file_sink.hpp"
#include "core/io/input.hpp"
#include "core/io/output.hpp"
#include "core/io/pending.hpp"
#include "core/io/spool_sink.hpp"
#include "core/keys.hpp"
#include "core/pqc/oqs.hpp"
#include "core/text/base64.hpp"

namespace fs = std::filesystem;
using namespace orrelin;

namespace {

constexpr std::size_t kMiB = 1 << 20;

// CPU seconds of the whole process (all threads), to tell work from waiting on a busy machine.
double process_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Reports the process CPU time per iteration as the counter "cpu_all_threads_s".
struct CpuCounter {
    benchmark::State& state;
    double start = process_cpu_seconds();
    ~CpuCounter() {
        state.counters["cpu_all_threads_s"] =
            (process_cpu_seconds() - start) /
            static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    }
};

struct Prepared {
    fs::path dir;
    std::size_t input_bytes = 0;
    std::size_t signed_bytes = 0;  // the size of the canonical bytes of its envelope
};

HybridKeypair& sender() {
    static HybridKeypair kp =
        load_keypair_from_file(fs::path(std::getenv("ORRELIN_BENCH_KEYS")) / "sender.key", {});
    return kp;
}
HybridKeypair& recipient() {
    static HybridKeypair kp =
        load_keypair_from_file(fs::path(std::getenv("ORRELIN_BENCH_KEYS")) / "recipient.key", {});
    return kp;
}

void write_pattern_file(const fs::path& p, std::size_t n) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(kMiB);
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::size_t done = 0; done < n;) {
        for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(chunk.data() + i, &x, 8);
        }
        const std::size_t take = std::min(chunk.size(), n - done);
        out.write(chunk.data(), static_cast<std::streamsize>(take));
        done += take;
    }
}

RecipientPublicKeys recipient_keys() {
    return {recipient().public_key, recipient().pqc_public_key};
}

// Runs `f` with standard output sent to /dev/null (decryption prints its line every time).
template <class F>
void quietly(F&& f) {
    std::cout.flush();
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    f();
    std::cout.flush();
    ::dup2(saved, 1);
    ::close(saved);
}

std::size_t signed_size_for(std::size_t n) {
    // The members other than encrypted_data have fixed sizes: measure them once on a small file.
    static std::size_t rest = [] {
        const fs::path dir =
            fs::temp_directory_path() / ("orrelin_bench_probe_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        write_pattern_file(dir / "p", 10);
        const json::Value env =
            hybrid_encrypt_file(dir / "p", dir / "p.crelt", recipient_keys(), sender().signing_private_key,
                                sender().ml_dsa_65_private_key);
        fs::remove_all(dir);
        return _package_to_sign(env).size() - env.find("encrypted_data")->as_string().size();
    }();
    return rest + base64::encoded_size(fernet::token_size(n));
}

void ensure_keys(const fs::path& dir) {
    fs::create_directories(dir);
    if (!fs::exists(dir / "sender.key"))
        save_keypair_to_file(generate_hybrid_keypair(), dir / "sender.key", {});
    if (!fs::exists(dir / "recipient.key"))
        save_keypair_to_file(generate_hybrid_keypair(), dir / "recipient.key", {});
    ::setenv("ORRELIN_BENCH_KEYS", dir.c_str(), 1);
}

Prepared prepare(const fs::path& dir, std::size_t mib) {
    ensure_keys(dir.parent_path());
    fs::create_directories(dir);
    Prepared p{dir, mib * kMiB, 0};
    if (!fs::exists(dir / "input") || fs::file_size(dir / "input") != p.input_bytes)
        write_pattern_file(dir / "input", p.input_bytes);
    hybrid_encrypt_file(dir / "input", dir / "input.crelt", recipient_keys(), sender().signing_private_key,
                        sender().ml_dsa_65_private_key);
    p.signed_bytes = signed_size_for(p.input_bytes);
    return p;
}

// The baselines' message, in huge pages where the system offers them, as the buffers of the
// encryption and decryption are: with 4 KiB pages, hashing a gigabyte is slowed by the TLB.
std::string message_of(std::size_t n) {
    std::string m;
    m.reserve(n);
    advise_huge_pages(m.data(), n);
    m.resize(n, 'A');
    for (std::size_t i = 0; i < n; ++i)
        m[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7919) >> 3 & 63];
    return m;
}

void bm_encrypt(benchmark::State& state, const Prepared* p) {
    CpuCounter cpu{state};
    for (auto _ : state) {
        // A new output file each time, as usual: replacing an old one adds the file system's
        // freeing of it (discarding its blocks, on some mounts), which is no part of the work
        // measured; sync() settles that before the clock runs again.
        state.PauseTiming();
        fs::remove(p->dir / "input.crelt");
        ::sync();
        state.ResumeTiming();
        json::Value env = hybrid_encrypt_file(p->dir / "input", p->dir / "input.crelt", recipient_keys(),
                                              sender().signing_private_key, sender().ml_dsa_65_private_key);
        benchmark::DoNotOptimize(env);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p->input_bytes));
}

void bm_decrypt(benchmark::State& state, const Prepared* p) {
    CpuCounter cpu{state};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(p->dir / "output");
        ::sync();
        state.ResumeTiming();
        quietly([&] {
            hybrid_decrypt_file(p->dir / "input.crelt", p->dir / "output", recipient(),
                                sender().signing_public_key, sender().ml_dsa_65_public_key);
        });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p->input_bytes));
}

ossl::PkeyPtr ed25519_key() {
    return ossl::PkeyPtr(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, sender().signing_private_key.data(), sender().signing_private_key.size()));
}

void bm_ed25519_sign(benchmark::State& state, const Prepared* p) {
    const std::string msg = message_of(p->signed_bytes);
    ossl::PkeyPtr key = ed25519_key();
    CpuCounter cpu{state};
    for (auto _ : state) {
        ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
        unsigned char sig[64];
        std::size_t sig_len = sizeof sig;
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size());
        benchmark::DoNotOptimize(sig);
    }
}

void bm_ed25519_verify(benchmark::State& state, const Prepared* p) {
    const std::string msg = message_of(p->signed_bytes);
    ossl::PkeyPtr key = ed25519_key();
    const Bytes sig = ossl::ed25519_sign(sender().signing_private_key, as_bytes(msg));
    CpuCounter cpu{state};
    for (auto _ : state) {
        ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        const int ok = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                                        reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
        if (ok != 1) state.SkipWithError("verification failed");
    }
}

void bm_shake256(benchmark::State& state, const Prepared* p) {
    const std::string msg = message_of(p->signed_bytes);
    CpuCounter cpu{state};
    for (auto _ : state) {
        ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
        unsigned char out[64];
        EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr);
        EVP_DigestUpdate(ctx.get(), msg.data(), msg.size());
        EVP_DigestFinalXOF(ctx.get(), out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
}

void bm_mldsa_sign(benchmark::State& state, const Prepared* p) {
    const std::string msg = message_of(p->signed_bytes);
    pqc::Signature signer("ML-DSA-65", sender().ml_dsa_65_private_key);
    CpuCounter cpu{state};
    for (auto _ : state) benchmark::DoNotOptimize(signer.sign(as_bytes(msg)));
}

void bm_mldsa_verify(benchmark::State& state, const Prepared* p) {
    const std::string msg = message_of(p->signed_bytes);
    pqc::Signature signer("ML-DSA-65", sender().ml_dsa_65_private_key);
    const Bytes sig = signer.sign(as_bytes(msg));
    CpuCounter cpu{state};
    for (auto _ : state) {
        if (!signer.verify(as_bytes(msg), sig, sender().ml_dsa_65_public_key))
            state.SkipWithError("bad signature");
    }
}

// Prints the benchmark table, then the ratios that the targets are stated in, from the median of
// the repetitions. The first repetition in a process also pays for faulting in fresh memory,
// which on some virtual machines costs milliseconds per MiB; it is printed on its own.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                seconds_[r.run_name.function_name].push_back(r.GetAdjustedRealTime() /
                                                             benchmark::GetTimeUnitMultiplier(r.time_unit));
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const std::string& label : labels_) {
            auto median = [&](const std::string& what) {
                auto it = seconds_.find(what + "/" + label);
                if (it == seconds_.end() || it->second.empty()) return -1.0;
                std::vector<double> v = it->second;
                std::sort(v.begin(), v.end());
                return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
            };
            auto first = [&](const std::string& what) { return seconds_[what + "/" + label].front(); };
            const double enc = median("Encrypt"), dec = median("Decrypt"),
                         sign = median("OpenSSL_Ed25519_Sign"), verify = median("OpenSSL_Ed25519_Verify"),
                         shake = median("OpenSSL_SHAKE256");
            if (enc < 0 || dec < 0 || sign < 0 || verify < 0 || shake < 0) continue;
            const double dec_base = std::max(verify, shake);
            std::printf(
                "%s medians: encrypt %.3f s / Ed25519 sign %.3f s = %.2f (target <= 1.3); "
                "decrypt %.3f s / max(verify %.3f s, SHAKE256 %.3f s) = %.2f (target <= 1.3)\n"
                "%s first runs: encrypt %.3f s (%.2f), decrypt %.3f s (%.2f)\n",
                label.c_str(), enc, sign, enc / sign, dec, verify, shake, dec / dec_base, label.c_str(),
                first("Encrypt"), first("Encrypt") / sign, first("Decrypt"), first("Decrypt") / dec_base);
        }
    }
    std::vector<std::string> labels_;

private:
    std::map<std::string, std::vector<double>> seconds_;
};

int once(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string what = argv[2];
    const fs::path dir = argv[3];
    ::setenv("ORRELIN_BENCH_KEYS", dir.parent_path().c_str(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    if (what == "encrypt") {
        hybrid_encrypt_file(dir / "input", dir / "input.crelt", recipient_keys(),
                            sender().signing_private_key, sender().ml_dsa_65_private_key);
    } else if (what == "decrypt") {
        hybrid_decrypt_file(dir / "input.crelt", dir / "output", recipient(), sender().signing_public_key,
                            sender().ml_dsa_65_public_key);
    } else if (what == "load-sealed") {
        if (!fs::exists(dir / "sealed.key")) save_keypair_to_file(sender(), dir / "sealed.key", "benchmark");
        const auto t1 = std::chrono::steady_clock::now();
        load_keypair_from_file(dir / "sealed.key", "benchmark");
        std::fprintf(
            stderr, "load sealed key file: %.1f ms\n",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
        return 0;
    } else if (what == "pbkdf2") {
        const Bytes salt(16, 1);
        const auto t1 = std::chrono::steady_clock::now();
        ossl::pbkdf2_sha256("benchmark", salt, kPbkdf2Iterations, 32);
        std::fprintf(
            stderr, "PBKDF2-HMAC-SHA256 100000: %.1f ms\n",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
        return 0;
    } else {
        return 2;
    }
    std::fprintf(stderr, "%s: %.3f s\n", what.c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (const char* cached = std::getenv("ORRELIN_BENCH_CACHED_WRITES");
            cached && std::string(cached) == "1")
            io::set_uncached_writes(false);
        if (const char* named = std::getenv("ORRELIN_BENCH_NAMED_TEMPORARIES");
            named && std::string(named) == "1")
            io::set_unnamed_temporaries(false);
        if (argc >= 2 && std::string(argv[1]) == "once") return once(argc, argv);
        if (argc >= 4 && std::string(argv[1]) == "prepare") {
            prepare(argv[2], std::stoul(argv[3]));
            return 0;
        }

        const char* dir_env = std::getenv("ORRELIN_BENCH_DIR");
        const fs::path base = dir_env ? dir_env : "/tmp/orrelin_bench";
        const char* sizes_env = std::getenv("ORRELIN_BENCH_SIZES_MIB");
        std::string sizes = sizes_env ? sizes_env : "64";

        RatioReporter reporter;
        static std::vector<Prepared> prepared;
        prepared.reserve(16);
        for (std::size_t pos = 0; pos < sizes.size();) {
            const std::size_t comma = std::min(sizes.find(',', pos), sizes.size());
            const std::size_t mib = std::stoul(sizes.substr(pos, comma - pos));
            pos = comma + 1;
            prepared.push_back(prepare(base / (std::to_string(mib) + "MiB"), mib));
            const Prepared* p = &prepared.back();
            const std::string label = std::to_string(mib) + "MiB";
            reporter.labels_.push_back(label);
            const int reps = mib >= 1024 ? 3 : 5;
            auto reg = [&](const char* name, void (*fn)(benchmark::State&, const Prepared*)) {
                benchmark::RegisterBenchmark((std::string(name) + "/" + label).c_str(), fn, p)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->Iterations(1)
                    ->Repetitions(reps)
                    ->DisplayAggregatesOnly(false);
            };
            reg("Encrypt", bm_encrypt);
            reg("Decrypt", bm_decrypt);
            reg("OpenSSL_Ed25519_Sign", bm_ed25519_sign);
            reg("OpenSSL_Ed25519_Verify", bm_ed25519_verify);
            reg("OpenSSL_SHAKE256", bm_shake256);
            reg("MLDSA65_Sign", bm_mldsa_sign);
            reg("MLDSA65_Verify", bm_mldsa_verify);
        }
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
    } catch (const Error& e) {
        std::fprintf(stderr, "%s: %s\n", std::string(e.name()).c_str(), e.message().c_str());
        return 1;
    }
    return 0;
}
