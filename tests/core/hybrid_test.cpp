/*
 * Runs whole-file encryption and decryption on real files in a temporary folder: round trips,
 * rewritten, damaged and re-signed envelopes, full disks, inputs that change during the work, and
 * stops asked for by the progress callback. The fixture makes a good crelt file, signs an edited
 * envelope afresh where a test needs valid signatures around wrong contents, and turns a
 * decryption into an Outcome of captured output and error. Tests read the verification line in
 * that output to tell on which side of the signature check a failure fell. Several tests change
 * settings that outlive them, such as the umask, the naming of temporaries, the ring of buffers or
 * the hook between passes, and have to put them back for the tests that follow.
 */
#include "core/hybrid.hpp"
#include "core/engine.hpp"
#include "core/io/json_file.hpp"
#include "core/text/repr.hpp"
#include "support/temporaries.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "core/base/crc32c.hpp"
#include "core/base/scope.hpp"
#include "core/crelt/envelope.hpp"
#include "core/crypto/openssl.hpp"
#include "core/io/file_sink.hpp"
#include "core/io/input.hpp"
#include "core/io/output.hpp"
#include "core/io/pending.hpp"
#include "core/io/spool_sink.hpp"
#include "core/keys.hpp"
#include "core/pqc/oqs.hpp"
#include "core/stream/fanout.hpp"
#include "core/stream/progress.hpp"
#include "core/text/base64.hpp"
#include "support/crc32c_edit.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

// The line end the crelt files are written with.
#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

// Changes the first occurrence only. If `from` is not there, the test is marked as failed and the
// text comes back unchanged, so a case whose pattern has gone stale cannot pass for an edited one.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Deterministic bytes, so a test can call this again for the expected plaintext. The term i / 251
// breaks the 256-byte period that i * 131 alone would have: byte 0 is 0 and byte 256 is 1. The
// whole repeats after 251 * 256 = 64256 bytes, which fits no power-of-two buffer, so blocks that
// were swapped or written twice show up in a comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

// What a decryption left behind: its standard output and its error, if any.
struct Outcome {
    std::string out;
    // Empty when the decryption returned normally; tests use it as the answer to "did it fail?".
    std::optional<ErrorKind> kind;
    std::string message;
    Reason reason = Reason::None;
};

// Three parties: the sender signs, the recipient can open, and the stranger is neither. The
// keypairs are shared by the suite and are not to be changed; a test that needs other keys edits a
// copy. The folder belongs to the single test, since GoogleTest makes a new fixture object for
// each, so tests can count its entries from empty.
class HybridTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // These two point into a pair that test_support keeps; only the stranger's is allocated
        // here, so it alone is deleted at the end of the suite.
        sender_ = &test_support::two_keypairs().sender;
        recipient_ = &test_support::two_keypairs().recipient;
        stranger_ = new HybridKeypair(generate_hybrid_keypair());
    }
    static void TearDownTestSuite() { delete stranger_; }

    fs::path path(const std::string& name) const { return dir_ / name; }

    static RecipientPublicKeys recipient_keys(const HybridKeypair& kp) {
        return {kp.public_key, kp.pqc_public_key};
    }

    // Encrypts `plaintext` from sender to recipient; returns the crelt path.
    fs::path encrypt(std::string_view plaintext, const std::string& name = "plain.txt") {
        // The plaintext stays beside the crelt file under `name`, and listings of the folder count
        // both. A second call with the same name writes over both.
        write_file(path(name), plaintext);
        hybrid_encrypt_file(path(name), path(name + ".crelt"), recipient_keys(*recipient_),
                            sender_->signing_private_key, sender_->ml_dsa_65_private_key);
        return path(name + ".crelt");
    }

    // An Error is caught here and not passed on, because the capture has to be ended on the
    // failing path as well: GoogleTest allows one capture of standard output at a time, and the
    // next one would abort.
    Outcome decrypt(const fs::path& crelt, const fs::path& out, const HybridKeypair& keys,
                    const HybridKeypair& sender) {
        Outcome o;
        ::testing::internal::CaptureStdout();
        try {
            hybrid_decrypt_file(crelt, out, keys, sender.signing_public_key, sender.ml_dsa_65_public_key);
        } catch (const Error& e) {
            o.kind = e.kind();
            o.message = e.message();
            o.reason = e.reason();
        }
        o.out = ::testing::internal::GetCapturedStdout();
        return o;
    }
    Outcome decrypt(const fs::path& crelt, const fs::path& out) {
        return decrypt(crelt, out, *recipient_, *sender_);
    }

    // Writes `members` (signatures dropped first) as a crelt file signed by the sender.
    void write_signed(json::Object members, const fs::path& to) {
        // `members` came by value, so the caller's object keeps its signatures and can serve for
        // further cases.
        std::erase_if(members, [](const json::Member& m) { return m.name.ends_with("_signature"); });
        json::Value env(members);
        // Signs whatever the members now say, sensible or not. This is what lets a test get past
        // the signature check with a wrap or a token that is wrong inside.
        SignaturePair sigs = sign_data_ed25519_ml_dsa65(
            as_bytes(_package_to_sign(env)), sender_->signing_private_key, sender_->ml_dsa_65_private_key);
        members.push_back({"ed25519_signature", base64::encode(sigs.ed25519_signature)});
        members.push_back({"ml_dsa_65_signature", base64::encode(sigs.ml_dsa_65_signature)});
        // The line end need not be the platform's own: the layout of the file is not part of what
        // is signed.
        write_file(to, json::write_indented(members, "\n"));
    }

    static const HybridKeypair* sender_;
    static const HybridKeypair* recipient_;
    static HybridKeypair* stranger_;
    test_support::TempFolder folder_{"orrelin-hybrid"};
    // Initialised from folder_, so it must stay declared after it; members are built in the order
    // of their declaration.
    const fs::path dir_ = folder_.path();
};
const HybridKeypair* HybridTest::sender_ = nullptr;
const HybridKeypair* HybridTest::recipient_ = nullptr;
HybridKeypair* HybridTest::stranger_ = nullptr;

// Printed only once both signatures hold. A failure with this text in its output came later than
// the check; one with empty output came before the line was printed.
constexpr char kVerified[] = "Signature verified successfully.\n";

// Replaces the value where the member stands, so the order of the file is kept, and appends only a
// name that is not there yet. Like drop below, it returns the object so that edits can be nested.
json::Object& set(json::Object& obj, std::string_view name, json::Value v) {
    for (json::Member& m : obj)
        if (m.name == name) {
            m.value = std::move(v);
            return obj;
        }
    obj.push_back({std::string(name), std::move(v)});
    return obj;
}

// Removes every member of that name and is content to find none.
json::Object& drop(json::Object& obj, std::string_view name) {
    std::erase_if(obj, [&](const json::Member& m) { return m.name == name; });
    return obj;
}

// A data member short enough to be held in memory, and one that stays in the file and crosses
// the engine's buffers.
class HybridSizeTest : public HybridTest, public ::testing::WithParamInterface<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(SmallAndLarge, HybridSizeTest, ::testing::Values(5000, (3u << 20) / 2));

TEST_F(HybridTest, RoundTripsAcrossBlockBoundaries) {
    // The small sizes lie on both sides of the 16-byte cipher block, where the padding changes the
    // length of the ciphertext: 15 bytes pad to 16, 16 pad to 32, 47 to 48 and 48 to 64. Zero
    // bytes still give one block of padding.
    for (std::size_t n : {0, 1, 15, 16, 17, 47, 48, 4095, 100000, 300001}) {
        SCOPED_TRACE(n);
        const std::string plain = pattern(n);
        const fs::path crelt = encrypt(plain);
        Outcome o = decrypt(crelt, path("out.bin"));
        ASSERT_FALSE(o.kind) << o.message;
        EXPECT_EQ(o.out, kVerified);
        EXPECT_EQ(read_file(path("out.bin")), plain);
    }
}

