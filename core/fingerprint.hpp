// Key fingerprints: a short text that tells whose public keys a key file holds, to be compared
// with their owner out of band (read aloud, or scanned as a QR code).
#pragma once

#include <string>
#include <string_view>

#include "core/base/types.hpp"

namespace orrelin {

// Version 1: SHA-512 over "orrelin fingerprint v1", one zero byte, and the four public keys
// (X25519, ML-KEM-768, Ed25519, ML-DSA-65) as raw bytes in that order; shown as 8 groups of 5
// decimal digits, group i the digest's bytes 5i..5i+4 as a big-endian number modulo 100000.
inline constexpr std::string_view kFingerprintDomain = "orrelin fingerprint v1";
inline constexpr std::size_t kFingerprintGroups = 8;
inline constexpr std::size_t kFingerprintGroupDigits = 5;
// The text a fingerprint's QR code holds: this prefix, then the 40 digits without blanks.
inline constexpr std::string_view kFingerprintQrPrefix = "orrelin-fp:1:";

// "12345 67890 …" (47 characters). InvalidValue, naming the key, when a public key is missing
// or not of its algorithm's size: such a keypair has no fingerprint.
std::string key_fingerprint(const HybridKeypair& keypair);

// The text of a fingerprint's QR code: kFingerprintQrPrefix and the digits of `fingerprint`.
std::string fingerprint_qr_text(std::string_view fingerprint);

}  // namespace orrelin
