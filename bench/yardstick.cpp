// What the CLI's figures are measured against, as whole processes: the file read into memory
// at once, then OpenSSL's one-shot Ed25519 signing or verification, or SHAKE256, over it.
//   yardstick sign FILE      writes FILE.sig (a fresh key each run)
//   yardstick verify FILE    checks FILE.sig under the key kept in FILE.key
//   yardstick shake256 FILE
// It prints the seconds of the operation alone, the message already in memory: the figure to
// hold the engine to, since loading a large file whole costs more than hashing it on some machines.
#include <openssl/evp.h>

#include <chrono>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<unsigned char> data(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return data;
}

void write_whole(const std::string& path, const unsigned char* p, std::size_t n) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

bool operate(const std::string& op, const std::string& file, const std::vector<unsigned char>& message);

int run(const std::string& op, const std::string& file) {
    const std::vector<unsigned char> message = read_whole(file);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = operate(op, file, message);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!ok) return 1;
    std::printf("%.3f\n", took.count());
    return 0;
}

bool operate(const std::string& op, const std::string& file, const std::vector<unsigned char>& message) {
    if (op == "shake256") {
        unsigned char out[64];
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok = EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr) == 1 &&
                        EVP_DigestUpdate(ctx, message.data(), message.size()) == 1 &&
                        EVP_DigestFinalXOF(ctx, out, sizeof out) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    }
    if (op == "sign") {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        unsigned char raw[32];
        std::size_t raw_len = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &raw_len);
        write_whole(file + ".key", raw, raw_len);
        unsigned char sig[64];
        std::size_t sig_len = sizeof sig;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                        EVP_DigestSign(ctx, sig, &sig_len, message.data(), message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
        if (ok) write_whole(file + ".sig", sig, sig_len);
        return ok;
    }
    if (op == "verify") {
        const std::vector<unsigned char> raw = read_whole(file + ".key");
        const std::vector<unsigned char> sig = read_whole(file + ".sig");
        EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok = key != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                        EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
        return ok;
    }
    throw std::runtime_error("usage: yardstick sign|verify|shake256 FILE");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: yardstick sign|verify|shake256 FILE\n");
        return 2;
    }
    try {
        return run(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "yardstick: %s\n", e.what());
        return 1;
    }
}