TEST_F(HybridTest, CreltFileLayoutAndReturnedEnvelope) {
    write_file(path("empty"), "");
    // An empty plaintext makes the length of each member a fixed number that can be checked below.
    const json::Value env =
        hybrid_encrypt_file(path("empty"), path("empty.crelt"), recipient_keys(*recipient_),
                            sender_->signing_private_key, sender_->ml_dsa_65_private_key);
    const std::string text = read_file(path("empty.crelt"));
    // The data's text stays in the file; read from there, the envelope is the file's.
    ASSERT_TRUE(env.find("encrypted_data")->is_file_string());
    // The returned envelope only refers to the data's text in the file; load fetches it, so that
    // the comparison covers the data too.
    const json::Value loaded = json_file::Document::read(path("empty.crelt")).load(env);
    EXPECT_EQ(json::parse(text), loaded);
    // Writing the loaded envelope again must give the file byte for byte, which fixes the
    // indentation, the order of members and the absence of a line end after the last brace.
    EXPECT_EQ(text, json::write_indented(loaded.as_object(), kLineEnd));
    const std::string nl = kLineEnd;
    EXPECT_TRUE(text.starts_with("{" + nl + "  \"format_version\": 1," + nl + "  \"tool_version\": \"" +
                                 _get_version() + "\"," + nl + "  \"encrypted_data\": \""));
    EXPECT_TRUE(text.ends_with("\"" + nl + "}"));

    // The members in file order with the length of their Base64 text; 0 means that the length is
    // not checked. For an empty plaintext the token is 25 bytes of header, 16 of padding and 32 of
    // HMAC, 73 in all: 100 characters after the first Base64 and 136 after the second. A wrapped
    // key is 32 bytes and a 16-byte tag, so 64 characters.
    const std::pair<const char*, std::size_t> members[] = {{"format_version", 0},
                                                           {"tool_version", 0},
                                                           {"encrypted_data", 136},
                                                           {"classical_wrapped_key", 64},
                                                           {"pqc_wrapped_key", 64},
                                                           {"pqc_ciphertext", 1452},
                                                           {"ephemeral_public_key", 44},
                                                           {"nonce_classical", 16},
                                                           {"nonce_pqc", 16},
                                                           {"algorithm", 0},
                                                           {"signing_algorithm", 0},
                                                           {"ed25519_signature", 88},
                                                           {"ml_dsa_65_signature", 4412}};
    const json::Object& obj = loaded.as_object();
    ASSERT_EQ(obj.size(), std::size(members));
    // The order matters beyond this test: others take the data as obj[2].
    for (std::size_t i = 0; i < obj.size(); ++i) {
        EXPECT_EQ(obj[i].name, members[i].first);
        if (members[i].second != 0) {
            EXPECT_EQ(obj[i].value.as_string().size(), members[i].second) << obj[i].name;
        }
    }
    EXPECT_EQ(loaded.find("algorithm")->as_string(), "hybrid-x25519-mlkem768");
    EXPECT_EQ(loaded.find("signing_algorithm")->as_string(), "Ed25519+ML-DSA-65 (oqs)");
    // Undoes the outer Base64 only; what is left is the text of the inner one.
    EXPECT_EQ(base64::decode(loaded.find("encrypted_data")->as_string()).size(), 100u);

    // The signed bytes begin with the algorithm and carry the bare 1.
    const std::string signed_bytes = _package_to_sign(loaded);
    EXPECT_TRUE(
        signed_bytes.starts_with(R"({"algorithm":"hybrid-x25519-mlkem768","classical_wrapped_key":")"));
    EXPECT_NE(signed_bytes.find(R"(,"format_version":1,)"), std::string::npos);

    // An empty plaintext must still produce an output file, not merely succeed.
    Outcome o = decrypt(path("empty.crelt"), path("empty.out"));
    ASSERT_FALSE(o.kind) << o.message;
    EXPECT_TRUE(fs::exists(path("empty.out")));
    EXPECT_EQ(fs::file_size(path("empty.out")), 0u);
}

// Crelt and decrypted files are ordinary files: 0666 less the umask, even over an owner-only file.
// A new output gets 0666 less the umask; one that replaces a file keeps that file's mode.
TEST_F(HybridTest, NewOutputsFollowTheUmaskReplacedOnesKeepTheirMode) {
    ORRELIN_SKIP_ON_WINDOWS("no umask and no mode bits");
#ifndef _WIN32
    // Set here so that the expected modes do not depend on the caller's umask: 0666 less 022 is
    // 0644. The umask belongs to the process, so it has to be put back.
    const mode_t old = ::umask(022);
    write_file(path("p"), "x");
    write_file(path("p.out"), "old");
    // The file to be replaced is made owner-only, a mode that a new file would not get under this
    // umask; keeping it and making it anew can thus be told apart.
    fs::permissions(path("p.out"), fs::perms::owner_read | fs::perms::owner_write);
    hybrid_encrypt_file(path("p"), path("p.crelt"), recipient_keys(*recipient_), sender_->signing_private_key,
                        sender_->ml_dsa_65_private_key);
    const Outcome o = decrypt(path("p.crelt"), path("p.out"));
    ::umask(old);
    // The umask is restored before this line because a failed ASSERT returns from the test at
    // once.
    ASSERT_FALSE(o.kind) << o.message;
    EXPECT_EQ(
        fs::status(path("p.crelt")).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(fs::status(path("p.out")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(path("p.out")), "x");
#endif
}

// While either operation runs, its temporary file is owner-only, named or not; the outputs get
// their own modes when they take their places.
TEST_F(HybridTest, TemporaryFilesAreOwnerOnlyWhileTheWorkRuns) {
    ORRELIN_SKIP_ON_WINDOWS("no umask and no mode bits");
#ifndef _WIN32
    const mode_t old = ::umask(022);
    // Large enough for progress to be reported while the work is under way; the temporary files
    // can only be looked at from inside those calls.
    write_file(path("in"), pattern(4 << 20));
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporaries" : "unnamed temporaries where the system has them");
        const bool was = io::set_unnamed_temporaries(!named);
        // The outputs of the first round are removed, since a replaced file would keep its mode
        // and the check for 0644 would say nothing about a new one.
        for (const char* out : {"in.crelt", "in.out"}) fs::remove(path(out));
        std::vector<test_support::Temporary> seen;
        auto watching = [&](const char* target) {
            // `target` is captured by value: it is a parameter of `watching`, which has returned
            // by the time the callback runs. The rest is captured by reference and outlives both
            // operations.
            return Progress([&, target](std::uint64_t done, std::uint64_t total) {
                if (done == total) return true;  // the end: the output is in place
                for (const test_support::Temporary& t : test_support::temporaries_of(path(target)))
                    seen.push_back(t);
                return true;
            });
        };
        hybrid_encrypt_file(path("in"), path("in.crelt"), recipient_keys(*recipient_),
                            sender_->signing_private_key, sender_->ml_dsa_65_private_key,
                            watching("in.crelt"));
        ::testing::internal::CaptureStdout();
        hybrid_decrypt_file(path("in.crelt"), path("in.out"), *recipient_, sender_->signing_public_key,
                            sender_->ml_dsa_65_public_key, watching("in.out"));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), kVerified);
        io::set_unnamed_temporaries(was);
        // Without this, the loop below would pass over an empty list if no temporary had ever been
        // seen.
        ASSERT_GE(seen.size(), 2u) << "each operation's temporary seen at least once";
        for (const test_support::Temporary& t : seen) {
            EXPECT_EQ(t.mode, 0600u);
            // Checked in one direction only: a system without unnamed temporaries uses named ones
            // even when unnamed ones were asked for.
            if (named) {
                EXPECT_TRUE(t.named);
            }
        }
        const auto mode = [&](const char* name) {
            return fs::status(path(name)).permissions() & fs::perms::all;
        };
        EXPECT_EQ(mode("in.crelt"), fs::perms(0644));
        EXPECT_EQ(mode("in.out"), fs::perms(0644));
        EXPECT_TRUE(read_file(path("in.out")) == read_file(path("in")));
    }
    ::umask(old);
#endif
}

// Where the temporary file has a name, a kill would leave it behind: no plaintext goes into it
// before the signatures and the token hold. A decryption whose signatures fail leaves it empty
// throughout, and nothing behind; one that succeeds writes only in its second half.
TEST_F(HybridTest, NamedTemporaryHoldsNoPlaintextBeforeTheChecks) {
    const std::string plain = pattern(4 << 20);
    const fs::path crelt = encrypt(plain, "in");
    const bool was = io::set_unnamed_temporaries(false);
    // What one progress call found on disk. The sizes are recorded during the call, since the
    // temporary is gone or renamed once the operation ends; the checks come afterwards.
    struct Seen {
        std::uint64_t done, total;
        std::vector<test_support::Temporary> temporaries;
    };
    struct Row {
        const char* name;
        const HybridKeypair* signer;  // whose public keys the signatures are checked with
        const HybridKeypair* keys;    // the private keys it is decrypted with
        std::optional<ErrorKind> kind;
        std::string message, printed;
    };
    // The file is the same in each row, signed by the sender for the recipient; only the keys
    // given to the decryption change.
    const Row rows[] = {
        {"signatures that fail", stranger_, recipient_, ErrorKind::InvalidValue,
         "Signature verification failed!", ""},
        // Signed, but the file key is not the caller's: the wraps fail after the verification line.
        {"a file for someone else", sender_, stranger_, ErrorKind::AuthenticationFailed,
         "the classical wrap of the file key does not open: this file was not encrypted for this private "
         "key, or it "
         "was damaged",
         kVerified},
        {"signatures that hold", sender_, recipient_, std::nullopt, "", kVerified},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(path("in.out"));
        std::vector<Seen> seen;
        // Only records and lets the work go on, so the outcome is that of an undisturbed
        // decryption.
        const Progress look = [&](std::uint64_t done, std::uint64_t total) {
            seen.push_back({done, total, test_support::temporaries_of(path("in.out"))});
            return true;
        };
        Outcome o;
        ::testing::internal::CaptureStdout();
        try {
            hybrid_decrypt_file(crelt, path("in.out"), *row.keys, row.signer->signing_public_key,
                                row.signer->ml_dsa_65_public_key, look);
        } catch (const Error& e) {
            o.kind = e.kind();
            o.message = e.message();
        }
        o.out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(o.kind, row.kind);
        EXPECT_EQ(o.message, row.message);
        EXPECT_EQ(o.out, row.printed);
        std::size_t checking = 0;
        for (const Seen& s : seen) {
            // At the final call the output has taken its place and there is no temporary left to
            // check.
            if (s.done == s.total) continue;
            ASSERT_EQ(s.temporaries.size(), 1u);
            EXPECT_TRUE(s.temporaries[0].named);
#ifndef _WIN32
            EXPECT_EQ(s.temporaries[0].mode, 0600u);  // Windows has no mode bits
#endif
            // A decryption that fails must keep the temporary empty at each step seen. One that
            // succeeds must keep it empty during the checking pass, which is the first half of the
            // progress: of a total of 1000, a call at 499 is checked and a call at 500 is not.
            if (row.kind || 2 * s.done < s.total) {
                ++checking;
                EXPECT_EQ(s.temporaries[0].size, 0u) << "plaintext at " << s.done << " of " << s.total;
            }
        }
        // Guards against a run that reported nothing during the checks and so proved nothing.
        EXPECT_GE(checking, 1u) << "the checking pass seen at least once";
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir_))
            left.push_back(entry.path().filename().string());
        // A folder is listed in no fixed order, so the names are sorted before they are compared.
        std::sort(left.begin(), left.end());
        const std::vector<std::string> expected_left =
            row.kind ? std::vector<std::string>{"in", "in.crelt"}
                     : std::vector<std::string>{"in", "in.crelt", "in.out"};
        EXPECT_EQ(left, expected_left);
        if (!row.kind) {
            EXPECT_TRUE(read_file(path("in.out")) == plain);
        }
    }
    io::set_unnamed_temporaries(was);
}

