// ML-KEM-768 and ML-DSA-65 on mutated ciphertexts, keys and signatures, through the
// liboqs-shaped interface. The first byte picks what the rest of the input replaces.
#include "core/pqc/oqs.hpp"
#include "harness.hpp"

using namespace orrelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView rest(data + 1, size - 1);
    const auto& r = fuzz::recipient_keys();
    const auto& s = fuzz::sender_keys();
    static const Bytes message = {'o', 'r', 'r', 'e', 'l', 'i', 'n'};
    static const Bytes good_signature = pqc::Signature("ML-DSA-65", s.ml_dsa_65_private_key).sign(message);
    try {
        switch (data[0] % 6) {
            case 0: {  // ciphertext: decapsulation is deterministic (implicit rejection included)
                pqc::KeyEncapsulation kem("ML-KEM-768", r.pqc_private_key);
                fuzz::check(kem.decap_secret(rest) == kem.decap_secret(rest));
                break;
            }
            case 1: {  // secret key
                pqc::KeyEncapsulation kem("ML-KEM-768", rest);
                (void)kem.decap_secret(
                    pqc::KeyEncapsulation("ML-KEM-768").encap_secret(r.pqc_public_key).ciphertext);
                break;
            }
            case 2: {  // public key
                const auto enc = pqc::KeyEncapsulation("ML-KEM-768").encap_secret(rest);
                fuzz::check(enc.ciphertext.size() == 1088 && enc.shared_secret.size() == 32);
                break;
            }
            case 3: {  // signature: the genuine one still verifies, anything else must not crash
                const bool ok = pqc::Signature("ML-DSA-65").verify(message, rest, s.ml_dsa_65_public_key);
                if (Bytes(rest.begin(), rest.end()) == good_signature) fuzz::check(ok);
                break;
            }
            case 4:  // public key
                (void)pqc::Signature("ML-DSA-65").verify(message, good_signature, rest);
                break;
            case 5: {  // secret key: signing succeeds or refuses the key
                const Bytes sig = pqc::Signature("ML-DSA-65", rest).sign(message);
                fuzz::check(sig.size() == 3309);
                break;
            }
        }
    } catch (const Error& e) {
        fuzz::expect_kind(e, {ErrorKind::PqcFailure});
    }
    return 0;
}
