// The algorithm labels that key files and crelt envelopes carry, for every layer that writes or
// checks them.
#pragma once

#include <string_view>

namespace orrelin {

inline constexpr std::string_view kKeypairAlgorithm = "X25519+ML-KEM-768";
inline constexpr std::string_view kSigningAlgorithm = "Ed25519+ML-DSA-65 (oqs)";
inline constexpr std::string_view kEnvelopeAlgorithm = "hybrid-x25519-mlkem768";

}  // namespace orrelin