// With a named temporary file, the second pass must decrypt the text the first one checked: a
// change between the two that keeps the CRC-32C is the input's change, reported before the
// verification line, and leaves nothing.
TEST_F(HybridTest, NamedTemporaryDataChangedAfterTheChecksLeavesNothing) {
    // The text has to be far longer than the pieces read at a time, so that its end is still
    // unread when the second pass begins to report.
    const fs::path crelt = encrypt(pattern(24 << 20), "in");
    const std::string text = read_file(crelt);
    const std::string opening = "\"encrypted_data\": \"";
    // The closing quote of the data. Base64 text holds no quote, so the first one after the
    // opening is the end.
    const std::size_t data_end = text.find('"', text.find(opening) + opening.size());
    ASSERT_NE(data_end, std::string::npos);
    const bool was = io::set_unnamed_temporaries(false);
    // Serves also as the mark that the change has been made: once it is set, the callback leaves
    // the file alone.
    std::optional<std::uint64_t> edited_at;  // the progress when the file was changed
    const Progress change_in_second_pass = [&](std::uint64_t done, std::uint64_t total) {
        // Waits for the second half of the progress, that is, until the checks have passed and the
        // second pass is under way. A change made sooner would test the first pass instead.
        if (edited_at || 2 * done <= total || done == total) return true;
        std::string changed = text;
        // The edited bytes lie just before the end of the data, as far ahead of the reader as the
        // data allows.
        test_support::edit_keeping_crc32c(
            std::span(reinterpret_cast<std::uint8_t*>(changed.data()), changed.size()), data_end - 40,
            data_end - 32);
        // Opened for reading and writing, without truncation, so the same file is changed in
        // place. A file put there by renaming would leave the open reader with the old contents.
        std::fstream f(crelt, std::ios::in | std::ios::out | std::ios::binary);
        f.write(changed.data(), static_cast<std::streamsize>(changed.size()));
        edited_at = done;
        return true;
    };
    Outcome o;
    ::testing::internal::CaptureStdout();
    try {
        hybrid_decrypt_file(crelt, path("in.out"), *recipient_, sender_->signing_public_key,
                            sender_->ml_dsa_65_public_key, change_in_second_pass);
    } catch (const Error& e) {
        o.kind = e.kind();
        o.message = e.message();
    }
    o.out = ::testing::internal::GetCapturedStdout();
    io::set_unnamed_temporaries(was);
    ASSERT_TRUE(edited_at) << "no progress reported in the second pass";
    // The second pass reads the data in pieces of 1 MiB; the change must lie ahead of it.
    const std::uint64_t total = fs::file_size(crelt);
    // Each half of the progress goes once through the file, so progress past the middle counts
    // double as a position. With a total of 40 MiB and a change at 21 MiB, the reader is at 2 MiB;
    // 2 MiB more are allowed for pieces already taken in. If that reaches the edited bytes, the
    // run proves nothing and is skipped, not failed.
    if (2 * (*edited_at - total / 2) + (2u << 20) >= data_end)
        GTEST_SKIP() << "the second pass reported progress only near its end";
    EXPECT_EQ(o.kind, ErrorKind::OSError);
    EXPECT_EQ(o.message, text::python_repr(crelt.string()) + " changed while it was being read");
    // Empty, although the signatures held in the first pass: the line has to wait until the second
    // pass has seen the same text.
    EXPECT_EQ(o.out, "");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"in", "in.crelt"}));
}

// The input given as the output (by its own name or through a link) would be lost: refused
// before anything is read or written, for both directions.
TEST_F(HybridTest, InputAsOutputIsRefused) {
    write_file(path("notes.txt"), "only copy");
#ifdef _WIN32
    // Symbolic links need a privilege on Windows: the file by its own name only.
    const std::vector<fs::path> outputs{path("notes.txt")};
#else
    // The target of the link is relative, so it is looked up in the folder that holds the link.
    fs::create_symlink("notes.txt", path("alias"));
    const std::vector<fs::path> outputs{path("notes.txt"), path("alias")};
#endif
    const fs::path crelt = encrypt("crelt source", "c");
    const std::string crelt_text = read_file(crelt);
    for (const fs::path& out : outputs) {
        const Error e = test_support::error_of([&] {
            hybrid_encrypt_file(path("notes.txt"), out, recipient_keys(*recipient_),
                                sender_->signing_private_key, sender_->ml_dsa_65_private_key);
        });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
        // Both names appear as the caller gave them: through the link, the message names the link
        // and not the file it leads to.
        EXPECT_EQ(e.message(), "The output file '" + out.string() + "' is the input file '" +
                                   path("notes.txt").string() + "'; choose another output file.");
        EXPECT_EQ(e.reason(), Reason::OutputIsInput);
        EXPECT_EQ(read_file(path("notes.txt")), "only copy");
    }
    const Outcome o = decrypt(crelt, crelt);
    EXPECT_EQ(o.kind, ErrorKind::InvalidValue);
    EXPECT_EQ(o.reason, Reason::OutputIsInput);
    EXPECT_EQ(o.out, "");  // refused before the signatures are even read
    // Compared without EXPECT_EQ, which would print both texts in full on a mismatch.
    EXPECT_TRUE(read_file(crelt) == crelt_text);

#ifndef _WIN32
    // One device named twice is not one file: a pipe read and another written are both fine.
    EXPECT_FALSE(io::same_file("/dev/null", "/dev/null"));
    EXPECT_TRUE(io::same_file(path("notes.txt"), path("alias")));
#endif
}

// Progress reaches the caller in order, ends at the total, and only after the file is written.
TEST_P(HybridSizeTest, ProgressRisesToTheTotal) {
    const std::string plain = pattern(GetParam());
    write_file(path("in"), plain);
    // Encryption goes first because the decryption reads the file it leaves.
    for (const bool encrypting : {true, false}) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
        bool output_there_at_end = false;
        const fs::path out = encrypting ? path("in.crelt") : path("in.out");
        const Progress note = [&](std::uint64_t done, std::uint64_t total) {
            seen.emplace_back(done, total);
            // Looked up within the last call itself, which shows that the output is already in
            // place when the caller is told of the end.
            if (done == total) output_there_at_end = fs::exists(out);
            return true;
        };
        if (encrypting) {
            hybrid_encrypt_file(path("in"), out, recipient_keys(*recipient_), sender_->signing_private_key,
                                sender_->ml_dsa_65_private_key, note);
        } else {
            ::testing::internal::CaptureStdout();
            hybrid_decrypt_file(path("in.crelt"), out, *recipient_, sender_->signing_public_key,
                                sender_->ml_dsa_65_public_key, note);
            ::testing::internal::GetCapturedStdout();
        }
        ASSERT_FALSE(seen.empty());
        // The total is the size of the input in either direction: the plaintext for encryption,
        // the whole crelt file and not just its data for decryption.
        const std::uint64_t total = encrypting ? plain.size() : fs::file_size(path("in.crelt"));
        EXPECT_EQ(seen.back(), std::make_pair(total, total)) << encrypting;
        EXPECT_TRUE(output_there_at_end);
        for (std::size_t i = 1; i < seen.size(); ++i) {
            // Strictly rising: no position is reported twice, so the final call comes once.
            EXPECT_LT(seen[i - 1].first, seen[i].first);
            EXPECT_EQ(seen[i].second, total);
        }
        // A large input reports steps on the way, not only the end (a read is 1 MiB).
        if (encrypting && GetParam() > (1u << 20)) {
            EXPECT_GT(seen.size(), 1u);
        }
    }
}

