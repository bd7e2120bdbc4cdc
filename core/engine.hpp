// The engine under the two path functions of core/hybrid.hpp: it reads a source and fills a
// destination, and never sees a path. `open_output` makes the destination when the steps reach it
// (its errors come in their step's place); `output_name` and `input_name` only name them in
// messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/hybrid.hpp"
#include "core/io/json_file.hpp"
#include "core/io/source.hpp"

namespace orrelin {
namespace engine {

using OpenOutput = std::function<std::unique_ptr<io::Destination>()>;

// As hybrid_encrypt_file, from `input` into the destination (which must allow reading back).
json::Value encrypt(io::Source& input, const OpenOutput& open_output,
                    const std::filesystem::path& output_name,
                    const RecipientPublicKeys& recipient_public_keys,
                    ByteView sender_ed25519_signing_private_key,
                    ByteView sender_ml_dsa_65_signing_private_key, const Progress& progress = {});

// As hybrid_decrypt_file, from a document already read (`size`: the file's length for progress,
// 0 when unknown).
void decrypt(const json_file::Document& input, std::uint64_t size, const std::filesystem::path& input_name,
             const OpenOutput& open_output, const HybridKeypair& private_keys,
             ByteView sender_ed25519_signing_public_key, ByteView sender_ml_dsa_65_signing_public_key,
             const Progress& progress = {}, const VerifiedLine& verified = {});

}  // namespace engine

// Test seam: `hook` runs in each operation between its two passes over the data (encryption:
// before the data written is read back for Ed25519's second pass; decryption: after the file is
// parsed, before its strings are read again). An empty function removes it.
void set_between_passes_hook(std::function<void()> hook);

}  // namespace orrelin
