// The crelt envelope: its canonical bytes, the tool version, and the dual signatures.
#pragma once

#include <string>

#include "core/base/algorithms.hpp"
#include "core/base/types.hpp"
#include "core/text/json.hpp"

namespace orrelin {

// The installed package's recorded version of "orrelin-pqc" when there is one, else kProgramVersion.
std::string _get_version();

std::string _canonical_bytes(const json::Value& obj);
// Canonical bytes of the envelope without its two signature members; `package` is unchanged.
std::string _package_to_sign(const json::Value& package);

SignaturePair sign_data_ed25519_ml_dsa65(ByteView dta, ByteView signing_private_key_bytes,
                                         ByteView ml_dsa_65_private_key_bytes);
// Both checks always run. InvalidValue only for an Ed25519 public key of the wrong size.
bool verify_signature_ed25519_ml_dsa65(ByteView dta, const SignaturePair& signatures,
                                       ByteView signing_public_key_bytes,
                                       ByteView ml_dsa_65_public_key_bytes);

}  // namespace orrelin