TEST_F(HybridTest, SameInputTwiceGivesDifferentFilesThatBothDecrypt) {
    const fs::path a = encrypt("same bytes", "a");
    const fs::path b = encrypt("same bytes", "b");
    EXPECT_NE(read_file(a), read_file(b));
    // Both decryptions write to the same path, so the second also replaces the output of the
    // first.
    for (const fs::path& p : {a, b}) {
        ASSERT_FALSE(decrypt(p, path("o")).kind);
        EXPECT_EQ(read_file(path("o")), "same bytes");
    }
}

// Rewritings of one crelt file and whether both signatures still hold.
TEST_P(HybridSizeTest, LayoutChangesKeepSignaturesAndValueChangesBreakThem) {
    const std::size_t size = GetParam();
    const fs::path crelt = encrypt(pattern(size));
    const std::string text = read_file(crelt);
    json::Object obj = json::parse(text).as_object();
    const std::string data = obj[2].value.as_string();
    // The first character of encrypted_data written as a \u escape.
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(data[0]));
    const std::string data_head = std::string(1, '"').append(data, 0, 4);
    std::string escaped_data(1, '"');
    escaped_data.append(escape).append(data, 1, 3);

    json::Object reversed = obj;
    std::reverse(reversed.begin(), reversed.end());
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    json::Object added = obj;
    // Put among the known members, not at the end. A member that the program does not know must
    // still count for the signatures.
    added.insert(added.begin() + 4, {"comment", "hi"});
    json::Object removed = obj;
    drop(removed, "nonce_pqc");
    json::Object relabelled = obj;
    set(relabelled, "algorithm", "hybrid-x25519-mlkem1024");
    // The made-up signatures, here and below, have the right length and are valid Base64, so they
    // reach the verification and fail there. One of the pair is left good each time, which shows
    // that both are needed.
    json::Object resigned_sigs = obj;
    set(resigned_sigs, "ed25519_signature", base64::encode(Bytes(64, 1)));
    json::Object swapped_sigs = obj;
    set(swapped_sigs, "ml_dsa_65_signature", base64::encode(Bytes(3309, 2)));
    json::Object nested = obj;
    set(nested, "extra", json::Object{{"k", json::Array{1, "two"}}});

    struct Case {
        const char* name;
        std::string text;
        bool holds;
    };
    // What counts is the parsed value, not its spelling: an escape for a character that was there
    // changes nothing. The escaped slash fails because it adds a character to the nonce, and 1.0
    // and 1e0 fail because they are not the integer 1 that was signed, though equal to it as
    // numbers.
    const Case cases[] = {
        {"members reversed", json::write_indented(reversed, "\n"), true},
        {"one line", json::write_inline(obj), true},
        {"CRLF line ends", crlf, true},
        {"deeper indentation", replace_once(text, "\n  \"tool_version\"", "\n\t\t  \"tool_version\""), true},
        {"escaped character in tool_version", replace_once(text, "\"0.3.0\"", "\"\\u0030.3.0\""), true},
        {"escaped character in encrypted_data", replace_once(text, data_head, escaped_data), true},
        {"escaped slash in a value", replace_once(text, "\"nonce_pqc\": \"", "\"nonce_pqc\": \"\\/"), false},
        {"format_version 1.0", replace_once(text, "\"format_version\": 1,", "\"format_version\": 1.0,"),
         false},
        {"format_version 1e0", replace_once(text, "\"format_version\": 1,", "\"format_version\": 1e0,"),
         false},
        {"member added", json::write_indented(added, "\n"), false},
        {"nested member added", json::write_indented(nested, "\n"), false},
        {"member removed", json::write_indented(removed, "\n"), false},
        {"label changed", json::write_indented(relabelled, "\n"), false},
        {"other Ed25519 signature", json::write_indented(resigned_sigs, "\n"), false},
        {"other ML-DSA signature", json::write_indented(swapped_sigs, "\n"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("case.crelt"), c.text);
        // Removes the output of the case before, which could otherwise pass for this one's.
        fs::remove(path("case.out"));
        Outcome o = decrypt(path("case.crelt"), path("case.out"));
        if (c.holds) {
            EXPECT_FALSE(o.kind) << o.message;
            EXPECT_EQ(o.out, kVerified);
            EXPECT_TRUE(read_file(path("case.out")) == pattern(size));
        } else {
            // All the broken cases must give the same error, so it does not tell which part was
            // changed.
            EXPECT_EQ(o.kind, ErrorKind::InvalidValue);
            EXPECT_EQ(o.message, "Signature verification failed!");
            EXPECT_EQ(o.out, "");
            EXPECT_FALSE(fs::exists(path("case.out")));
        }
    }
}

// A device as the output is written into: encrypting or decrypting to /dev/null succeeds.
TEST_P(HybridSizeTest, DeviceAsOutput) {
    ORRELIN_SKIP_ON_WINDOWS("/dev/null is a Linux device");
#ifndef _WIN32
    const fs::path crelt = encrypt(pattern(GetParam()));
    EXPECT_NO_THROW(hybrid_encrypt_file(path("plain.txt"), "/dev/null", recipient_keys(*recipient_),
                                        sender_->signing_private_key, sender_->ml_dsa_65_private_key));
    const Outcome o = decrypt(crelt, "/dev/null");
    EXPECT_FALSE(o.kind) << o.message;
    EXPECT_EQ(o.out, kVerified);
    // The device must still be a device: putting a finished temporary in its place would have left
    // a regular file there.
    EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
#endif
}

TEST_P(HybridSizeTest, UnsupportedFormatVersionIsReportedBeforeAnySignatureCheck) {
    const std::string text = read_file(encrypt(pattern(GetParam())));
    // Edited without signing again, so the signatures are wrong as well. That the version is what
    // gets reported shows that it is looked at first.
    const std::string v2 = replace_once(text, "\"format_version\": 1,", "\"format_version\": 2,");
    json::Object no_tool = json::parse(v2).as_object();
    drop(no_tool, "tool_version");
    json::Object only_tool{{"tool_version", "9.9"}};
    // The string "1" is shown just like the number but is not the supported version.
    json::Object text_version{{"format_version", "1"}, {"tool_version", "0.3.0"}};

    const std::pair<std::string, std::string> cases[] = {
        {v2, "Unsupported crelt format_version: 2 (created by tool_version: 0.3.0). Please upgrade Orrelin."},
        {json::write_indented(no_tool, "\n"),
         "Unsupported crelt format_version: 2 (created by tool_version: unknown). Please upgrade Orrelin."},
        {json::write_inline(only_tool),
         "Unsupported crelt format_version: None (created by tool_version: 9.9). Please upgrade Orrelin."},
        {json::write_inline(text_version),
         "Unsupported crelt format_version: 1 (created by tool_version: 0.3.0). Please upgrade Orrelin."},
        {replace_once(text, "\"format_version\": 1,", "\"format_version\": 1.5,"),
         "Unsupported crelt format_version: 1.5 (created by tool_version: 0.3.0). Please upgrade Orrelin."},
    };
    for (const auto& [crelt, message] : cases) {
        SCOPED_TRACE(message);
        write_file(path("v.crelt"), crelt);
        Outcome o = decrypt(path("v.crelt"), path("v.out"));
        EXPECT_EQ(o.kind, ErrorKind::InvalidValue);
        EXPECT_EQ(o.message, message);
        EXPECT_EQ(o.reason, Reason::UnsupportedFormat);
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(fs::exists(path("v.out")));
    }
}

