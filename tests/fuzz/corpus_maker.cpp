// Writes the fuzz targets' fixed keys (data/) and seed corpora (corpus/) with the program's own
// code. Run from tests/fuzz: corpus_maker . (the output is committed).
#include <filesystem>
#include <fstream>
#include <string>

#include "core/hybrid.hpp"
#include "core/io/file_sink.hpp"
#include "core/io/input.hpp"
#include "core/io/output.hpp"
#include "core/io/pending.hpp"
#include "core/io/spool_sink.hpp"
#include "core/keys.hpp"
#include "core/pqc/oqs.hpp"
#include "core/text/base64.hpp"

using namespace orrelin;
namespace fs = std::filesystem;

namespace {

// Each target reads its input as raw bytes, so binary mode matters: newline translation would
// alter ciphertexts and keys. The prefix holds the selector byte for targets that take their first
// byte as a mode; the JSON and Base64 targets use the whole input, so their seeds pass an empty
// one.
void put(const fs::path& path, std::string_view prefix, std::string_view body) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << prefix << body;
}

std::string read(const fs::path& p) {
    return io::read_text(p);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = argc > 1 ? argv[1] : ".";
    const fs::path tmp = fs::temp_directory_path() / "orrelin-corpus";
    fs::create_directories(tmp);

    fs::create_directories(root / "data");
    // Both pairs are new on every run, and the seeds below are encrypted to, signed by or copied
    // from them. Keys in data/ and seeds in corpus/ therefore belong together: replacing one
    // without the other leaves seeds that fail at the first signature or key check.
    const HybridKeypair recipient = generate_hybrid_keypair();
    const HybridKeypair sender = generate_hybrid_keypair();
    save_keypair_to_file(recipient, root / "data/recipient.key", std::nullopt);
    save_keypair_to_file(sender, root / "data/sender.key", std::nullopt);

    // Crelt files of a few sizes, for the decrypt and JSON targets.
    for (std::size_t n : {0, 1, 100}) {
        const auto in = tmp / ("plain" + std::to_string(n));
        put(in, "", std::string(n, 'x'));
        const auto out = tmp / "out.crelt";
        hybrid_encrypt_file(in, out, {recipient.public_key, recipient.pqc_public_key},
                            sender.signing_private_key, sender.ml_dsa_65_private_key);
        const std::string crelt = read(out);
        // fuzz_decrypt tests the low bit of this byte: 0 feeds the envelope as it is, 1 has it
        // signed again first.
        put(root / "corpus/decrypt" / ("plain" + std::to_string(n)), std::string(1, '\0'), crelt);
        put(root / "corpus/decrypt" / ("resign" + std::to_string(n)), std::string(1, '\1'), crelt);
        if (n == 1) put(root / "corpus/json/crelt", "", crelt);
    }

    // Key files: a public key file (plain) and a sealed private key file.
    save_keypair_to_file(public_only(recipient), tmp / "pub.key", std::nullopt);
    // The password must equal the one in fuzz_keyfile, or the sealed seed would never unseal
    // there.
    save_keypair_to_file(recipient, tmp / "sealed.key", "correct horse");
    const std::string pub = read(tmp / "pub.key");
    // fuzz_keyfile treats only a first byte of 0 as sealed, so 1 selects the load without a
    // password.
    put(root / "corpus/keyfile/plain", std::string(1, '\1'), pub);
    put(root / "corpus/keyfile/sealed", std::string(1, '\0'), read(tmp / "sealed.key"));
    put(root / "corpus/json/keyfile", "", pub);
    put(root / "corpus/json/nested", "",
        R"({"b": [1, 2.5, -0, 1e400, true, null], "a": {"\u00e9": "\ud83d\ude00/"}})");

    put(root / "corpus/base64/key", "", base64::encode(recipient.public_key));
    // Without the newline, the star and the tail after the padding this is QUJDRA==, which encodes
    // ABCD.
    put(root / "corpus/base64/lenient", "", "QU\nJD*RA==ignored");

    // Post-quantum seeds: a ciphertext, a secret key, a public key, a signature, keys for signing.
    const auto enc = pqc::KeyEncapsulation("ML-KEM-768").encap_secret(recipient.pqc_public_key);
    // Must match the message in fuzz_pqc, which verifies the signature seed against its own copy.
    const Bytes message = {'o', 'r', 'r', 'e', 'l', 'i', 'n'};
    const Bytes sig = pqc::Signature("ML-DSA-65", sender.ml_dsa_65_private_key).sign(message);
    auto text = [](ByteView b) { return std::string(as_text(b)); };
    // The prefixes 0 to 5 are the case numbers of the switch in fuzz_pqc, so a reordering there
    // must be repeated here.
    put(root / "corpus/pqc/ct", std::string(1, '\0'), text(enc.ciphertext));
    put(root / "corpus/pqc/dk", std::string(1, '\1'), text(recipient.pqc_private_key));
    put(root / "corpus/pqc/ek", std::string(1, '\2'), text(recipient.pqc_public_key));
    put(root / "corpus/pqc/sig", std::string(1, '\3'), text(sig));
    put(root / "corpus/pqc/pk", std::string(1, '\4'), text(sender.ml_dsa_65_public_key));
    put(root / "corpus/pqc/sk", std::string(1, '\5'), text(sender.ml_dsa_65_private_key));

    fs::remove_all(tmp);
    return 0;
}
