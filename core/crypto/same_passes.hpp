// A keyed check that several passes over the same bytes saw the same bytes, where the bytes lie
// in a file that someone else may change between the passes (an unnamed file is still reachable
// through /proc/PID/fd by its user). A CRC can be kept by a chosen edit; Poly1305 under a key drawn
// fresh for each check and never shown cannot: an edit of a message of L 16-byte blocks goes
// unseen with probability at most 8L / 2^106, about 2^-77 for a gigabyte.
//
// Every pass starts from the same key; no tag ever leaves the process, so the key's several uses
// give an outsider nothing to forge from (Poly1305's one-time rule protects tags that are seen).
#pragma once

#include <array>
#include <cstdint>

#include <sodium.h>

#include "core/base/types.hpp"

namespace orrelin::crypto {

class SamePasses {
public:
    using Tag = std::array<std::uint8_t, crypto_onetimeauth_BYTES>;

    // One pass over the bytes, in pieces cut anywhere; its state is wiped when it goes.
    class Pass {
    public:
        explicit Pass(const SamePasses& check) noexcept;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass();
        void update(ByteView piece) noexcept;
        Tag finish() noexcept;  // call once

    private:
        crypto_onetimeauth_state state_;
    };

    // Draws the key (OSError when libsodium cannot start); wiped on destruction.
    SamePasses();
    SamePasses(const SamePasses&) = delete;
    SamePasses& operator=(const SamePasses&) = delete;
    ~SamePasses() = default;

    // In constant time.
    static bool same(const Tag& a, const Tag& b) noexcept;

private:
    SecretBytes key_;
};

}  // namespace orrelin::crypto