// Failures up to and including the signature check: nothing on standard output.
TEST_P(HybridSizeTest, FailuresBeforeTheVerificationLine) {
    const std::string text = read_file(encrypt(pattern(GetParam())));
    json::Object obj = json::parse(text).as_object();
    // Both signatures are missing here, and the error must name the Ed25519 one, the first to be
    // looked for.
    json::Object no_ed = obj;
    drop(no_ed, "ed25519_signature");
    drop(no_ed, "ml_dsa_65_signature");
    json::Object no_ml = obj;
    drop(no_ml, "ml_dsa_65_signature");
    json::Object ed_number = obj;
    set(ed_number, "ed25519_signature", json::Value::integer(3));
    json::Object ml_bad = obj;
    set(ml_bad, "ml_dsa_65_signature", "abcde");
    // Each signature is wrong in its own way. Looking at the ML-DSA member first would give
    // WrongType for its null; Base64Error shows that the Ed25519 member was decoded before it.
    json::Object both_bad = obj;
    set(both_bad, "ed25519_signature", "x");
    set(both_bad, "ml_dsa_65_signature", json::Value(nullptr));

    struct Case {
        const char* name;
        std::string text;
        ErrorKind kind;
        std::string message;  // empty: not checked
    };
    const Case cases[] = {
        {"invalid UTF-8", replace_once(text, "0.3.0", "0.3.\xff"), ErrorKind::TextDecodeError, ""},
        {"not JSON", text.substr(0, text.size() - 1), ErrorKind::MalformedJson, ""},
        {"array", "[1]", ErrorKind::WrongType, ""},
        {"no signatures", json::write_indented(no_ed, "\n"), ErrorKind::MissingField, "ed25519_signature"},
        {"no ML-DSA signature", json::write_indented(no_ml, "\n"), ErrorKind::MissingField,
         "ml_dsa_65_signature"},
        {"Ed25519 signature a number", json::write_indented(ed_number, "\n"), ErrorKind::WrongType, ""},
        {"ML-DSA signature not Base64", json::write_indented(ml_bad, "\n"), ErrorKind::Base64Error, ""},
        {"Ed25519 member decides first", json::write_indented(both_bad, "\n"), ErrorKind::Base64Error, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("f.crelt"), c.text);
        Outcome o = decrypt(path("f.crelt"), path("f.out"));
        // An ASSERT, because the next line reads the value of `kind`.
        ASSERT_TRUE(o.kind);
        EXPECT_EQ(kind_name(*o.kind), kind_name(c.kind)) << o.message;
        if (!c.message.empty()) {
            EXPECT_EQ(o.message, c.message);
        }
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(fs::exists(path("f.out")));
    }

    Outcome missing = decrypt(path("nothing.crelt"), path("f.out"));
    EXPECT_EQ(missing.kind, ErrorKind::FileNotFound);

    // Someone else's public key file as the sender's.
    write_file(path("f.crelt"), text);
    // The file is intact and the recipient's keys are right; only the public keys that the
    // signatures are checked with belong to someone else.
    Outcome wrong_sender = decrypt(path("f.crelt"), path("f.out"), *recipient_, *stranger_);
    EXPECT_EQ(wrong_sender.kind, ErrorKind::InvalidValue);
    EXPECT_EQ(wrong_sender.message, "Signature verification failed!");
    EXPECT_EQ(wrong_sender.reason, Reason::SignaturesDoNotHold);
    EXPECT_EQ(wrong_sender.out, "");

    // An Ed25519 public key of the wrong size is an error of its own, not a failed check.
    ::testing::internal::CaptureStdout();
    try {
        hybrid_decrypt_file(path("f.crelt"), path("f.out"), *recipient_, Bytes(31, 0),
                            sender_->ml_dsa_65_public_key);
        ADD_FAILURE() << "decrypted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
        EXPECT_NE(e.message(), "Signature verification failed!");
        // The reason, not just the message, keeps a bad argument apart from a file whose
        // signatures do not hold.
        EXPECT_EQ(e.reason(), Reason::None);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(path("f.out")));
}

