// Both signatures of a crelt file checked over its signed bytes as they are read, while the data's
// text goes on to its decryption: in constant memory, whatever the data's size.
//
// One pass reads the document once: a stream::Fanout hands each piece of the signed bytes to
// Ed25519 and to ML-DSA-65, and each piece of the data's text to the caller, each on a thread of
// its own. Where the plaintext may be written only once the signatures hold, the caller reads the
// data a second time (read_again): a key drawn for each file checks that the second pass reads
// the text the first one checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/base/types.hpp"
#include "core/crypto/ed25519.hpp"
#include "core/crypto/same_passes.hpp"
#include "core/io/json_file.hpp"
#include "core/pqc/oqs.hpp"

namespace orrelin::crelt {

inline constexpr std::string_view kSignatureFailed = "Signature verification failed!";

class DataVerifier {
public:
    // Pieces of the data member's decoded text, in order.
    using TextTaker = std::function<void(std::string_view text)>;
    // How many bytes of the signed bytes have been hashed so far.
    using Hashed = std::function<void(std::uint64_t bytes)>;

    // Imports the Ed25519 public key (InvalidValue for one of the wrong size) and readies
    // ML-DSA-65's check (a malformed key only fails the check).
    DataVerifier(ByteView ed25519_public_key, ByteView ml_dsa_65_public_key, const SignaturePair& signatures);
    DataVerifier(const DataVerifier&) = delete;
    DataVerifier& operator=(const DataVerifier&) = delete;

    // The one pass: the signed bytes of `doc` to both signatures, the data member's text to
    // `data`. `second_pass_follows`: the text is also tagged for read_again. Errors of the
    // document's reading (and of `data` or `hashed`) come first, in the order of the three
    // threads; then InvalidValue "Signature verification failed!" unless both signatures hold.
    // Call once.
    void verify(const json_file::Document& doc, const TextTaker& data, bool second_pass_follows,
                const Hashed& hashed);

    // After verify(): the data's text (`data_member`, the document's string) read again into
    // `data`; OSError "'INPUT' changed while it was being read" (`input_name`) unless it is the
    // text that verify() saw. `decoded` hears how many bytes of the text have been read.
    void read_again(const json_file::Document& doc, const json::Value& data_member, const TextTaker& data,
                    const std::filesystem::path& input_name, const Hashed& decoded) const;

private:
    ed25519::Verifier ed25519_;
    const pqc::Signature ml_dsa_{"ML-DSA-65"};
    pqc::Signature::Stream ml_dsa_stream_;
    const Bytes ml_dsa_signature_;
    std::optional<crypto::SamePasses> same_;
    crypto::SamePasses::Tag checked_{};
};

// Runs the steps of a decryption over the crelt file at `path`. With `one_pass`, and where the
// layout allows it, the text around the data is read first and the data only as the steps read
// it (json_file::Document::read_around). Until the data has been read whole and found as assumed,
// an error of the steps may belong to a document other than the file's: then the file is read
// whole and the steps run again, meeting its errors as they always do. The file's own failures
// (of the system) are the same either way and are not retried.
void over_crelt_file(const std::filesystem::path& path, bool one_pass,
                     const std::function<void(const json_file::Document&)>& steps);

}  // namespace orrelin::crelt
