/*
 * Hashes the four public keys of a keypair into a short decimal text, and rewrites that text for a
 * QR code. Each key's length is checked before its bytes join the hash input, so a wrong one ends
 * in an error and no partial fingerprint comes out.
 */
#include "core/fingerprint.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>

#include "core/crypto/openssl.hpp"
#include "core/pqc/ml_dsa_65.hpp"
#include "core/pqc/ml_kem_768.hpp"

namespace orrelin {
namespace {

struct PublicKey {
    std::string_view name;
    ByteView bytes;
    std::size_t size;
};

}  // namespace

std::string key_fingerprint(const HybridKeypair& keypair) {
    const std::array<PublicKey, 4> keys = {{
        {"public_key", keypair.public_key, ossl::kX25519KeyBytes},
        {"pqc_public_key", keypair.pqc_public_key, pqc::mlkem768::kPublicKeyBytes},
        {"signing_public_key", keypair.signing_public_key, ossl::kEd25519KeyBytes},
        {"ml_dsa_65_public_key", keypair.ml_dsa_65_public_key, pqc::mldsa65::kPublicKeyBytes},
    }};
    // A string_view carries no terminator, so the zero byte that closes the domain text is pushed
    // by hand.
    Bytes input(kFingerprintDomain.begin(), kFingerprintDomain.end());
    input.push_back(0);
    for (const PublicKey& key : keys) {
        // Keys are joined without length fields; fixed sizes are what keep the boundaries between
        // them unambiguous. An empty key fails here too.
        if (key.bytes.size() != key.size)
            fail(ErrorKind::InvalidValue, std::string(key.name) + " must be " + std::to_string(key.size) +
                                              " bytes, not " + std::to_string(key.bytes.size()));
        input.insert(input.end(), key.bytes.begin(), key.bytes.end());
    }

    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha512(), nullptr) != 1 ||
        length != digest.size())
        fail(ErrorKind::InvalidValue, "SHA-512 failed");

    std::string text;
    for (std::size_t group = 0; group < kFingerprintGroups; ++group) {
        std::uint64_t value = 0;
        // Five bytes fill at most 40 bits, so the value cannot overflow. The eight groups use
        // digest bytes 0 to 39.
        for (std::size_t i = 0; i < 5; ++i) value = value << 8 | digest[5 * group + i];
        char digits[kFingerprintGroupDigits + 1];
        // Bytes 00 00 01 86 A5 give 100005, modulo 100000 is 5, printed as "00005"; the zero
        // padding keeps every group five digits wide.
        std::snprintf(digits, sizeof digits, "%05u", static_cast<unsigned>(value % 100000));
        if (group != 0) text += ' ';
        text += digits;
    }
    return text;
}

std::string fingerprint_qr_text(std::string_view fingerprint) {
    std::string text(kFingerprintQrPrefix);
    // Drops blanks only; digits are neither counted nor checked.
    for (char c : fingerprint)
        if (c != ' ') text += c;
    return text;
}

}  // namespace orrelin
