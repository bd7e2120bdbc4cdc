// The data verifier over crelt documents that are not what was signed, or that change under it: a
// signature or key that does not hold, a byte changed in the signed bytes or in the data, the data
// changed between the two passes (also with four more bytes changed so that the CRC-32C holds),
// the data's taker or the progress failing at some piece. Whatever happens, verify() and
// read_again() either throw the error the verifier defines or hand on exactly the data's text,
// and no thread outlives them.
#include "core/crelt/data_verifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/crelt/envelope.hpp"
#include "core/crypto/openssl.hpp"
#include "core/stream/fanout.hpp"
#include "core/stream/follower.hpp"
#include "support/crc32c_edit.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

// The ring's pieces, the document's reading buffer and the data's length are out of step, so that
// the rows below cross every kind of boundary.
constexpr std::size_t kRingBytes = 1000, kRingCount = 3, kBufferBytes = 700;
constexpr std::size_t kSize = 7 * kRingBytes + 123, kInlineLimit = 256;

using test_support::letters;
using test_support::signing_keys;

enum class Fault {
    None,
    Ed25519SignatureChanged,
    MlDsaSignatureChanged,
    BothSignaturesChanged,
    Ed25519SignatureShort,
    Ed25519KeyShort,    // a public key of 31 bytes
    MlDsaKeyMalformed,  // a public key of the wrong size
    SignedByteChanged,  // a byte outside the data changes before the document is read
    DataByteChanged,    // the data's byte at `at` changes before the document is read
    DataTakerThrows,    // the data's taker fails at its piece number `at`
    DataTakerThrowsAndSignatureChanged,
    HashedStops,                 // the progress stops the pass once `at` signed bytes are hashed
    ChangeBetweenPasses,         // the data's byte at `at` changes between the passes
    CrcKeptChangeBetweenPasses,  // likewise, with four more bytes so that the CRC-32C holds
};

// The document of each row: the data's text between members that are signed too, and two
// signature members that are not (the verifier is given the signatures apart).
struct Signed {
    std::string text;
    std::size_t data_at;  // where the data's text starts in `text`
    SignaturePair signatures;
};

Signed signed_document(const std::string& data) {
    const std::string head = "{\n  \"format_version\": 1,\n  \"encrypted_data\": \"";
    const std::string tail =
        "\",\n  \"tag\": \"x\",\n  \"ed25519_signature\": \"\",\n  \"ml_dsa_65_signature\": \"\"\n}\n";
    Signed s{head + data + tail, head.size(), {}};
    json::Object unsigned_members;
    unsigned_members.push_back({"format_version", json::Value::integer(1)});
    unsigned_members.push_back({"encrypted_data", json::Value(data)});
    unsigned_members.push_back({"tag", json::Value("x")});
    const std::string signed_bytes = _package_to_sign(json::Value(std::move(unsigned_members)));
    s.signatures.ed25519_signature =
        ossl::ed25519_sign(signing_keys().ed25519_private, as_bytes(signed_bytes));
    s.signatures.ml_dsa_65_signature =
        pqc::Signature("ML-DSA-65", signing_keys().ml_dsa_private).sign(as_bytes(signed_bytes));
    return s;
}

