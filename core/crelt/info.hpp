// What the info views read of a crelt file, through the same reader as decryption.
#pragma once

#include <cstdint>

#include "core/text/json_file.hpp"

namespace orrelin::crelt {

// The number of bytes the string value `v` decodes to as standard Base64, found by checking its
// text in pieces without holding the decoded bytes; Base64Error exactly as base64::decode throws it.
std::uint64_t decoded_size(const json_file::Document& doc, const json::Value& v);

}  // namespace orrelin::crelt
