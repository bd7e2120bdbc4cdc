// Our half of the liboqs interop test: one operation of the liboqs-shaped facade per run, with
// every key, ciphertext, message and signature read from or written to a file.
//
//   oqs_driver kem-keygen PK_OUT SK_OUT
//   oqs_driver kem-encap PK CT_OUT SS_OUT
//   oqs_driver kem-decap SK CT SS_OUT
//   oqs_driver sig-keygen PK_OUT SK_OUT
//   oqs_driver sig-sign SK MSG SIG_OUT
//   oqs_driver sig-verify PK MSG SIG        (prints "valid" or "invalid")
//
// Exit status 0 on success, 2 on any error (with the error on standard error).
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/pqc/oqs.hpp"

namespace {

using orrelin::Bytes;
using orrelin::ByteView;

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, ByteView data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

int run(const std::vector<std::string>& a) {
    using orrelin::pqc::KeyEncapsulation;
    using orrelin::pqc::Signature;
    const std::string op = a.empty() ? std::string() : a[0];
    auto need = [&](std::size_t n) {
        if (a.size() != n + 1) throw std::runtime_error(op + " takes " + std::to_string(n) + " paths");
    };
    if (op == "kem-keygen") {
        need(2);
        KeyEncapsulation kem("ML-KEM-768");
        write_file(a[1], kem.generate_keypair());
        write_file(a[2], kem.export_secret_key());
    } else if (op == "kem-encap") {
        need(3);
        const auto enc = KeyEncapsulation("ML-KEM-768").encap_secret(read_file(a[1]));
        write_file(a[2], enc.ciphertext);
        write_file(a[3], enc.shared_secret);
    } else if (op == "kem-decap") {
        need(3);
        const Bytes sk = read_file(a[1]);
        write_file(a[3], KeyEncapsulation("ML-KEM-768", sk).decap_secret(read_file(a[2])));
    } else if (op == "sig-keygen") {
        need(2);
        Signature sig("ML-DSA-65");
        write_file(a[1], sig.generate_keypair());
        write_file(a[2], sig.export_secret_key());
    } else if (op == "sig-sign") {
        need(3);
        const Bytes sk = read_file(a[1]);
        write_file(a[3], Signature("ML-DSA-65", sk).sign(read_file(a[2])));
    } else if (op == "sig-verify") {
        need(3);
        const bool ok = Signature("ML-DSA-65").verify(read_file(a[2]), read_file(a[3]), read_file(a[1]));
        std::cout << (ok ? "valid" : "invalid") << '\n';
    } else {
        throw std::runtime_error("unknown operation: " + op);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const orrelin::Error& e) {
        std::cerr << "oqs_driver: " << e.name() << ": " << e.message() << '\n';
    } catch (const std::exception& e) {
        std::cerr << "oqs_driver: " << e.what() << '\n';
    }
    return 2;
}
