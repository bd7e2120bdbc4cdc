// What the info views read of a crelt file, through the same reader as decryption, and how a
// member's value is shown there and in messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/io/json_file.hpp"

namespace orrelin::crelt {

// The number of bytes the string value `v` decodes to as standard Base64, found by checking its
// text in pieces without holding the decoded bytes; Base64Error exactly as base64::decode throws it.
std::uint64_t decoded_size(const json_file::Document& doc, const json::Value& v);

// `v` as json::display shows it, cut after json::kMaxShownBytes bytes (text::shorten, which counts
// the bytes left out), with every character a person could not see for what it is escaped
// (text::visible): a received file cannot make a shown value read as something else. A string that
// stayed in the file is read through in pieces, only its first bytes kept, so that memory stays
// bounded whatever its size.
std::string shown(const json_file::Document& doc, const json::Value& v);
// The member `name` of the document's root shown so; nothing when it is absent.
std::optional<std::string> shown_member(const json_file::Document& doc, std::string_view name);

}  // namespace orrelin::crelt
