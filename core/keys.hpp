// Hybrid keypairs and the two forms of key file (sealed under a password, or plain JSON).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/types.hpp"

namespace orrelin {

inline constexpr std::string_view kKeypairAlgorithm = "X25519+ML-KEM-768";
inline constexpr std::string_view kSigningAlgorithm = "Ed25519+ML-DSA-65 (oqs)";
inline constexpr unsigned kPbkdf2Iterations = 100000;

HybridKeypair generate_hybrid_keypair();

// The public fields and labels of `keypair`, with the four private fields empty.
HybridKeypair public_only(const HybridKeypair& keypair);

// A present, non-empty password writes the sealed form (salt + Fernet token), owner-only;
// otherwise the plain one-line JSON form.
void save_keypair_to_file(const HybridKeypair& keypair, const std::filesystem::path& filepath,
                          std::optional<std::string_view> password);

HybridKeypair load_keypair_from_file(const std::filesystem::path& filepath,
                                     std::optional<std::string_view> password);

// The plain key file text of a keypair (the one-line JSON layout).
SecretString plain_key_file_text(const HybridKeypair& keypair);

}  // namespace orrelin