// Writes `bytes` over the file at `offset`, in place (the document keeps reading the same file).
void overwrite(const fs::path& file, std::size_t offset, std::string_view bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A run of the data's bytes to write over it from `from` on.
struct Edit {
    std::uint64_t from = 0;
    std::string bytes;
};

// The byte at `at` changed and four others near it, so that the data's CRC-32C holds, all of them
// printable and neither a quote nor a backslash: the document still reads them as a plain string.
Edit crc_kept_edit(const std::string& data, std::uint64_t at) {
    auto plain = [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
    const std::uint64_t lowest = at >= 404 ? at - 404 : 0;
    for (std::uint64_t patch = lowest; patch + 4 <= data.size() && patch < at + 400; ++patch) {
        if (patch + 4 > at && patch <= at) continue;  // the patch may not cover the changed byte
        Bytes edited(data.begin(), data.end());
        test_support::edit_keeping_crc32c(edited, at, patch);
        const std::string text(edited.begin(), edited.end());
        if (!plain(text[at]) || !std::all_of(text.begin() + patch, text.begin() + patch + 4, plain)) continue;
        const std::uint64_t from = std::min(at, patch), to = std::max(at + 1, patch + 4);
        return {from, text.substr(from, to - from)};
    }
    ADD_FAILURE() << "no printable CRC-keeping edit at " << at;
    return {};
}

struct Outcome {
    std::string text;  // "verified", "verified, read again", "stopped" or "Kind: message"
    Reason reason = Reason::None;
};

class DataVerifierFaults : public ::testing::Test {
protected:
    void SetUp() override {
        std::thread([] {}).join();  // ThreadSanitizer's own helper thread, counted before any row
        was_ring_ = stream::set_ring({kRingBytes, kRingCount});
    }
    void TearDown() override { stream::set_ring(was_ring_); }

    stream::Ring was_ring_;
    test_support::TempFolder folder_{"orrelin-verifier"};
};

// Runs one row: the file written and changed as `fault` says, read as `around` says, verified and,
// with `second_pass`, read again. The data's text handed on is checked whenever the signatures hold.
Outcome verify_through(const fs::path& file, std::size_t size, Fault fault, std::uint64_t at, bool around,
                       bool second_pass) {
    const std::string data = letters(size);
    Signed s = signed_document(data);
    test_support::write_file(file, s.text);
    Bytes ed25519_key = signing_keys().ed25519_public, ml_dsa_key = signing_keys().ml_dsa_public;
    switch (fault) {
        case Fault::Ed25519SignatureChanged:
            s.signatures.ed25519_signature[10] ^= 1;
            break;
        case Fault::MlDsaSignatureChanged:
            s.signatures.ml_dsa_65_signature[100] ^= 1;
            break;
        case Fault::BothSignaturesChanged:
        case Fault::DataTakerThrowsAndSignatureChanged:
            s.signatures.ed25519_signature[0] ^= 1;
            s.signatures.ml_dsa_65_signature[0] ^= 1;
            break;
        case Fault::Ed25519SignatureShort:
            s.signatures.ed25519_signature.pop_back();
            break;
        case Fault::Ed25519KeyShort:
            ed25519_key.pop_back();
            break;
        case Fault::MlDsaKeyMalformed:
            ml_dsa_key.pop_back();
            break;
        case Fault::SignedByteChanged:
            overwrite(file, s.text.find("\"x\"") + 1, "y");
            break;
        case Fault::DataByteChanged:
            overwrite(file, s.data_at + at, data[at] == 'Q' ? "R" : "Q");
            break;
        default:
            break;
    }
    const Edit between = fault == Fault::ChangeBetweenPasses
                             ? Edit{at, std::string(1, data[at] == 'Q' ? 'R' : 'Q')}
                         : fault == Fault::CrcKeptChangeBetweenPasses ? crc_kept_edit(data, at)
                                                                      : Edit{};

    const std::size_t threads_before = test_support::threads_settled(1);
    Outcome outcome;
    std::string taken, taken_again;
    try {
        json_file::Options options;
        options.buffer_bytes = kBufferBytes;
        options.inline_limit = kInlineLimit;
        std::optional<json_file::Document> doc =
            around ? json_file::Document::read_around(file, "encrypted_data", options)
                   : json_file::Document::read(file, options);
        if (!doc) return {"no document"};
        crelt::DataVerifier verifier(ed25519_key, ml_dsa_key, s.signatures);
        std::uint64_t pieces = 0;
        verifier.verify(
            *doc,
            [&](std::string_view text) {
                const bool throws =
                    fault == Fault::DataTakerThrows || fault == Fault::DataTakerThrowsAndSignatureChanged;
                if (throws && pieces++ == at) fail(ErrorKind::OSError, "[Errno 28] No space left on device");
                taken += text;
            },
            second_pass,
            [&](std::uint64_t hashed) {
                if (fault == Fault::HashedStops && hashed >= at) throw Stopped();
            });
        outcome.text = "verified";
        EXPECT_TRUE(taken == data) << "the data handed on is not the data signed";
        if (second_pass) {
            if (!between.bytes.empty()) overwrite(file, s.data_at + between.from, between.bytes);
            verifier.read_again(
                *doc, *doc->root().find("encrypted_data"),
                [&](std::string_view text) { taken_again += text; }, "in.crelt", [](std::uint64_t) {});
            outcome.text += ", read again";
            EXPECT_TRUE(taken_again == data) << "the data read again is not the data checked";
        }
    } catch (const Error& e) {
        outcome = {std::string(e.name()) + ": " + e.message(), e.reason()};
    } catch (const Stopped&) {
        outcome.text = "stopped";
    }
    EXPECT_EQ(test_support::threads_settled(threads_before), threads_before)
        << "a thread outlives the verifier";
    return outcome;
}

TEST_F(DataVerifierFaults, EveryFaultIsItsErrorOrTheDataAsSigned) {
    const std::string verified = "verified", read_again = "verified, read again";
    const std::string failed = "InvalidValue: Signature verification failed!";
    // A document read whole checks its strings itself when they are read again (naming the file as
    // it was opened); one read around its data has only the verifier's keyed check.
    const std::string changed_file =
        "OSError: '" + (folder_.path() / "in.crelt").string() + "' changed while it was being read";
    const std::string changed = "OSError: 'in.crelt' changed while it was being read";
    const std::string no_space = "OSError: [Errno 28] No space left on device";
    struct Row {
        const char* name;
        std::size_t size;
        Fault fault;
        std::uint64_t at;
        std::string one_pass, two_passes;  // the outcome without and with the second pass
        Reason reason = Reason::None;
        std::string two_passes_around = {};  // when not the same as two_passes
    };
    const Row rows[] = {
        {"no fault", kSize, Fault::None, 0, verified, read_again},
        {"no fault, no data", 0, Fault::None, 0, verified, read_again},
        {"no fault, less than a piece", kInlineLimit + 44, Fault::None, 0, verified, read_again},

        {"the Ed25519 signature changed", kSize, Fault::Ed25519SignatureChanged, 0, failed, failed,
         Reason::SignaturesDoNotHold},
        {"the ML-DSA-65 signature changed", kSize, Fault::MlDsaSignatureChanged, 0, failed, failed,
         Reason::SignaturesDoNotHold},
        {"both signatures changed", kSize, Fault::BothSignaturesChanged, 0, failed, failed,
         Reason::SignaturesDoNotHold},
        {"the Ed25519 signature one byte short", kSize, Fault::Ed25519SignatureShort, 0, failed, failed,
         Reason::SignaturesDoNotHold},
        {"a malformed ML-DSA-65 public key", kSize, Fault::MlDsaKeyMalformed, 0, failed, failed,
         Reason::SignaturesDoNotHold},
        {"an Ed25519 public key one byte short", kSize, Fault::Ed25519KeyShort, 0,
         "InvalidValue: Ed25519 public key must be 32 bytes",
         "InvalidValue: Ed25519 public key must be 32 bytes"},

        {"a signed byte after the data changed", kSize, Fault::SignedByteChanged, 0, failed, failed,
         Reason::SignaturesDoNotHold},
        {"the data's first byte changed", kSize, Fault::DataByteChanged, 0, failed, failed,
         Reason::SignaturesDoNotHold},
        {"the data's byte at a ring piece changed", kSize, Fault::DataByteChanged, 3 * kRingBytes, failed,
         failed, Reason::SignaturesDoNotHold},
        {"the data's last byte changed", kSize, Fault::DataByteChanged, kSize - 1, failed, failed,
         Reason::SignaturesDoNotHold},

        // The taker's error is the pass's, whether or not the signatures hold.
        {"the data's taker fails at its first piece", kSize, Fault::DataTakerThrows, 0, no_space, no_space},
        {"the data's taker fails at a later piece", kSize, Fault::DataTakerThrows, 4, no_space, no_space},
        {"the data's taker fails, the signatures do not hold", kSize,
         Fault::DataTakerThrowsAndSignatureChanged, 2, no_space, no_space},
        {"the progress stops the pass", kSize, Fault::HashedStops, 2 * kRingBytes, "stopped", "stopped"},

        // Only a second pass reads the data again.
        {"the data's first byte changes between the passes", kSize, Fault::ChangeBetweenPasses, 0, verified,
         changed_file, Reason::None, changed},
        {"the data's last byte changes between the passes", kSize, Fault::ChangeBetweenPasses, kSize - 1,
         verified, changed_file, Reason::None, changed},
        // The document's CRC-32C holds here, read whole or around: only the verifier's keyed check
        // sees the change.
        {"bytes change between the passes, the CRC-32C kept", kSize, Fault::CrcKeptChangeBetweenPasses,
         2 * kRingBytes + 5, verified, changed},
        {"the last bytes change between the passes, the CRC-32C kept", kSize,
         Fault::CrcKeptChangeBetweenPasses, kSize - 1, verified, changed},
    };
    for (const Row& row : rows)
        for (const bool around : {false, true})
            for (const bool second_pass : {false, true}) {
                // A short data member is read with the rest, never around.
                if (around && row.size <= kInlineLimit) continue;
                SCOPED_TRACE(std::string(row.name) + (around ? ", read around the data" : ", read whole") +
                             (second_pass ? ", two passes" : ", one pass"));
                const Outcome outcome = verify_through(folder_.path() / "in.crelt", row.size, row.fault,
                                                       row.at, around, second_pass);
                const std::string& two_passes =
                    around && !row.two_passes_around.empty() ? row.two_passes_around : row.two_passes;
                EXPECT_EQ(outcome.text, second_pass ? two_passes : row.one_pass);
                EXPECT_EQ(outcome.reason, row.reason);
            }
}

// Runs a decryption's steps over a file read once, and again whole where the one pass meets an
// error that may not be the file's.
TEST_F(DataVerifierFaults, OverACreltFileTheOnePassFallsBackToTheWholeFile) {
    const fs::path file = folder_.path() / "in.crelt";
    // Longer than a string the document holds in memory by default.
    const std::string data = letters(json_file::Options{}.inline_limit + 1000);
    struct Row {
        const char* name;
        std::string text;
        bool one_pass;
        std::vector<std::string> runs;  // what each run of the steps saw: "around" or "whole"
        std::string outcome;
    };
    const std::string plain = signed_document(data).text;
    // Not a plain string: read_around takes it for one until it reads the escape.
    std::string escaped = plain;
    escaped.replace(signed_document(data).data_at + 100, 2, "\\n");
    const Row rows[] = {
        {"a plain data member: one pass", plain, true, {"around"}, "done"},
        {"the one pass not asked for", plain, false, {"whole"}, "done"},
        {"an escape in the data: read again whole", escaped, true, {"around", "whole"}, "done"},
        {"a file that is not an object: read whole at once", "[1, 2]", true, {"whole"}, "done"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::write_file(file, row.text);
        std::vector<std::string> runs;
        std::string outcome = "done";
        try {
            crelt::over_crelt_file(file, row.one_pass, [&](const json_file::Document& doc) {
                runs.push_back(doc.confirmed() ? "whole" : "around");
                if (const json::Value* d =
                        doc.root().is_object() ? doc.root().find("encrypted_data") : nullptr)
                    doc.for_each_piece(*d, [](std::string_view) {});
            });
        } catch (const Error& e) {
            outcome = std::string(e.name()) + ": " + e.message();
        }
        EXPECT_EQ(runs, row.runs);
        EXPECT_EQ(outcome, row.outcome);
    }
}

}  // namespace
}  // namespace orrelin
