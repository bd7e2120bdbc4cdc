/*
 * Runs Poly1305 through libsodium, starting every pass from the one random key, so equal bytes
 * give equal tags however the pieces were cut.
 */
#include "core/crypto/same_passes.hpp"

#include "core/crypto/openssl.hpp"

namespace orrelin::crypto {

// crypto_verify_16 in same() reads exactly 16 bytes from each tag.
static_assert(crypto_onetimeauth_KEYBYTES == 32 && crypto_onetimeauth_BYTES == 16);

SamePasses::SamePasses() {
    // sodium_init() picks the fastest Poly1305 for this processor; it is safe to call again.
    if (sodium_init() < 0) fail(ErrorKind::OSError, "libsodium could not be initialised");
    key_ = ossl::random_secret_bytes(crypto_onetimeauth_KEYBYTES);
}

bool SamePasses::same(const Tag& a, const Tag& b) noexcept {
    return crypto_verify_16(a.data(), b.data()) == 0;
}

SamePasses::Pass::Pass(const SamePasses& check) noexcept {
    crypto_onetimeauth_init(&state_, check.key_.data());
}

SamePasses::Pass::~Pass() {
    // The state holds key material, and a plain memset just before its lifetime ends could be
    // optimised away.
    sodium_memzero(&state_, sizeof state_);
}

void SamePasses::Pass::update(ByteView piece) noexcept {
    crypto_onetimeauth_update(&state_, piece.data(), piece.size());
}

SamePasses::Tag SamePasses::Pass::finish() noexcept {
    Tag tag;
    crypto_onetimeauth_final(&state_, tag.data());
    return tag;
}

}  // namespace orrelin::crypto
