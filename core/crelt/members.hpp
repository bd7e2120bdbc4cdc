// The crelt envelope's members: what the writer puts in them and in which order, where the
// encrypted data sits in the signed bytes and in the file, and the reader's first checks.
#pragma once

#include <string>
#include <string_view>

#include "core/base/types.hpp"
#include "core/io/json_file.hpp"
#include "core/text/json.hpp"

namespace orrelin::crelt {

inline constexpr std::string_view kDataMember = "encrypted_data";
inline constexpr std::string_view kEd25519SignatureMember = "ed25519_signature";
inline constexpr std::string_view kMlDsaSignatureMember = "ml_dsa_65_signature";
inline constexpr std::string_view kSignatureMembers[] = {kEd25519SignatureMember, kMlDsaSignatureMember};

// The file key's two wraps and what the recipient needs to open them.
struct Wraps {
    Bytes classical_wrapped_key;
    Bytes pqc_wrapped_key;
    Bytes pqc_ciphertext;
    Bytes ephemeral_public_key;
    Bytes nonce_classical;
    Bytes nonce_pqc;
};

// Members 1 to 11 in the writer's order.
json::Object unsigned_envelope(json::Value encrypted_data, const Wraps& wraps);
// Members 12 and 13, in Base64.
void append_signatures(json::Object& envelope, const SignaturePair& signatures);

// A text cut around the value of the data member, whose own text goes between the two parts.
struct Around {
    std::string before;  // up to and including the value's opening quote
    std::string after;   // from its closing quote on
};
// The signed bytes of an envelope whose data member is "" (any other value is refused).
Around signed_bytes_around(const json::Object& envelope);
// The crelt file's text, lines ended by `line_end`, likewise.
Around file_text_around(const json::Object& envelope, std::string_view line_end);

// The reader's checks before the signatures, in order: a JSON object (WrongType), format version 1
// (InvalidValue "Unsupported crelt format_version: ..."), then the two signatures decoded.
void check_format_version(const json_file::Document& doc);
SignaturePair decode_signatures(const json_file::Document& doc);

// The string member `name` of the document's root: MissingField naming it when absent, WrongType
// "NAME must be a string" for another type; read from the file when it stayed there.
std::string string_member(const json_file::Document& doc, std::string_view name);
// The same, decoded from Base64 (Base64Error).
Bytes decoded_member(const json_file::Document& doc, std::string_view name);
// The same for a member whose every right value is short: a text left in the file is decoded in
// pieces and checked whole, and only its first `keep` bytes are held; `size` gets its whole
// decoded length.
Bytes decoded_member_start(const json_file::Document& doc, std::string_view name, std::size_t keep,
                           std::uint64_t& size);

}  // namespace orrelin::crelt
