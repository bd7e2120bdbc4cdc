#include "core/hybrid.hpp"

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "core/crelt/canonical.hpp"
#include "core/crelt/data_signer.hpp"
#include "core/crelt/members.hpp"
#include "core/crelt/wraps.hpp"
#include "core/crypto/ed25519.hpp"
#include "core/crypto/fernet.hpp"
#include "core/io/input.hpp"
#include "core/io/output.hpp"
#include "core/crypto/openssl.hpp"
#include "core/pqc/oqs.hpp"
#include "core/stream/deferred.hpp"
#include "core/stream/fanout.hpp"
#include "core/stream/pieces.hpp"
#include "core/crypto/same_passes.hpp"
#include "core/io/json_file.hpp"
#include "core/text/repr.hpp"

// Both operations run in one engine for every size: the data goes through fixed buffers from
// the file read to the file written, and a stream::Fanout hands each piece to the threads that
// hash it beside the thread that produces it. Nothing is held whole in memory.

namespace orrelin {
namespace {

#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

using stream::bytes_of;
using stream::Deferred;
using stream::kPiece;

// The kinds io::fail_os gives: a failure of the file itself, not of what it holds.
bool is_system_error(ErrorKind kind) noexcept {
    return kind == ErrorKind::OSError || kind == ErrorKind::FileNotFound || kind == ErrorKind::PermissionDenied ||
           kind == ErrorKind::IsADirectory;
}

// An output that is the input itself would be replaced before the input is read, and the only
// copy lost: refused before anything is read or written.
void refuse_input_as_output(const std::filesystem::path& input, const std::filesystem::path& output) {
    if (io::same_file(input, output))
        fail(ErrorKind::InvalidValue, "The output file '" + output.string() + "' is the input file '" +
                                          input.string() + "'; choose another output file.");
}

std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::function<void()>& between_passes() {
    static std::function<void()> hook;
    return hook;
}

constexpr std::string_view kVerified = "Signature verified successfully.";

void print_verified(std::string_view line) {
    std::cout << line << '\n' << std::flush;
}

// ---- Encryption -----------------------------------------------------------------------------------

json::Value encrypt_file(io::Source& in, const engine::OpenOutput& open_output,
                         const std::filesystem::path& output_file, const RecipientPublicKeys& recipient,
                         ByteView ed25519_key, ByteView ml_dsa_key, stream::ProgressReport& report) {
    // Step 1 began with the input's opening, whose errors come before all others.
    report.set_total(in.size_hint());

    // Steps 2 to 7: a new file key and its two wraps. The signing keys (step 9) and the output file
    // (step 11) are made ready now too: the data goes to both as it is produced. Any of their
    // errors waits until the whole input has been read, whose own errors come first.
    enum Step { kWrap, kEd25519Key, kMlDsaKey, kOutput, kSteps };
    Deferred<kSteps> failed;
    const SecretString file_key = fernet::generate_key();
    const SecretBytes raw_key = fernet::decode_key(file_key);
    std::optional<crelt::Wraps> wraps;
    failed.attempt(kWrap, [&] { wraps = crelt::wrap_file_key(raw_key, recipient); });
    std::optional<ed25519::TwoPassSigner> ed25519;
    failed.attempt(kEd25519Key, [&] { ed25519.emplace(ed25519_key); });
    std::optional<pqc::Signature> ml_dsa;
    std::optional<pqc::Signature::Stream> ml_dsa_stream;
    failed.attempt(kMlDsaKey, [&] {
        ml_dsa.emplace("ML-DSA-65", ml_dsa_key);
        ml_dsa_stream.emplace(ml_dsa->sign_stream());
    });
    std::unique_ptr<io::Destination> out;
    if (!failed.any()) failed.attempt(kOutput, [&] { out = open_output(); });
    if (failed.any()) {
        Bytes rest(kPiece);
        while (in.read(rest) > 0) {
        }
        // A malformed ML-DSA-65 key shows only when it signs: try it on nothing, so that its error
        // comes before the output's.
        failed.attempt(kMlDsaKey, [&] {
            if (ml_dsa) ml_dsa->sign(ByteView{});
        });
        failed.raise_all();
    }

    // Step 8: the unsigned envelope; the data's text goes between the parts around it.
    json::Object envelope = crelt::unsigned_envelope(json::Value(""), *wraps);
    const crelt::Around signed_around = crelt::signed_bytes_around(envelope);
    const std::string file_head = crelt::file_text_around(envelope, kLineEnd).before;

    // Steps 2, 9 and 11 at once: the input is read, encrypted, authenticated and encoded twice in
    // pieces; each piece of the data's text goes to the file and to both signatures.
    io::Sink& sink = out->sink();
    sink.put(bytes_of(file_head));
    crelt::DataSigner signer(
        {*ed25519, *ml_dsa, *ml_dsa_stream}, signed_around, sink, file_head.size(), output_file,
        [&](double part) { report.at(part); }, fernet::DataSealer::text_size(in.size_hint()));
    fernet::DataSealer sealer(raw_key, now_seconds(), ossl::random_bytes(fernet::kIvBytes),
                              [&](std::string_view text) { signer.put(text); });
    SecretBytes chunk(kPiece);
    while (const std::size_t got = in.read(chunk)) sealer.update(ByteView(chunk.data(), got));
    sealer.finish();
    const SignaturePair signatures = signer.finish(between_passes());

    // Steps 10 and 11: the signatures close the file, which then takes its place.
    crelt::append_signatures(envelope, signatures);
    sink.put(bytes_of(crelt::file_text_around(envelope, kLineEnd).after));
    out->commit();

    // Step 12: the envelope as written; the data's text stays in the file.
    for (json::Member& m : envelope)
        if (m.name == crelt::kDataMember)
            m.value =
                json::Value(json::FileString{file_head.size(), signer.data_size(), signer.data_crc(), true});
    return json::Value(std::move(envelope));
}

// ---- Decryption -----------------------------------------------------------------------------------

// The second pass of a decryption whose first pass checked everything without writing: the data's
// text read again and decrypted into `sink`. It must be the text the first pass checked (`checked`,
// under `same`'s key). As in the first pass, an error of the input comes before `announce` runs,
// the token's and then the output's after it.
void decrypt_checked_data(const json_file::Document& doc, const json::Value& data, ByteView file_key,
                          const crypto::SamePasses& same, const crypto::SamePasses::Tag& checked,
                          io::Sink& sink, const std::filesystem::path& input_file,
                          stream::ProgressReport& report, const std::function<void()>& announce) {
    crypto::SamePasses::Pass again(same);
    std::exception_ptr unwritten;
    fernet::DataOpener opener(file_key, [&](ByteView plaintext) {
        if (unwritten) return;
        try {
            sink.put(plaintext);
        } catch (...) {
            unwritten = std::current_exception();
        }
    });
    std::uint64_t decoded = 0;
    doc.for_each_piece(data, [&](std::string_view text) {
        again.update(bytes_of(text));
        opener.update(text);
        decoded += text.size();
        report.at(0.5 + 0.5 * static_cast<double>(decoded) / static_cast<double>(report.total()));
    });
    if (!crypto::SamePasses::same(again.finish(), checked))
        fail(ErrorKind::OSError, text::python_repr(input_file.string()) + " changed while it was being read");
    announce();
    opener.finish_base64();
    opener.finish_token();
    if (unwritten) std::rethrow_exception(unwritten);
}

void decrypt_file(const json_file::Document& doc, std::uint64_t size, const std::filesystem::path& input_file,
                  const engine::OpenOutput& open_output, const HybridKeypair& private_keys, ByteView ed25519_key,
                  ByteView ml_dsa_key, stream::ProgressReport& report, const VerifiedLine& verified) {
    // Step 1 was the document's reading: the file read once and checked as text and JSON, with
    // its long strings left in the file.
    if (between_passes()) between_passes()();
    const std::function<void()> announce_verified = [&] {
        if (verified) verified(kVerified);
        else print_verified(kVerified);
    };
    // Step 2
    crelt::check_format_version(doc);
    // Step 3
    const SignaturePair signatures = crelt::decode_signatures(doc);
    // Step 4 begins with the Ed25519 key's import.
    ed25519::Verifier ed25519(ed25519_key, signatures.ed25519_signature);
    const pqc::Signature ml_dsa("ML-DSA-65");
    pqc::Signature::Stream ml_dsa_stream = ml_dsa.verify_stream(ml_dsa_key);

    // Steps 6 to 13 are prepared now and run beside the signature checks, on the same bytes: the
    // file key is unwrapped, and the data decoded and decrypted into the output's temporary file.
    // Their errors wait for their steps; nothing reaches the output's path before every check holds.
    enum Step { kUnwrap, kKey, kOutput, kWrite, kSteps };
    Deferred<kSteps> failed;
    const json::Value* data = doc.root().find(crelt::kDataMember);
    const bool data_is_text = data != nullptr && (data->is_string() || data->is_file_string());
    SecretBytes file_key;
    failed.attempt(kUnwrap, [&] { file_key = crelt::unwrap_file_key(doc, private_keys); });
    failed.attempt(kKey, [&] {
        if (!failed.any()) fernet::encode_key(file_key);  // step 12's check of the key's size
    });
    const bool have_key = !failed.any();
    std::unique_ptr<io::Destination> out;
    failed.attempt(kOutput, [&] { out = open_output(); });
    // An unnamed temporary file goes with the process, whatever ends it. A named one would keep
    // what it holds after a kill: there this pass only checks, and a second one, once the
    // signatures and the token hold, decrypts the same text into it.
    const bool check_first = out != nullptr && out->temporary_is_named();
    std::optional<crypto::SamePasses> same;
    std::optional<crypto::SamePasses::Pass> checked;
    if (check_first) checked.emplace(same.emplace());
    // Without an output the token is still checked (step 12 comes before step 13's error).
    bool writing = out != nullptr && !check_first;
    fernet::DataOpener opener(have_key ? ByteView(file_key) : ByteView{}, [&](ByteView plaintext) {
        if (!writing) return;
        failed.attempt(kWrite, [&] { out->sink().put(plaintext); });
        writing = !failed.any();
    });

    // Progress counts the file's bytes; the signed bytes are about as many. With a second pass,
    // the first is the first half.
    report.set_total(size == 0 ? (data_is_text && data->is_file_string() ? data->as_file_string().length : 0)
                               : size);
    const double first_part = check_first ? 0.5 : 1.0;
    constexpr unsigned kSigned = 1, kData = 2;
    // ML-DSA-65's hash is the longest of the three; the others fill the time it leaves.
    constexpr bool kYields = true;
    {
        std::uint64_t hashed = 0;
        stream::Fanout fanout({
            {kSigned, [&](ByteView piece) { ed25519.update(piece); }, kYields},
            {kSigned,
             [&](ByteView piece) {
                 ml_dsa_stream.update(piece);
                 hashed += piece.size();
                 report.at(first_part * static_cast<double>(hashed) / static_cast<double>(report.total()));
             }},
            {kData,
             [&](ByteView piece) {
                 opener.update(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
                 if (checked) checked->update(piece);
             },
             kYields},
        });
        crelt::stream_canonical(
            doc, crelt::kSignatureMembers, crelt::kDataMember,
            [&](std::string_view signed_bytes, std::string_view data_text) {
                if (signed_bytes.data() == data_text.data() && signed_bytes.size() == data_text.size()) {
                    fanout.put(bytes_of(signed_bytes), kSigned | kData);
                    return;
                }
                fanout.put(bytes_of(signed_bytes), kSigned);
                fanout.put(bytes_of(data_text), kData);
            });
        for (const std::exception_ptr& e : fanout.finish())
            if (e) std::rethrow_exception(e);
    }
    const bool ed25519_ok = ed25519.finish();
    const bool ml_dsa_ok = ml_dsa_stream.verify(signatures.ml_dsa_65_signature);
    if (!(ed25519_ok && ml_dsa_ok)) fail(ErrorKind::InvalidValue, "Signature verification failed!");
    // Step 5. Before a second pass the line waits until the input has been read for the last time:
    // an error of the input still comes before it, an error of a later step after it.
    if (!check_first) announce_verified();
    try {
        // Step 6: the data first, then the other members with the unwrapping (steps 7 to 11).
        if (data == nullptr) fail(ErrorKind::MissingField, std::string(crelt::kDataMember));
        if (!data_is_text) fail(ErrorKind::WrongType, std::string(crelt::kDataMember) + " must be a string");
        opener.finish_base64();
        failed.raise(kUnwrap);
        // Step 12
        failed.raise(kKey);
        opener.finish_token();
        // Step 13
        failed.raise(kOutput);
        failed.raise(kWrite);
    } catch (...) {
        if (check_first) announce_verified();
        throw;
    }
    // Every check holds: now the plaintext may go where a kill would leave it.
    if (check_first)
        decrypt_checked_data(doc, *data, file_key, *same, checked->finish(), out->sink(), input_file, report,
                             announce_verified);
    out->commit();
}

}  // namespace

void set_between_passes_hook(std::function<void()> hook) {
    between_passes() = std::move(hook);
}

namespace engine {

json::Value encrypt(io::Source& input, const OpenOutput& open_output, const std::filesystem::path& output_name,
                    const RecipientPublicKeys& recipient_public_keys, ByteView sender_ed25519_signing_private_key,
                    ByteView sender_ml_dsa_65_signing_private_key, const Progress& progress) {
    stream::ProgressReport report(progress);
    json::Value envelope = encrypt_file(input, open_output, output_name, recipient_public_keys,
                                        sender_ed25519_signing_private_key, sender_ml_dsa_65_signing_private_key,
                                        report);
    report.finished();
    return envelope;
}

void decrypt(const json_file::Document& input, std::uint64_t size, const std::filesystem::path& input_name,
             const OpenOutput& open_output, const HybridKeypair& private_keys,
             ByteView sender_ed25519_signing_public_key, ByteView sender_ml_dsa_65_signing_public_key,
             const Progress& progress, const VerifiedLine& verified) {
    stream::ProgressReport report(progress);
    decrypt_file(input, size, input_name, open_output, private_keys, sender_ed25519_signing_public_key,
                 sender_ml_dsa_65_signing_public_key, report, verified);
    report.finished();
}

}  // namespace engine

json::Value hybrid_encrypt_file(const std::filesystem::path& input_file,
                                const std::filesystem::path& output_file,
                                const RecipientPublicKeys& recipient_public_keys,
                                ByteView sender_ed25519_signing_private_key,
                                ByteView sender_ml_dsa_65_signing_private_key, const Progress& progress) {
    refuse_input_as_output(input_file, output_file);
    io::Input input(input_file);
    return engine::encrypt(
        input, [&] { return std::make_unique<io::Output>(output_file, io::Mode::Default, true); }, output_file,
        recipient_public_keys, sender_ed25519_signing_private_key, sender_ml_dsa_65_signing_private_key, progress);
}

void hybrid_decrypt_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file,
                         const HybridKeypair& private_keys, ByteView sender_ed25519_signing_public_key,
                         ByteView sender_ml_dsa_65_signing_public_key, const Progress& progress,
                         const VerifiedLine& verified) {
    refuse_input_as_output(input_file, output_file);
    // One report for both tries: progress never goes back.
    stream::ProgressReport report(progress);
    const auto run = [&](const json_file::Document& doc) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(input_file, ec);
        decrypt_file(
            doc, ec ? 0 : size, input_file, [&] { return std::make_unique<io::Output>(output_file); },
            private_keys, sender_ed25519_signing_public_key, sender_ml_dsa_65_signing_public_key, report,
            verified);
        report.finished();
    };
    // One pass over the data where the layout allows it: the text around the data is read first,
    // and the data itself once, checked as it is hashed and decrypted. Until the data has been
    // read whole and found as assumed, an error of the steps may belong to a document other than
    // the file's: then the file is read whole, and the steps meet its errors as they always do.
    // The file's own failures are the same either way. The test seam between two passes asks for
    // the two passes.
    if (!between_passes()) {
        std::optional<json_file::Document> around =
            json_file::Document::read_around(input_file, crelt::kDataMember);
        if (around) {
            try {
                run(*around);
                return;
            } catch (const json_file::NotAsRead&) {
            } catch (const Error& e) {
                if (around->confirmed() || is_system_error(e.kind())) throw;
            }
        }
    }
    run(json_file::Document::read(input_file));
}

}  // namespace orrelin
