// What the CLI's figures are measured against, as whole processes: the file read into memory
// at once, then one primitive over it, with OpenSSL's one-shot calls:
//   yardstick sign FILE         Ed25519 signing; writes FILE.sig (a fresh key each run)
//   yardstick verify FILE       checks FILE.sig under the key kept in FILE.key
//   yardstick shake256 FILE
//   yardstick cbc-encrypt FILE  AES-128-CBC with PKCS#7 padding, as Fernet encrypts
//   yardstick cbc-decrypt FILE  the same, back (the ciphertext made first, not timed)
//   yardstick hmac FILE         HMAC-SHA256
//   yardstick write FILE        the bytes written to FILE.out and flushed to the disk (fsync)
// It prints the seconds of the operation alone, the message already in memory: the figure to
// hold the engine to, since loading a large file whole costs more than hashing it on some machines.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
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

// AES-128-CBC over `in` into `out` (resized to fit), under a fixed key and IV.
bool cbc(bool encrypt, const std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
    const unsigned char key[16] = {2}, iv[16] = {3};
    out.resize(in.size() + 16);
    int n = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + tail));
    return ok;
}

int run(const std::string& op, const std::string& file) {
    std::vector<unsigned char> message = read_whole(file);
    std::vector<unsigned char> out;
    if (op == "cbc-encrypt" || op == "cbc-decrypt") {
        if (op == "cbc-decrypt") {  // its input is a ciphertext, made before the clock starts
            if (!cbc(true, message, out)) return 1;
            message.swap(out);
        }
        out.reserve(message.size() + 16);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = cbc(op == "cbc-encrypt", message, out);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!ok) return 1;
        std::printf("%.3f\n", took.count());
        return 0;
    }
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
    if (op == "hmac") {
        const unsigned char key[32] = {1};
        unsigned char mac[32];
        unsigned int mac_len = sizeof mac;
        return HMAC(EVP_sha256(), key, sizeof key, message.data(), message.size(), mac, &mac_len) != nullptr;
    }
    if (op == "write") {
        const std::string out = file + ".out";
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        bool ok = true;
        for (std::size_t at = 0; ok && at < message.size();) {
            const ssize_t n =
                ::write(fd, message.data() + at, std::min<std::size_t>(message.size() - at, 1 << 20));
            ok = n > 0;
            if (ok) at += static_cast<std::size_t>(n);
        }
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
        ::unlink(out.c_str());
        return ok;
    }
    throw std::runtime_error("usage: yardstick sign|verify|shake256|cbc-encrypt|cbc-decrypt|hmac|write FILE");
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
