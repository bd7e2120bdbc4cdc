/*
 * Builds the envelope as a JSON object for writing and takes single members out of a parsed file
 * for reading. A writer calls unsigned_envelope with an empty data value, may add the signatures
 * at the end, and gets the text back in two halves, so the encrypted data itself need never sit in
 * the object. On the reading side check_format_version is the one function that tests whether the
 * root is an object; the lookups after it do not repeat that test. string_member and
 * decoded_member return a value whole, while decoded_member_start limits what is held of a value
 * left in the file.
 */
#include "core/crelt/members.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "core/base/algorithms.hpp"
#include "core/crelt/envelope.hpp"
#include "core/crelt/info.hpp"
#include "core/pqc/ml_dsa_65.hpp"
#include "core/text/base64.hpp"

namespace orrelin::crelt {
namespace {

json::Value b64(ByteView bytes) {
    return json::Value(base64::encode(bytes));
}

// Cuts `text` around the value "" of the data member (marker `"encrypted_data"<sep>""`), which
// must occur exactly once.
Around cut_at_data(std::string_view text, std::string_view sep) {
    std::string marker;
    // With ":" as `sep` the marker is "encrypted_data":"" with its quotes, 19 characters; `sep`
    // must match the spacing of the serializer that produced `text`, or nothing is found.
    marker.append(1, '"').append(kDataMember).append(1, '"').append(sep).append("\"\"");
    const std::size_t at = text.find(marker);
    // The first test also guards the second: with no match, `at` + 1 would wrap round to 0. A
    // second match is refused because the data could then be put in the wrong place.
    if (at == std::string_view::npos || text.find(marker, at + 1) != std::string_view::npos)
        throw std::logic_error("crelt: the data member is not the empty string once");
    // The cut falls between the two quotes of the empty value: for a 19-character marker found at
    // 100 it is 118, so `before` ends with the opening quote and `after` starts with the closing
    // one.
    const std::size_t cut = at + marker.size() - 1;
    return {std::string(text.substr(0, cut)), std::string(text.substr(cut))};
}

}  // namespace

json::Object unsigned_envelope(json::Value encrypted_data, const Wraps& w) {
    json::Object env;
    env.push_back({"format_version", json::Value::integer(1)});
    env.push_back({"tool_version", json::Value(_get_version())});
    env.push_back({std::string(kDataMember), std::move(encrypted_data)});
    env.push_back({"classical_wrapped_key", b64(w.classical_wrapped_key)});
    env.push_back({"pqc_wrapped_key", b64(w.pqc_wrapped_key)});
    env.push_back({"pqc_ciphertext", b64(w.pqc_ciphertext)});
    env.push_back({"ephemeral_public_key", b64(w.ephemeral_public_key)});
    env.push_back({"nonce_classical", b64(w.nonce_classical)});
    env.push_back({"nonce_pqc", b64(w.nonce_pqc)});
    env.push_back({"algorithm", json::Value(std::string(kEnvelopeAlgorithm))});
    env.push_back({"signing_algorithm", json::Value(std::string(kSigningAlgorithm))});
    return env;
}

void append_signatures(json::Object& env, const SignaturePair& sigs) {
    env.push_back({std::string(kEd25519SignatureMember), b64(sigs.ed25519_signature)});
    env.push_back({std::string(kMlDsaSignatureMember), b64(sigs.ml_dsa_65_signature)});
}

Around signed_bytes_around(const json::Object& envelope) {
    return cut_at_data(_package_to_sign(json::Value(envelope)), ":");
}

Around file_text_around(const json::Object& envelope, std::string_view line_end) {
    return cut_at_data(json::write_indented(envelope, line_end), ": ");
}

void check_format_version(const json_file::Document& doc) {
    const json::Value& envelope = doc.root();
    if (!envelope.is_object()) fail(ErrorKind::WrongType, "a crelt file must hold a JSON object");
    const json::Value* fmt = envelope.find("format_version");
    // Only a JSON number passes, so the string "1" is refused just as an absent member is.
    if (fmt != nullptr && fmt->is_number() && json::number_equals(*fmt, 1)) return;
    const json::Value* tool = envelope.find("tool_version");
    // Shown as Python's str() shows them, cut when long; an absent format_version reads "None".
    fail(ErrorKind::InvalidValue,
         "Unsupported crelt format_version: " + (fmt ? shown(doc, *fmt) : "None") +
             " (created by tool_version: " + (tool ? shown(doc, *tool) : "unknown") +
             "). Please upgrade Orrelin.",
         Reason::UnsupportedFormat);
}

std::string string_member(const json_file::Document& doc, std::string_view name) {
    const json::Value* v = doc.root().find(name);
    if (v == nullptr) fail(ErrorKind::MissingField, std::string(name));
    // A string has two forms here, held in memory or left in the file, and both must be accepted;
    // testing is_string alone would reject long values.
    if (!v->is_string() && !v->is_file_string())
        fail(ErrorKind::WrongType, std::string(name) + " must be a string");
    return doc.string(*v);
}

Bytes decoded_member(const json_file::Document& doc, std::string_view name) {
    return base64::decode(string_member(doc, name));
}

namespace {

// A signature of any length other than its own fails verification alike: of one longer than this,
// only the first bytes are kept, so that a signature of gigabytes is not held.
constexpr std::size_t kSignatureBytesKept = 4096;
// Guarantees that an ML-DSA-65 signature of the right length is never cut.
static_assert(kSignatureBytesKept > pqc::mldsa65::kSignatureBytes);

Bytes decoded_signature(const json_file::Document& doc, std::string_view name) {
    std::uint64_t size = 0;
    // The extra byte leaves a cut signature at 4097 bytes, still a wrong length for either
    // algorithm. The whole length in `size` is not passed on.
    return decoded_member_start(doc, name, kSignatureBytesKept + 1, size);
}

}  // namespace

Bytes decoded_member_start(const json_file::Document& doc, std::string_view name, std::size_t keep,
                           std::uint64_t& size) {
    const json::Value* v = doc.root().find(name);
    // An absent member and one of the wrong type also take this branch, so that decoded_member
    // raises the usual errors for them.
    if (v == nullptr || !v->is_file_string()) {
        Bytes whole = decoded_member(doc, name);
        size = whole.size();
        if (whole.size() > keep) whole.resize(keep);
        return whole;
    }
    base64::Decoder decoder(false);
    Bytes kept, scratch;
    size = 0;
    doc.for_each_piece(*v, [&](std::string_view piece) {
        // The buffer is sized for the most this piece can decode to; `n` is what really came out,
        // and bytes of `scratch` past it must not be used.
        scratch.resize(base64::Decoder::room(piece.size()));
        const std::size_t n = decoder.update(piece, scratch.data());
        size += n;
        // Taking the minimum first keeps the subtraction from going below zero. With `keep` 4097,
        // 4000 bytes kept and 300 new ones, `room` is 97: 97 bytes are appended while `size` still
        // grows by 300.
        const std::size_t room = keep - std::min(kept.size(), keep);
        kept.insert(kept.end(), scratch.begin(),
                    scratch.begin() + static_cast<std::ptrdiff_t>(std::min(n, room)));
    });
    // Runs even when `kept` filled up long before, so a fault late in the text is still reported.
    if (!decoder.finish()) decoder.throw_error();
    return kept;
}

SignaturePair decode_signatures(const json_file::Document& doc) {
    SignaturePair sigs;
    // The Ed25519 member is decoded first, so its error is the one reported when both are bad.
    sigs.ed25519_signature = decoded_signature(doc, kEd25519SignatureMember);
    sigs.ml_dsa_65_signature = decoded_signature(doc, kMlDsaSignatureMember);
    return sigs;
}

}  // namespace orrelin::crelt
