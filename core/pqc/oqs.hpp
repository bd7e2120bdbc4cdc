// A small interface shaped like liboqs's: objects made from an algorithm name, keys as bytes.
// "ML-KEM-768" and "ML-DSA-65" are the algorithms offered. Failures are Error{PqcFailure}.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/types.hpp"
#include "core/pqc/ml_dsa_65.hpp"

namespace orrelin::pqc {

// "WHAT must be EXPECTED bytes, got GOT": the message of every PqcFailure for a wrong length.
std::string length_message(std::string_view what, std::size_t expected, std::uint64_t got);

class KeyEncapsulation {
public:
    // Throws PqcFailure for an unknown name or a secret key of the wrong length.
    explicit KeyEncapsulation(std::string_view method_name, ByteView secret_key = {});

    const std::string& method_name() const noexcept { return name_; }
    std::size_t length_public_key() const noexcept;
    std::size_t length_secret_key() const noexcept;
    std::size_t length_ciphertext() const noexcept;
    std::size_t length_shared_secret() const noexcept;

    // Makes a fresh keypair, keeps its secret key in the object and returns the public key.
    Bytes generate_keypair();
    SecretBytes export_secret_key() const;

    struct Encapsulation {
        Bytes ciphertext;
        SecretBytes shared_secret;
    };
    // PqcFailure for a public key of the wrong length or one that fails the modulus check.
    Encapsulation encap_secret(ByteView public_key) const;
    // PqcFailure without a secret key, for a malformed secret key or a ciphertext of the wrong length.
    SecretBytes decap_secret(ByteView ciphertext) const;

private:
    std::string name_;
    SecretBytes secret_key_;
};

class Signature {
public:
    explicit Signature(std::string_view method_name, ByteView secret_key = {});

    const std::string& method_name() const noexcept { return name_; }
    std::size_t length_public_key() const noexcept;
    std::size_t length_secret_key() const noexcept;
    std::size_t length_signature() const noexcept;

    Bytes generate_keypair();
    SecretBytes export_secret_key() const;

    // Hedged signing with the empty context, as liboqs's plain signing operation.
    // PqcFailure without a secret key or for a malformed one.
    Bytes sign(ByteView message) const;
    // False for any bad signature or malformed public key; never throws.
    bool verify(ByteView message, ByteView signature, ByteView public_key) const noexcept;

    // Signing or verifying a message that arrives in pieces, for messages too large to hold twice
    // or still being produced: the results are those of sign() and verify() on the pieces joined.
    class Stream {
    public:
        void update(ByteView piece) noexcept { hasher_->update(piece); }
        // PqcFailure for a malformed secret key; call once, on a stream from sign_stream().
        Bytes sign();
        // False for a bad signature or a malformed public key; call once, on a stream from verify_stream().
        bool verify(ByteView signature) noexcept;

    private:
        friend class Signature;
        Stream(ByteView tr, SecretBytes secret_key, Bytes public_key);
        SecretBytes secret_key_;
        Bytes public_key_;
        std::unique_ptr<mldsa65::MuHasher> hasher_;
    };
    // PqcFailure without a secret key.
    Stream sign_stream() const;
    // Never throws for a malformed public key: verify() is then false.
    Stream verify_stream(ByteView public_key) const;

private:
    std::string name_;
    SecretBytes secret_key_;
};

}  // namespace orrelin::pqc