// Signed envelopes that are wrong inside: each failure comes after the verification line.
TEST_P(HybridSizeTest, FailuresAfterTheVerificationLine) {
    const std::string text = read_file(encrypt(pattern(GetParam())));
    const json::Object obj = json::parse(text).as_object();
    // A file key of the test's choosing. The true one is never seen here, so a token that is to
    // open has to be made anew under a known key.
    const Bytes raw_key = ossl::random_bytes(32);

    // A fresh classical wrap of `key` for the recipient, replacing the three members it uses.
    auto rewrap_classical = [&](json::Object o, ByteView key) {
        // The shared secret of a fresh key and the recipient's public key serves directly as the
        // AES-256-GCM key. The new ephemeral public key and nonce must go in with the wrap, or the
        // recipient would derive other values and the wrap would not open.
        ossl::X25519Keypair eph = ossl::x25519_generate();
        SecretBytes secret = ossl::x25519_shared_secret(eph.private_key, recipient_->public_key);
        Bytes nonce = ossl::random_bytes(12);
        set(o, "classical_wrapped_key", base64::encode(ossl::aes256gcm_seal(secret, nonce, key)));
        set(o, "ephemeral_public_key", base64::encode(eph.public_key));
        set(o, "nonce_classical", base64::encode(nonce));
        return o;
    };
    auto rewrap_pqc = [&](json::Object o, ByteView key) {
        // The same for the other wrap: the secret that the encapsulation yields seals the key, and
        // its ciphertext lets the recipient get that secret back.
        pqc::KeyEncapsulation kem("ML-KEM-768");
        auto enc = kem.encap_secret(recipient_->pqc_public_key);
        Bytes nonce = ossl::random_bytes(12);
        set(o, "pqc_wrapped_key", base64::encode(ossl::aes256gcm_seal(enc.shared_secret, nonce, key)));
        set(o, "pqc_ciphertext", base64::encode(enc.ciphertext));
        set(o, "nonce_pqc", base64::encode(nonce));
        return o;
    };
    // Put into both wraps, so they open and agree; what is left to be refused is the length of the
    // key.
    const Bytes short_key(16, 7);

    // Cases o1 to o3 fix the order in which the wrap members are read. In o2 the missing ephemeral
    // key wins over a bad classical nonce, and in o3 that bad nonce wins over the missing
    // post-quantum one. A change of the reading order changes which error is reported.
    json::Object o1 = obj, o2 = obj, o3 = obj, o4 = obj, o5 = obj, o6 = obj, o7 = obj, o8 = obj;
    drop(drop(o1, "pqc_wrapped_key"), "nonce_pqc");
    set(drop(o2, "ephemeral_public_key"), "nonce_classical", "a");
    set(drop(o3, "nonce_pqc"), "nonce_classical", "a");
    set(o4, "classical_wrapped_key", json::Value(json::Array{}));
    drop(o5, "encrypted_data");
    set(o6, "ephemeral_public_key", base64::encode(Bytes(31, 9)));
    set(o7, "pqc_ciphertext", base64::encode(Bytes(100, 9)));
    set(o8, "encrypted_data", base64::encode(as_bytes("not a token")));

    struct Case {
        const char* name;
        json::Object envelope;
        ErrorKind kind;
        std::string message;  // empty: not checked
        Reason reason = Reason::None;
    };
    // encrypted_data with one data character too many; its error text is base64::decode's.
    const std::string data = obj[2].value.as_string();
    json::Object o9 = obj, o10 = obj;
    set(o9, "encrypted_data", data + "A");
    std::string one_extra_message;
    try {
        // Run only for its error: the streaming decoder must report the same text as the plain
        // one.
        base64::decode(data + "A");
    } catch (const Error& e) {
        one_extra_message = e.message();
    }
    // "==" after two data characters ends the decoding early: the token is cut short.
    std::string cut = data;
    // Dividing and multiplying by 4 finds the start of a group of four characters, and 2 more
    // leads to its middle, where padding may validly stand. For a text of 136 characters that is
    // 68 + 2 = 70.
    cut.insert(cut.size() / 2 / 4 * 4 + 2, "==");
    set(o10, "encrypted_data", cut);

    // A token whose HMAC no longer holds: one ciphertext byte changed, both Base64 layers redone.
    json::Object o11 = obj;
    {
        Bytes raw;
        const Bytes text = base64::decode(data);
        ASSERT_TRUE(base64::decode_urlsafe(std::string(text.begin(), text.end()), raw));
        // Byte 2532 of 5065 for the smaller size: past the 25 bytes of header and well before the
        // tag, so it is ciphertext that changes while both Base64 layers stay valid.
        raw[raw.size() / 2] ^= 1;
        set(o11, "encrypted_data", base64::encode(as_bytes(base64::encode_urlsafe(raw))));
    }
    // A token whose HMAC holds under a chosen file key but whose last block is not PKCS7 padding:
    // the padding block is left out and the plaintext ends in a 0 byte.
    json::Object o12 = rewrap_pqc(rewrap_classical(obj, raw_key), raw_key);
    {
        // Whole blocks, so the cipher takes them without padding: for 5000 bytes, 313 * 16 = 5008.
        // PKCS7 padding ends in a byte from 1 to 16, so the 0 put last can never be taken for it.
        Bytes plain = ossl::random_bytes((GetParam() / 16 + 1) * 16);
        plain.back() = 0;
        // The header: the first byte, eight bytes left at zero, and the 16-byte initialisation
        // vector from offset 9.
        Bytes raw(25);
        raw[0] = 0x80;
        ossl::random_bytes(raw.data() + 9, 16);
        // The second half of the file key encrypts and the first half, below, authenticates.
        // Swapping them would break the HMAC, and the case would no longer get as far as the
        // padding.
        ossl::Aes128CbcEncryptor enc(ByteView(raw_key).subspan(16), ByteView(raw.data() + 9, 16));
        Bytes blocks(plain.size() + 16);
        // Must give out all of the plaintext's blocks now. The encryptor is not asked to finish,
        // since that would add the valid padding this case has to lack.
        ASSERT_EQ(enc.update(plain, blocks.data()), plain.size());
        raw.insert(raw.end(), blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(plain.size()));
        ossl::HmacSha256 mac(ByteView(raw_key).first(16));
        // Covers the header as well as the ciphertext, and has to be computed after both are in
        // `raw`.
        mac.update(raw);
        const auto tag = mac.finish();
        raw.insert(raw.end(), tag.begin(), tag.end());
        set(o12, "encrypted_data", base64::encode(as_bytes(base64::encode_urlsafe(raw))));
    }

    // In the key mismatch case only the classical wrap is replaced: it opens, but onto raw_key,
    // while the other still holds the true file key. Replacing both with the same key would make
    // them agree again.
    const Case cases[] = {
        {"pqc_wrapped_key and nonce_pqc missing", o1, ErrorKind::MissingField, "pqc_wrapped_key"},
        {"token HMAC broken", o11, ErrorKind::InvalidToken, ""},
        {"token padding broken", o12, ErrorKind::InvalidToken, ""},
        {"encrypted_data not Base64", o9, ErrorKind::Base64Error, one_extra_message},
        {"encrypted_data ended early", o10, ErrorKind::InvalidToken, ""},
        {"missing member before bad Base64", o2, ErrorKind::MissingField, "ephemeral_public_key"},
        {"bad Base64 before missing member", o3, ErrorKind::Base64Error, ""},
        {"wrap not a string", o4, ErrorKind::WrongType, ""},
        {"no encrypted_data", o5, ErrorKind::MissingField, "encrypted_data"},
        {"ephemeral key of 31 bytes", o6, ErrorKind::InvalidValue, ""},
        {"ML-KEM ciphertext too short", o7, ErrorKind::PqcFailure, ""},
        {"token damaged", o8, ErrorKind::InvalidToken, ""},
        {"classical wrap of another key", rewrap_classical(obj, raw_key), ErrorKind::InvalidValue,
         "Security Error: Key mismatch between classical and PQC!", Reason::KeyMismatch},
        {"keys of 16 bytes", rewrap_pqc(rewrap_classical(obj, short_key), short_key), ErrorKind::InvalidValue,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_signed(c.envelope, path("s.crelt"));
        Outcome o = decrypt(path("s.crelt"), path("s.out"));
        ASSERT_TRUE(o.kind);
        EXPECT_EQ(kind_name(*o.kind), kind_name(c.kind)) << o.message;
        if (!c.message.empty()) {
            EXPECT_EQ(o.message, c.message);
        }
        EXPECT_EQ(o.reason, c.reason);
        // Each envelope was signed after its edit, so the line has to appear ahead of the error.
        EXPECT_EQ(o.out, kVerified);
        EXPECT_FALSE(fs::exists(path("s.out")));
    }
}

// Characters outside the alphabet in encrypted_data are skipped, in both Base64 layers, and the
// token's text may use the standard alphabet's "+" and "/": wherever they stand (early, or only
// after a part that decodes plainly, which large files decode ahead and then must put back).
TEST_P(HybridSizeTest, LenientBase64InEncryptedData) {
    const std::string plain = pattern(GetParam());
    json::Object obj = json::parse(read_file(encrypt(plain))).as_object();
    const std::string data = obj[2].value.as_string();
    const Bytes token_bytes = base64::decode(data);
    const std::string token(token_bytes.begin(), token_bytes.end());

    std::string spread = data;
    const std::size_t step = data.size() / 7;
    // Inserts from the back to the front, so the places still to come are not shifted by what has
    // gone in. Adding k % 3 varies where in a group of four characters the insertion falls. For
    // 9008 characters the step is 1286 and the places run from 7716 down to 1287.
    for (std::size_t k = 6; k >= 1; --k) spread.insert(k * step + k % 3, " !.");
    std::string middle = data;
    // One past the middle: for 9008 characters that is 4505, inside a group of four, so the group
    // has to be put together across the break.
    middle.insert(middle.size() / 2 + 1, "\n");
    std::string standard_alphabet = token;
    // Only the second half is changed, so the decoding has already gone some way with the URL-safe
    // characters when the others turn up.
    for (std::size_t i = standard_alphabet.size() / 2; i < standard_alphabet.size(); ++i) {
        if (standard_alphabet[i] == '-') standard_alphabet[i] = '+';
        if (standard_alphabet[i] == '_') standard_alphabet[i] = '/';
    }
    const std::pair<const char*, std::string> cases[] = {
        {"skipped characters spread out", spread},
        {"a line break in the middle", middle},
        {"standard alphabet in the second half", base64::encode(as_bytes(standard_alphabet))},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        set(obj, "encrypted_data", text);
        write_signed(obj, path("l.crelt"));
        Outcome o = decrypt(path("l.crelt"), path("l.out"));
        ASSERT_FALSE(o.kind) << o.message;
        EXPECT_TRUE(read_file(path("l.out")) == plain);
    }
}

TEST_F(HybridTest, WrongRecipientKeys) {
    const fs::path crelt = encrypt("for the recipient only");
    HybridKeypair mixed = *recipient_;  // the right X25519 key, another ML-KEM key
    // Now the classical wrap opens and the post-quantum one does not, which shows that holding one
    // of the two private keys is not enough.
    mixed.pqc_private_key = stranger_->pqc_private_key;

    struct Case {
        const char* name;
        HybridKeypair keys;
        ErrorKind kind;
        const char* message_start;  // the wraps say which one did not open, and what that means
    };
    const Case cases[] = {
        {"another recipient", *stranger_, ErrorKind::AuthenticationFailed,
         "the classical wrap of the file key does not open: this file was not encrypted for this private "
         "key"},
        {"public-only keypair", public_only(*recipient_), ErrorKind::InvalidValue, ""},
        {"another ML-KEM secret key", mixed, ErrorKind::AuthenticationFailed,
         "the post-quantum wrap of the file key does not open: this file was not encrypted for this private "
         "key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs twice: over an existing file, which has to survive as it was, and then
        // with no file there, where none may appear.
        write_file(path("out"), "old");
        Outcome o = decrypt(crelt, path("out"), c.keys, *sender_);
        ASSERT_TRUE(o.kind);
        EXPECT_EQ(kind_name(*o.kind), kind_name(c.kind)) << o.message;
        EXPECT_TRUE(o.message.starts_with(c.message_start)) << o.message;
        EXPECT_EQ(o.out, kVerified);
        EXPECT_EQ(read_file(path("out")), "old");
        fs::remove(path("out"));
        o = decrypt(crelt, path("out"), c.keys, *sender_);
        EXPECT_FALSE(fs::exists(path("out")));
    }
}

TEST_F(HybridTest, EncryptionFailures) {
    write_file(path("in"), "data");
    // Stands at the output path of most cases and must outlast all of them.
    write_file(path("in.crelt"), "old");
    Bytes bad_pqc = recipient_->pqc_public_key;
    bad_pqc.pop_back();
    const RecipientPublicKeys good = recipient_keys(*recipient_);
    const Bytes low_order(32, 0);  // the all-zero point: the agreement gives zero and is refused

    struct Case {
        const char* name;
        fs::path input;
        fs::path output;
        RecipientPublicKeys keys;
        Bytes ed_key;
        Bytes ml_key;
        ErrorKind kind;
    };
    // Copied into Bytes so that a row can hold either the true key or a bad one in its place.
    const Bytes ed(sender_->signing_private_key.begin(), sender_->signing_private_key.end());
    const Bytes ml(sender_->ml_dsa_65_private_key.begin(), sender_->ml_dsa_65_private_key.end());
    const Case cases[] = {
        {"input missing", path("nope"), path("in.crelt"), good, ed, ml, ErrorKind::FileNotFound},
        {"input is a folder", dir_, path("in.crelt"), good, ed, ml, ErrorKind::IsADirectory},
        {"X25519 key of 31 bytes",
         path("in"),
         path("in.crelt"),
         {Bytes(31, 1), good.pqc_public_key},
         ed,
         ml,
         ErrorKind::InvalidValue},
        {"X25519 key empty",
         path("in"),
         path("in.crelt"),
         {Bytes{}, good.pqc_public_key},
         ed,
         ml,
         ErrorKind::InvalidValue},
        {"X25519 low-order point",
         path("in"),
         path("in.crelt"),
         {low_order, good.pqc_public_key},
         ed,
         ml,
         ErrorKind::InvalidValue},
        {"ML-KEM key malformed",
         path("in"),
         path("in.crelt"),
         {good.classical_public_key, bad_pqc},
         ed,
         ml,
         ErrorKind::PqcFailure},
        {"empty Ed25519 key", path("in"), path("in.crelt"), good, Bytes{}, ml, ErrorKind::InvalidValue},
        {"malformed ML-DSA key", path("in"), path("in.crelt"), good, ed, Bytes(4032, 0xff),
         ErrorKind::PqcFailure},
        // A signing failure is reported before the output's folder is looked at.
        {"bad key and no folder", path("in"), path("no/such/out.crelt"), good, Bytes{}, ml,
         ErrorKind::InvalidValue},
        {"output folder missing", path("in"), path("no/such/out.crelt"), good, ed, ml,
         ErrorKind::FileNotFound},
        {"output is a folder", path("in"), dir_, good, ed, ml, ErrorKind::IsADirectory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            hybrid_encrypt_file(c.input, c.output, c.keys, c.ed_key, c.ml_key);
            ADD_FAILURE() << "encrypted";
        } catch (const Error& e) {
            EXPECT_EQ(e.name(), kind_name(c.kind)) << e.message();
        }
        // Checked after each case, including those whose output lies elsewhere.
        EXPECT_EQ(read_file(path("in.crelt")), "old");
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 2u);  // in, in.crelt: no temporary file left behind
}

// Flipping any character of a signed member never yields a plaintext.
TEST_P(HybridSizeTest, TamperedCreltFilesNeverDecrypt) {
    const std::string text = read_file(encrypt(pattern(GetParam())));
    const json::Object obj = json::parse(text).as_object();
    std::size_t tried = 0;
    for (const json::Member& m : obj) {
        // Skips format_version, the one member that is a number.
        if (!m.value.is_string()) continue;
        const std::string& v = m.value.as_string();
        for (std::size_t pos : {std::size_t{0}, v.size() / 2, v.size() - 1}) {
            std::string changed = v;
            // Puts another character of the Base64 alphabet in, so an edited value often still
            // decodes and has to be stopped by more than a decoder.
            changed[pos] = changed[pos] == 'A' ? 'B' : 'A';
            if (changed == v) continue;
            json::Object edited = obj;
            set(edited, m.name, changed);
            write_file(path("t.crelt"), json::write_indented(edited, "\n"));
            Outcome o = decrypt(path("t.crelt"), path("t.out"));
            // Only that it fails is checked, because the error depends on the member: a signature
            // may no longer be Base64, while another value breaks the check of the signatures.
            EXPECT_TRUE(o.kind) << m.name << " at " << pos;
            EXPECT_FALSE(fs::exists(path("t.out"))) << m.name << " at " << pos;
            ++tried;
        }
    }
    // Twelve string members at three places each make 36 tries; the bound catches a loop that
    // skipped most of them.
    EXPECT_GE(tried, 30u);
}

#ifndef _WIN32
// Runs `f` in a child process whose files may not grow beyond `limit` bytes; true when `f` threw.
bool throws_under_file_size_limit(rlim_t limit, const std::function<void()>& f) {
    // The child gets a copy of whatever is still buffered; without this, it would be printed a
    // second time if the child flushed its output.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Writing past the limit raises SIGXFSZ, which by default ends the process. With the
        // signal ignored, the write fails with an error instead, as it does on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        try {
            f();
        } catch (const Error&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that was killed by a signal counts as false, the same as one whose `f` returned.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

TEST_P(HybridSizeTest, FullDiskLeavesOldOutputsAndNoPartialFiles) {
    ORRELIN_SKIP_ON_WINDOWS("no fork with a file-size limit");
#ifndef _WIN32
    const std::string plain = pattern(GetParam());
    const fs::path crelt = encrypt(plain, "big");
    const std::string crelt_text = read_file(crelt);
    write_file(path("big.out"), "old plaintext");
    write_file(path("again.crelt"), "old crelt");

    // 2000 bytes are fewer than either output needs at both sizes, so the writing is bound to fail
    // part of the way. The limit holds in the child alone; the parent goes on without it and looks
    // at what was left behind.
    EXPECT_TRUE(throws_under_file_size_limit(2000, [&] {
        hybrid_decrypt_file(crelt, path("big.out"), *recipient_, sender_->signing_public_key,
                            sender_->ml_dsa_65_public_key);
    }));
    EXPECT_TRUE(throws_under_file_size_limit(2000, [&] {
        hybrid_encrypt_file(path("big"), path("again.crelt"), recipient_keys(*recipient_),
                            sender_->signing_private_key, sender_->ml_dsa_65_private_key);
    }));
    EXPECT_EQ(read_file(path("big.out")), "old plaintext");
    EXPECT_EQ(read_file(path("again.crelt")), "old crelt");
    EXPECT_TRUE(read_file(crelt) == crelt_text);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 4u);  // big, big.crelt, big.out, again.crelt

    // Without the limit both succeed over the old files.
    ASSERT_FALSE(decrypt(crelt, path("big.out")).kind);
    EXPECT_TRUE(read_file(path("big.out")) == plain);
#endif
}

// A crelt file larger than every buffer's slack, through the whole path; CI only.
// A signed envelope whose token is shorter than any real one fails the token's own check
// (InvalidToken), for every short length and wherever the text lies in the file.
TEST_F(HybridTest, ShortTokensAreInvalidTokensAtEveryOffset) {
    json::Object obj = json::parse(read_file(encrypt("x"))).as_object();
    // Each is shorter than the 73 bytes of a token for an empty plaintext. 56 is one less than the
    // header and the tag take together, and 25 is a header with nothing after it.
    for (const std::size_t raw_length : {0u, 1u, 9u, 25u, 41u, 56u}) {
        SCOPED_TRACE(raw_length);
        Bytes raw(raw_length, 0);
        // The first byte is made the right one, so that the length is what is wrong with the
        // token.
        if (raw_length > 0) raw[0] = 0x80;
        set(obj, "encrypted_data", base64::encode(as_bytes(base64::encode_urlsafe(raw))));
        write_signed(obj, path("short.crelt"));
        const Outcome o = decrypt(path("short.crelt"), path("short.out"));
        EXPECT_EQ(o.kind, ErrorKind::InvalidToken) << o.message;
        EXPECT_EQ(o.out, kVerified);
        EXPECT_FALSE(fs::exists(path("short.out")));
    }
    const std::string text = read_file(path("short.crelt"));
    // The envelope is the last one of the loop above, with the 56-byte token. Blanks before the
    // JSON leave the signed values alone and move the data by one byte at a time, so its ends fall
    // at each offset within a 4096-byte page.
    for (std::size_t blanks = 0; blanks < 4096; ++blanks) {
        write_file(path("case.crelt"), std::string(blanks, ' ') + text);
        const Outcome o = decrypt(path("case.crelt"), path("case.out"));
        // An ASSERT, so a fault common to all offsets is reported once and not thousands of times.
        ASSERT_EQ(o.kind, ErrorKind::InvalidToken) << blanks << " blanks: " << o.message;
        ASSERT_FALSE(fs::exists(path("case.out")));
    }
}

// Any layout of a signed envelope decrypts alike, through buffers of any size: members of this
// system's and others (nested, signed with the rest), a name given twice, escapes all through the
// long data, CRLF.
TEST_F(HybridTest, EveryLayoutOfASignedEnvelopeDecryptsAlike) {
    const std::string plain = pattern(150 * 1024);
    json::Object obj = json::parse(read_file(encrypt(plain))).as_object();
    set(obj, "extra",
        json::Object{{"b", json::Array{1, json::Object{{"z", "\u00e9/\""}, {"a", nullptr}}}},
                     {"a", json::Value::integer(-7)}});
    write_signed(obj, path("signed.crelt"));
    const std::string text = read_file(path("signed.crelt"));
    json::Object with_sigs = json::parse(text).as_object();

    const std::string data_text = json::parse(text).find("encrypted_data")->as_string();
    std::string escaped;  // every 97th character of the data as a \u escape, slashes as \/
    for (std::size_t i = 0; i < data_text.size(); ++i) {
        char e[8];
        std::snprintf(e, sizeof e, "\\u%04x", static_cast<unsigned>(data_text[i]));
        // The slash is tested first, so one that stands at a multiple of 97 is written as \/ too.
        // The longer escape takes six characters and the closing zero, which fit in the eight of
        // `e`.
        escaped += data_text[i] == '/' ? std::string("\\/")
                   : i % 97 == 0       ? std::string(e)
                                       : std::string(1, data_text[i]);
    }
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    json::Object reversed = with_sigs;
    std::reverse(reversed.begin(), reversed.end());
    // The false values are put in front and the signed ones follow, so the envelope is good only
    // if the last of two equal names counts. substr(1) drops the opening brace, which has been
    // written already.
    const std::string twice = "{\"encrypted_data\": \"not this\", \"extra\": 5," + text.substr(1);

    const std::pair<const char*, std::string> layouts[] = {
        {"as written", text},
        {"escapes through the data", replace_once(text, data_text, escaped)},
        {"CRLF line ends", crlf},
        {"members reversed, one line", json::write_inline(reversed)},
        {"names given twice, the last value counts", twice},
    };
    // The second ring holds 14 bytes in all, less than some member names, so names, escapes and
    // groups of Base64 are split between buffers. The default ring comes first for comparison.
    for (const stream::Ring ring : {stream::Ring{}, stream::Ring{7, 2}, stream::Ring{4096, 3}}) {
        const stream::Ring was = stream::set_ring(ring);
        for (const auto& [name, layout] : layouts) {
            SCOPED_TRACE(std::string(name) + ", ring of " + std::to_string(ring.count) + " x " +
                         std::to_string(ring.bytes));
            write_file(path("case.crelt"), layout);
            fs::remove(path("case.out"));
            const Outcome o = decrypt(path("case.crelt"), path("case.out"));
            EXPECT_FALSE(o.kind) << (o.kind ? Error(*o.kind, "").name() : "") << ": " << o.message;
            EXPECT_EQ(o.out, kVerified);
            EXPECT_TRUE(read_file(path("case.out")) == plain);
        }
        stream::set_ring(was);
    }
}

// A file changed between the two passes over its data is an error in both operations, and
// leaves nothing: no crelt file and no signature, no decrypted file and no verification line. A
// change that keeps the data's CRC-32C and length is refused alike.
TEST_F(HybridTest, DataChangedBetweenThePassesLeavesNothing) {
    write_file(path("in"), pattern(300 * 1024));
    using Edit = std::function<void(std::string&)>;
    const Edit one_byte = [](std::string& text) { text[20000] = text[20000] == 'A' ? 'B' : 'A'; };
    // Checks its own work: the CRC-32C must be the same and the text must not be, or the second
    // row would test something else than it says.
    const Edit crc_kept = [](std::string& text) {
        const std::uint32_t was = crc32c::extend(0, as_bytes(text));
        const std::string before = text;
        test_support::edit_keeping_crc32c(
            std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), 20000, 20008);
        EXPECT_EQ(crc32c::extend(0, as_bytes(text)), was) << "the edit changed the CRC-32C";
        EXPECT_NE(text, before);
    };
    auto edit_file = [](const fs::path& file, const Edit& edit) {
        std::string text = read_file(file);
        // The edits reach past byte 20000, so a shorter file would be written out of bounds.
        ASSERT_GT(text.size(), 20012u);
        edit(text);
        // Writes over the file in place, so the operation that has it open meets the change when
        // it reads again.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    struct Row {
        const char* name;
        const Edit& edit;
        ErrorKind decrypt_kind;
        bool names_file;  // the decryption's message begins with the crelt file's name in quotes
        std::string decrypt_message;
    };
    const Row rows[] = {
        {"one byte", one_byte, ErrorKind::OSError, true, " changed while it was being read"},
        // The reader's CRC-32C does not see it; the signatures do.
        {"five bytes, the CRC-32C kept", crc_kept, ErrorKind::InvalidValue, false,
         "Signature verification failed!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
#ifndef _WIN32
        // On Windows nothing else can open the temporary while it is written (it is marked for
        // deletion until it is renamed into place): only the decryption's half applies there.
        const bool unnamed = io::set_unnamed_temporaries(false);  // the temporary file gets a name
        // The hook runs after the first pass over the data and before the second. Encryption reads
        // back its own temporary file, so that is what gets edited; it has to have a name to be
        // found here by its prefix.
        set_between_passes_hook([&] {
            for (const auto& entry : fs::directory_iterator(dir_))
                if (entry.path().filename().string().starts_with(".out.crelt."))
                    edit_file(entry.path(), row.edit);
        });
        try {
            hybrid_encrypt_file(path("in"), path("out.crelt"), recipient_keys(*recipient_),
                                sender_->signing_private_key, sender_->ml_dsa_65_private_key);
            ADD_FAILURE() << "encryption went on over changed data";
        } catch (const Error& e) {
            // The same error is expected for both rows: the encryption has to notice even the
            // change that keeps the CRC-32C.
            EXPECT_EQ(e.kind(), ErrorKind::OSError);
            EXPECT_EQ(e.message(),
                      "the data read back for the Ed25519 signature differs from the data signed; nothing "
                      "was signed");
        }
        // Cleared before anything else runs, because the encryption that follows has to give an
        // undamaged file.
        set_between_passes_hook({});
        io::set_unnamed_temporaries(unnamed);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir_))
            left.push_back(entry.path().filename().string());
        // Only the input is left: neither the crelt file nor the temporary that was edited.
        EXPECT_EQ(left, std::vector<std::string>{"in"});
#endif

        const fs::path crelt = encrypt(pattern(300 * 1024), "in");
        set_between_passes_hook([&] { edit_file(crelt, row.edit); });
        const Outcome o = decrypt(crelt, path("in.out"));
        set_between_passes_hook({});
        EXPECT_EQ(o.kind, row.decrypt_kind);
        EXPECT_EQ(o.message, (row.names_file ? text::python_repr(crelt.string()) : "") + row.decrypt_message);
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(fs::exists(path("in.out")));
        // Removed so that the next row's listing after its encryption can again expect the input
        // alone.
        fs::remove(crelt);
    }
}

