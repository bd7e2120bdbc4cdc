#include "core/hybrid.hpp"

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "core/crelt/data_signer.hpp"
#include "core/crelt/data_verifier.hpp"
#include "core/crelt/members.hpp"
#include "core/crelt/wraps.hpp"
#include "core/crypto/ed25519.hpp"
#include "core/crypto/fernet.hpp"
#include "core/crypto/openssl.hpp"
#include "core/engine.hpp"
#include "core/io/input.hpp"
#include "core/io/json_file.hpp"
#include "core/io/output.hpp"
#include "core/pqc/oqs.hpp"
#include "core/stream/deferred.hpp"
#include "core/stream/pieces.hpp"
#include "core/stream/progress.hpp"

// Both operations run in one engine for every size: the data goes through fixed buffers from
// the file read to the file written, and a stream::Fanout hands each piece to the threads that
// hash it beside the thread that produces it. Nothing is held whole in memory. The "Step N"
// comments number the steps of each operation as docs/DESIGN.md lists them.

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

// An output that is the input itself would be replaced before the input is read, and the only
// copy lost: refused before anything is read or written.
void refuse_input_as_output(const std::filesystem::path& input, const std::filesystem::path& output) {
    if (io::same_file(input, output))
        fail(ErrorKind::InvalidValue,
             "The output file '" + output.string() + "' is the input file '" + input.string() +
                 "'; choose another output file.",
             Reason::OutputIsInput);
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

// Hears a pass's bytes as the part of the report from `from` to `from + part`.
crelt::DataVerifier::Hashed report_part(stream::ProgressReport& report, double from, double part) {
    return [&report, from, part](std::uint64_t bytes) {
        report.at(from + part * static_cast<double>(bytes) / static_cast<double>(report.total()));
    };
}

// The second pass of a decryption whose first pass checked everything without writing: the data's
// text read again and decrypted into `sink`. As in the first pass, an error of the input comes
// before `announce` runs, the token's and then the output's after it.
void decrypt_again(const crelt::DataVerifier& verifier, const json_file::Document& doc,
                   const json::Value& data, ByteView file_key, io::Sink& sink,
                   const std::filesystem::path& input_file, stream::ProgressReport& report,
                   const std::function<void()>& announce) {
    Deferred<1> unwritten;
    fernet::DataOpener opener(file_key, [&](ByteView plaintext) {
        if (!unwritten.any()) unwritten.attempt(0, [&] { sink.put(plaintext); });
    });
    verifier.read_again(
        doc, data, [&](std::string_view text) { opener.update(text); }, input_file,
        report_part(report, 0.5, 0.5));
    announce();
    opener.finish_base64();
    opener.finish_token();
    unwritten.raise(0);
}

void decrypt_file(const json_file::Document& doc, std::uint64_t size, const std::filesystem::path& input_file,
                  const engine::OpenOutput& open_output, const HybridKeypair& private_keys,
                  ByteView ed25519_key, ByteView ml_dsa_key, stream::ProgressReport& report,
                  const VerifiedLine& verified) {
    // Step 1 was the document's reading: the file read once and checked as text and JSON, with
    // its long strings left in the file.
    if (between_passes()) between_passes()();
    const std::function<void()> announce_verified = [&] {
        if (verified)
            verified(kVerified);
        else
            print_verified(kVerified);
    };
    // Step 2
    crelt::check_format_version(doc);
    // Step 3
    const SignaturePair signatures = crelt::decode_signatures(doc);
    // Step 4 begins with the keys' import.
    crelt::DataVerifier verifier(ed25519_key, ml_dsa_key, signatures);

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
    // what it holds after a kill: there the first pass only checks, and a second one, once the
    // signatures and the token hold, decrypts the same text into it.
    const bool check_first = out != nullptr && out->temporary_is_named();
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
    // Step 4, with the data on its way to steps 6 to 13.
    verifier.verify(
        doc, [&](std::string_view text) { opener.update(text); }, check_first,
        report_part(report, 0, check_first ? 0.5 : 1.0));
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
        decrypt_again(verifier, doc, *data, file_key, out->sink(), input_file, report, announce_verified);
    out->commit();
}

}  // namespace

void set_between_passes_hook(std::function<void()> hook) {
    between_passes() = std::move(hook);
}

namespace engine {

json::Value encrypt(io::Source& input, const OpenOutput& open_output,
                    const std::filesystem::path& output_name,
                    const RecipientPublicKeys& recipient_public_keys,
                    ByteView sender_ed25519_signing_private_key,
                    ByteView sender_ml_dsa_65_signing_private_key, const Progress& progress) {
    stream::ProgressReport report(progress);
    json::Value envelope =
        encrypt_file(input, open_output, output_name, recipient_public_keys,
                     sender_ed25519_signing_private_key, sender_ml_dsa_65_signing_private_key, report);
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
        input, [&] { return std::make_unique<io::Output>(output_file, io::Mode::Default, true); },
        output_file, recipient_public_keys, sender_ed25519_signing_private_key,
        sender_ml_dsa_65_signing_private_key, progress);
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
    // The data read once where the layout allows it; the test seam between two passes asks for
    // the two passes.
    crelt::over_crelt_file(input_file, !between_passes(), run);
}

}  // namespace orrelin
