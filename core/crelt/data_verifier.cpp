/*
 * Checks a crelt document's two signatures in one streamed pass while its data text goes to the
 * caller, and chooses how the file is read for that. verify() splits the output of
 * stream_canonical() between three consumers, and judges the signatures only after all three have
 * finished. When asked to, it also leaves a key and a tag behind, against which read_again()
 * compares a second reading. over_crelt_file() wraps such steps and may run them twice, so they
 * must be able to start afresh.
 */
#include "core/crelt/data_verifier.hpp"

#include <exception>

#include "core/crelt/canonical.hpp"
#include "core/crelt/members.hpp"
#include "core/stream/fanout.hpp"
#include "core/stream/pieces.hpp"
#include "core/text/repr.hpp"

namespace orrelin::crelt {

using stream::bytes_of;

namespace {

// The kinds io::fail_os gives: a failure of the file itself, not of what it holds.
bool is_system_error(ErrorKind kind) noexcept {
    return kind == ErrorKind::OSError || kind == ErrorKind::FileNotFound ||
           kind == ErrorKind::PermissionDenied || kind == ErrorKind::IsADirectory;
}

}  // namespace

// ml_dsa_stream_ is made from ml_dsa_, so the class must keep declaring ml_dsa_ first: members are
// initialised in declaration order.
DataVerifier::DataVerifier(ByteView ed25519_public_key, ByteView ml_dsa_65_public_key,
                           const SignaturePair& signatures)
    : ed25519_(ed25519_public_key, signatures.ed25519_signature),
      ml_dsa_stream_(ml_dsa_.verify_stream(ml_dsa_65_public_key)),
      ml_dsa_signature_(signatures.ml_dsa_65_signature) {}

// `hashed` is called from ML-DSA-65's consumer and `data` from the third, so the two may run at
// the same time.
void DataVerifier::verify(const json_file::Document& doc, const TextTaker& data, bool second_pass_follows,
                          const Hashed& hashed) {
    std::optional<crypto::SamePasses::Pass> tagged;
    // read_again() dereferences same_, so it needs a verify() that ran with this flag set.
    if (second_pass_follows) tagged.emplace(same_.emplace());
    constexpr unsigned kSigned = 1, kData = 2;
    // ML-DSA-65's hash is the longest of the three; the others fill the time it leaves.
    constexpr bool kYields = true;
    {
        std::uint64_t total = 0;
        stream::Fanout fanout({
            {kSigned, [&](ByteView piece) { ed25519_.update(piece); }, kYields},
            {kSigned,
             [&](ByteView piece) {
                 ml_dsa_stream_.update(piece);
                 total += piece.size();
                 hashed(total);
             }},
            {kData,
             [&](ByteView piece) {
                 data(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
                 if (tagged) tagged->update(piece);
             },
             kYields},
        });
        stream_canonical(
            doc, kSignatureMembers, kDataMember,
            [&](std::string_view signed_bytes, std::string_view data_text) {
                // A plain string in the file: the same bytes go to all three at once.
                if (signed_bytes.data() == data_text.data() && signed_bytes.size() == data_text.size()) {
                    fanout.put(bytes_of(signed_bytes), kSigned | kData);
                    return;
                }
                // Around the data and in escaped text the views differ: the text a"b is 3 bytes
                // for kData but at least 4 for kSigned.
                fanout.put(bytes_of(signed_bytes), kSigned);
                fanout.put(bytes_of(data_text), kData);
            });
        // Rethrown before any verdict, since a consumer that failed may have hashed only part of
        // the bytes.
        for (const std::exception_ptr& e : fanout.finish())
            if (e) std::rethrow_exception(e);
    }
    if (tagged) checked_ = tagged->finish();
    // Both results are computed before they are combined, so a failed Ed25519 check does not skip
    // ML-DSA-65's.
    const bool ed25519_ok = ed25519_.finish();
    const bool ml_dsa_ok = ml_dsa_stream_.verify(ml_dsa_signature_);
    if (!(ed25519_ok && ml_dsa_ok))
        fail(ErrorKind::InvalidValue, std::string(kSignatureFailed), Reason::SignaturesDoNotHold);
}

void DataVerifier::read_again(const json_file::Document& doc, const json::Value& data_member,
                              const TextTaker& data, const std::filesystem::path& input_name,
                              const Hashed& decoded) const {
    crypto::SamePasses::Pass again(*same_);
    std::uint64_t total = 0;
    doc.for_each_piece(data_member, [&](std::string_view text) {
        again.update(bytes_of(text));
        data(text);
        total += text.size();
        decoded(total);
    });
    // By now `data` has received the whole text, so what it produced counts only once this
    // function returns.
    if (!crypto::SamePasses::same(again.finish(), checked_))
        fail(ErrorKind::OSError, text::python_repr(input_name.string()) + " changed while it was being read");
}

void over_crelt_file(const std::filesystem::path& path, bool one_pass,
                     const std::function<void(const json_file::Document&)>& steps) {
    if (one_pass) {
        std::optional<json_file::Document> around = json_file::Document::read_around(path, kDataMember);
        if (around) {
            try {
                steps(*around);
                return;
            } catch (const json_file::NotAsRead&) {
            } catch (const Error& e) {
                // Other errors fall through to the full read below; exceptions of types not caught
                // here leave at once.
                if (around->confirmed() || is_system_error(e.kind())) throw;
            }
        }
    }
    steps(json_file::Document::read(path));
}

}  // namespace orrelin::crelt
