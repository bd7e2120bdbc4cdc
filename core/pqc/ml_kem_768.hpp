// ML-KEM-768 (FIPS 203) with the byte encodings liboqs uses: ek 1184, dk 2400, ct 1088, K 32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orrelin::pqc::mlkem768 {

inline constexpr std::size_t kPublicKeyBytes = 1184;
inline constexpr std::size_t kSecretKeyBytes = 2400;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kSeedBytes = 32;

using Seed = std::span<const std::uint8_t, kSeedBytes>;

// Algorithm 16 (ML-KEM.KeyGen_internal): deterministic key generation from d and z.
void keygen_internal(Seed d, Seed z, std::span<std::uint8_t, kPublicKeyBytes> ek,
                     std::span<std::uint8_t, kSecretKeyBytes> dk) noexcept;

// The encapsulation-key check of FIPS 203 section 7.2 (every coefficient below q).
bool check_encapsulation_key(std::span<const std::uint8_t, kPublicKeyBytes> ek) noexcept;

// The decapsulation-key check of FIPS 203 section 7.3 (the stored hash of ek matches).
bool check_decapsulation_key(std::span<const std::uint8_t, kSecretKeyBytes> dk) noexcept;

// Algorithm 17 (ML-KEM.Encaps_internal). The caller has checked ek; throws nothing.
void encaps_internal(std::span<const std::uint8_t, kPublicKeyBytes> ek, Seed m,
                     std::span<std::uint8_t, kCiphertextBytes> ct,
                     std::span<std::uint8_t, kSharedSecretBytes> shared_secret) noexcept;

// Algorithm 18 (ML-KEM.Decaps_internal), with implicit rejection. The caller has checked dk.
void decaps_internal(std::span<const std::uint8_t, kSecretKeyBytes> dk,
                     std::span<const std::uint8_t, kCiphertextBytes> ct,
                     std::span<std::uint8_t, kSharedSecretBytes> shared_secret) noexcept;

namespace detail {
// Key generation as in the FIPS 203 initial public draft, where K-PKE.KeyGen hashes G(d) without
// the parameter byte k. Only for the published C2SP CCTV files, which were made with the draft;
// never used for keys.
void keygen_internal_draft_for_tests(Seed d, Seed z, std::span<std::uint8_t, kPublicKeyBytes> ek,
                                     std::span<std::uint8_t, kSecretKeyBytes> dk) noexcept;
}  // namespace detail

}  // namespace orrelin::pqc::mlkem768