TEST_F(HybridTest, LargeFileRoundTrip) {
    if (!test_support::long_runs()) GTEST_SKIP() << "set ORRELIN_CI=1 for the long runs";
    const std::string plain = pattern(96u << 20);
    const fs::path crelt = encrypt(plain, "large");
    Outcome o = decrypt(crelt, path("large.out"));
    ASSERT_FALSE(o.kind) << o.message;
    EXPECT_EQ(o.out, kVerified);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 96 MiB twice.
    EXPECT_TRUE(read_file(path("large.out")) == plain);
}

}  // namespace
}  // namespace orrelin

namespace orrelin {
namespace {

// Names without their folder, in a set: the order in which the system lists them does not matter
// when two listings are compared.
std::set<fs::path> entries_of(const fs::path& dir) {
    std::set<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

// A progress callback that asks to stop at its n-th call stops the operation at its next piece:
// Stopped, no other callback call, the old file at the output path as it was, no temporary file.
TEST_F(HybridTest, StoppingAtAnyProgressCallPublishesNothing) {
    const auto interval_was = stream::progress_interval();
    // The test counts the calls of one run and then stops later runs at each of them, so the
    // reports must not depend on how fast the machine is.
    stream::set_progress_interval(std::chrono::microseconds(0));
    // Restores the interval on each way out, a failed ASSERT included, which returns from the
    // middle of the loops.
    const ScopeExit restore([&] { stream::set_progress_interval(interval_was); });
    const std::string old = "the file that was there before";

    for (const std::size_t size : {std::size_t{70} << 10, (std::size_t{3} << 20) + 17}) {
        const std::string plaintext = pattern(size);
        const fs::path crelt = encrypt(plaintext, "stop.txt");
        for (const bool named : {false, true}) {
            const bool was = io::set_unnamed_temporaries(!named);
            const ScopeExit unnamed_back([was] { io::set_unnamed_temporaries(was); });
            for (const bool encrypting : {true, false}) {
                SCOPED_TRACE(std::to_string(size) + (named ? " B, named" : " B, unnamed") +
                             (encrypting ? " temporaries, encrypting" : " temporaries, decrypting"));
                const fs::path out = path(encrypting ? "stop.out.crelt" : "stop.out");
                auto run = [&](const Progress& progress) {
                    ::testing::internal::CaptureStdout();
                    // Ends the capture even when Stopped is thrown through `run`; otherwise the
                    // next run could not start its own.
                    const ScopeExit quiet([] { ::testing::internal::GetCapturedStdout(); });
                    if (encrypting)
                        hybrid_encrypt_file(path("stop.txt"), out, recipient_keys(*recipient_),
                                            sender_->signing_private_key, sender_->ml_dsa_65_private_key,
                                            progress);
                    else
                        hybrid_decrypt_file(crelt, out, *recipient_, sender_->signing_public_key,
                                            sender_->ml_dsa_65_public_key, progress);
                };
                // How many calls come before the last one, which reports the end.
                std::size_t calls = 0;
                run([&](std::uint64_t done, std::uint64_t total) {
                    // Adds 1 for each call short of the total. The final call is left out, since
                    // the output is in place by then and nothing is left to stop.
                    calls += done < total;
                    return true;
                });
                ASSERT_GE(calls, 1u);
                for (std::size_t stop_at = 1; stop_at <= calls; ++stop_at) {
                    SCOPED_TRACE("stopped at call " + std::to_string(stop_at) + " of " +
                                 std::to_string(calls));
                    write_file(out, old);
                    // Taken after the old output is written, so that file belongs to the state
                    // which has to be found again.
                    const std::set<fs::path> before = entries_of(dir_);
                    std::size_t made = 0;
                    bool stopped = false;
                    try {
                        // Answers false at call stop_at and not before: with stop_at 3, the first
                        // two calls give 1 < 3 and 2 < 3, and the third gives 3 < 3.
                        run([&](std::uint64_t, std::uint64_t) { return ++made < stop_at; });
                    } catch (const Stopped&) {
                        stopped = true;
                    }
                    EXPECT_TRUE(stopped);
                    // A larger number would mean that the callback was called again after it had
                    // asked to stop.
                    EXPECT_EQ(made, stop_at);
                    EXPECT_EQ(read_file(out), old);
                    // Needed beside the listing below, which cannot show a temporary file that has
                    // no name.
                    EXPECT_TRUE(test_support::temporaries_of(out).empty());
                    EXPECT_EQ(entries_of(dir_), before);
                }
            }
        }
    }
}

}  // namespace
}  // namespace orrelin
