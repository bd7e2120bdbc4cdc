/*
 * Checks key files by writing them to a temporary folder, reading them back and comparing every
 * field, and by feeding the loader damaged, foreign and hand-made contents. One generated keypair
 * serves the whole fixture, while each test gets a folder of its own. The plain JSON text is
 * pinned first against a literal, and later tests use that same text as their reference for files,
 * for sealed sizes and for what Python reads. The rest covers error kinds, permission bits, a
 * write that fails half way, and telling key files from other files without a password.
 */
#include "core/keys.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "core/crypto/fernet.hpp"
#include "core/crypto/openssl.hpp"
#include "core/hybrid.hpp"
#include "core/text/base64.hpp"
#include "core/text/json.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

// The four-iterator form of std::equal also compares lengths, so a key that is merely a prefix of
// the other does not pass. Being a template, it can compare two different container types.
template <class A, class B>
bool same_bytes(const A& a, const B& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Each field has its own EXPECT, so one run reports every field that differs. Keys go through
// same_bytes inside EXPECT_TRUE, so a failure prints only true or false and no key bytes; the
// labels are printed.
void expect_same_keypair(const HybridKeypair& a, const HybridKeypair& b) {
    EXPECT_TRUE(same_bytes(a.private_key, b.private_key));
    EXPECT_TRUE(same_bytes(a.public_key, b.public_key));
    EXPECT_TRUE(same_bytes(a.pqc_private_key, b.pqc_private_key));
    EXPECT_TRUE(same_bytes(a.pqc_public_key, b.pqc_public_key));
    EXPECT_TRUE(same_bytes(a.signing_private_key, b.signing_private_key));
    EXPECT_TRUE(same_bytes(a.signing_public_key, b.signing_public_key));
    EXPECT_TRUE(same_bytes(a.ml_dsa_65_private_key, b.ml_dsa_65_private_key));
    EXPECT_TRUE(same_bytes(a.ml_dsa_65_public_key, b.ml_dsa_65_public_key));
    EXPECT_EQ(a.algorithm, b.algorithm);
    EXPECT_EQ(a.signing_algorithm, b.signing_algorithm);
}

// Tests share the keypair but not the folder: the pair is made once for the suite and handed out
// as const, so no test can alter it for the next.
class KeyFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keypair_ = new HybridKeypair(generate_hybrid_keypair()); }
    static void TearDownTestSuite() {
        delete keypair_;
        keypair_ = nullptr;
    }

    const HybridKeypair& keypair() const { return *keypair_; }
    fs::path path(const std::string& name) const { return dir_ / name; }

    static HybridKeypair* keypair_;
    // Must stay declared before dir_, which is initialised from folder_.path(); members are built
    // in the order of their declaration.
    test_support::TempFolder folder_{"orrelin-keys"};
    const fs::path dir_ = folder_.path();
};

HybridKeypair* KeyFileTest::keypair_ = nullptr;

// Sizes alone would accept halves taken from two different pairs, so the Ed25519 and X25519 halves
// are also used together. The two post-quantum pairs are checked here by size only.
TEST_F(KeyFileTest, GeneratedKeypairHasTheDocumentedSizesAndLabels) {
    const HybridKeypair& kp = keypair();
    EXPECT_EQ(kp.private_key.size(), 32u);
    EXPECT_EQ(kp.public_key.size(), 32u);
    EXPECT_EQ(kp.pqc_private_key.size(), 2400u);
    EXPECT_EQ(kp.pqc_public_key.size(), 1184u);
    EXPECT_EQ(kp.signing_private_key.size(), 32u);
    EXPECT_EQ(kp.signing_public_key.size(), 32u);
    EXPECT_EQ(kp.ml_dsa_65_private_key.size(), 4032u);
    EXPECT_EQ(kp.ml_dsa_65_public_key.size(), 1952u);
    EXPECT_EQ(kp.algorithm, "X25519+ML-KEM-768");
    EXPECT_EQ(kp.signing_algorithm, "Ed25519+ML-DSA-65 (oqs)");
    // The public halves belong to the private ones.
    Bytes sig = ossl::ed25519_sign(kp.signing_private_key, as_bytes("m"));
    EXPECT_TRUE(ossl::ed25519_verify(kp.signing_public_key, as_bytes("m"), sig));
    ossl::X25519Keypair other = ossl::x25519_generate();
    // Both sides of the exchange reach the same secret only if kp.public_key was derived from
    // kp.private_key.
    EXPECT_TRUE(same_bytes(ossl::x25519_shared_secret(kp.private_key, other.public_key),
                           ossl::x25519_shared_secret(other.private_key, kp.public_key)));
}

// Uses byte strings short enough to encode by hand. 0xff 0xfe must give "//4=" and 0xfb must give
// "+w==", which pins the standard Base64 alphabet with its padding, not the URL-safe one. The two
// keys left unset must still appear, as empty strings, in their fixed place.
TEST(PlainKeyFileText, IsOneLineInTheFixedLayoutWithTheSystemEscaping) {
    HybridKeypair kp;
    kp.private_key = {0x00};
    kp.public_key = {0xff, 0xfe};
    kp.pqc_public_key = {'a', 'b', 'c'};
    kp.signing_private_key = {0xfb};
    kp.signing_public_key = {0x01, 0x02, 0x03, 0x04};
    kp.ml_dsa_65_public_key = {0x3e};
    kp.algorithm = "a\"b\\c/d\n\x01\x7f\xc3\xa9";  // quote, backslash, slash, LF, control, DEL, e-acute
    kp.signing_algorithm = "\xf0\x9f\x98\x80";     // U+1F600: a surrogate pair
    const std::string expected =
        R"({"private_key": "AA==", "public_key": "//4=", "pqc_private_key": "", "pqc_public_key": "YWJj", )"
        R"("signing_private_key": "+w==", "signing_public_key": "AQIDBA==", "ml_dsa_65_private_key": "", )"
        R"("ml_dsa_65_public_key": "Pg==", "algorithm": "a\"b\\c/d\n\u0001\u007f\u00e9", )"
        R"("signing_algorithm": "\ud83d\ude00"})";
    SecretString text = plain_key_file_text(kp);
    EXPECT_EQ(std::string(text.begin(), text.end()), expected);
}

TEST_F(KeyFileTest, PublicKeyFileLayoutAndRoundTrip) {
    HybridKeypair pub = public_only(keypair());
    save_keypair_to_file(pub, path("a_public.key"), std::nullopt);
    const std::string text = read_file(path("a_public.key"));
    // Reaches across the empty private_key and pqc_private_key members, to show that a public file
    // keeps them in place instead of leaving them out.
    const std::string head = R"({"private_key": "", "public_key": ")" + base64::encode(keypair().public_key) +
                             R"(", "pqc_private_key": "", "pqc_public_key": ")";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Ties the file to plain_key_file_text, so the layout pinned by the test above holds for what
    // reaches the disk too.
    EXPECT_EQ(text, std::string(plain_key_file_text(pub).c_str()));

    HybridKeypair back = load_keypair_from_file(path("a_public.key"), std::nullopt);
    expect_same_keypair(back, pub);
    // Comparing with pub alone would also pass if public_only had kept a private key, so the four
    // private fields are checked for emptiness directly.
    EXPECT_TRUE(back.private_key.empty() && back.pqc_private_key.empty() &&
                back.signing_private_key.empty() && back.ml_dsa_65_private_key.empty());
}

// An empty password means no password, both when saving and when loading. The files can be
// compared byte for byte because nothing random goes into the plain form.
TEST_F(KeyFileTest, EmptyPasswordWritesThePlainFormByteForByte) {
    save_keypair_to_file(keypair(), path("none.key"), std::nullopt);
    save_keypair_to_file(keypair(), path("empty.key"), std::string_view(""));
    EXPECT_EQ(read_file(path("none.key")), read_file(path("empty.key")));
    expect_same_keypair(load_keypair_from_file(path("empty.key"), std::string_view("")), keypair());
}

TEST_F(KeyFileTest, SealedFilesDifferEachTimeAndLoadBackWithTheRightPassword) {
    save_keypair_to_file(keypair(), path("one.key"), std::string_view("pässword"));
    save_keypair_to_file(keypair(), path("two.key"), std::string_view("pässword"));
    const std::string one = read_file(path("one.key"));
    const std::string two = read_file(path("two.key"));
    EXPECT_NE(one, two);
    // Sixteen bytes of salt come first, then the Fernet token, whose length follows from the
    // length of the plain text alone. Two files of the same keypair therefore differ in content
    // but not in size.
    EXPECT_EQ(one.size(), 16 + fernet::token_size(plain_key_file_text(keypair()).size()));
    expect_same_keypair(load_keypair_from_file(path("one.key"), std::string_view("pässword")), keypair());
    expect_same_keypair(load_keypair_from_file(path("two.key"), std::string_view("pässword")), keypair());
}

TEST_F(KeyFileTest, SealedFileIsOwnerOnlyAndPublicFileIsNot) {
    ORRELIN_SKIP_ON_WINDOWS("no umask and no mode bits");
#ifndef _WIN32
    // Fixes the umask so that the expected bits do not depend on who runs the test: 0666 less 022
    // gives 0644 for the public file, while the sealed one must be 0600. The umask belongs to the
    // whole process, so the old one is put back before the checks.
    const mode_t old = ::umask(022);
    save_keypair_to_file(keypair(), path("p.key"), std::string_view("pw"));
    save_keypair_to_file(public_only(keypair()), path("p_public.key"), std::nullopt);
    ::umask(old);
    EXPECT_EQ(fs::status(path("p.key")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(
        fs::status(path("p_public.key")).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
}

// A sealed file made by hand, with a chosen token time: nothing reads that time.
TEST_F(KeyFileTest, TokenTimeIsNeverExamined) {
    // Zero is the start of 1970 and 2^40 seconds lies more than 30,000 years after it. A limit on
    // a token's age would refuse the first, and a check against times in the future the second.
    for (std::uint64_t stamp : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
        const Bytes salt(16, 0x5a);
        // Spells out the sealed format independently of the saving code: 16 bytes of salt,
        // PBKDF2-SHA256 with 100000 rounds, a 32-byte result used as URL-safe Base64 text for the
        // Fernet key. If the loader used any other value here, it could not open this file.
        SecretBytes derived = ossl::pbkdf2_sha256("pw", salt, 100000, 32);
        std::string key = base64::encode_urlsafe(derived);
        SecretString text = plain_key_file_text(keypair());
        std::string token = fernet::encrypt_at(key, as_bytes(text), stamp, Bytes(16, 0x11));
        write_file(path("t.key"), std::string(salt.begin(), salt.end()) + token);
        expect_same_keypair(load_keypair_from_file(path("t.key"), std::string_view("pw")), keypair());
    }
}

TEST_F(KeyFileTest, PlainFileInAnotherLayoutLoadsAlike) {
    const std::string text = std::string(plain_key_file_text(public_only(keypair())).c_str());
    // Reversed member order, extra members, blanks and line breaks.
    json::Value doc = json::parse(text);
    json::Object members = doc.as_object();
    // With signing_algorithm now first and private_key last, only a loader that finds members by
    // name can succeed. The extra member put in at index 3 holds an array, so an unknown member
    // has to be skipped whatever its type.
    std::reverse(members.begin(), members.end());
    members.insert(members.begin() + 3, json::Member{"comment", json::Value(json::Array{1, "x"})});
    std::string reshaped = json::write_indented(members, "\r\n");
    write_file(path("r.key"), "\n  " + reshaped + "\n\n");
    expect_same_keypair(load_keypair_from_file(path("r.key"), std::nullopt), public_only(keypair()));
}

// One row of the table below. A password of nullopt means none was given, which is distinct from
// an empty one, and an empty message means that the error's message must itself be empty.
struct LoadFailure {
    const char* name;
    std::string contents;
    std::optional<std::string_view> password;
    ErrorKind kind;
    const char* message;  // nullptr: not checked
};

TEST_F(KeyFileTest, LoadFailuresByKindAndMessage) {
    save_keypair_to_file(public_only(keypair()), path("pub.key"), std::nullopt);
    save_keypair_to_file(keypair(), path("sealed.key"), std::string_view("right"));
    const std::string pub = read_file(path("pub.key"));
    const std::string sealed = read_file(path("sealed.key"));
    std::string sealed_bad_utf8 = sealed;
    // The file starts with a random salt, which could happen to be valid UTF-8. The byte 0xff
    // never occurs in UTF-8, so these rows fail at text decoding on every run.
    sealed_bad_utf8[0] = '\xff';

    // Left without its closing brace, so that the row using it can end the object right after
    // "algorithm".
    const std::string all_but_label =
        R"({"private_key": "", "public_key": "", "pqc_private_key": "", "pqc_public_key": "", )"
        R"("signing_private_key": "", "signing_public_key": "", "ml_dsa_65_private_key": "", )"
        R"("ml_dsa_65_public_key": "", "algorithm": "x")";
    const std::string_view none_pw = "";
    // Once a password is given, every failure is InvalidToken with an empty message, so a wrong
    // password, a cut file and a plain file look the same to the caller. Without one, the rows
    // follow the order of the work: decoding, JSON, the outer type, then the members in layout
    // order. The row lacking both public_key and algorithm must therefore name public_key.
    const LoadFailure cases[] = {
        {"public file with a password", pub, "pw", ErrorKind::InvalidToken, ""},
        {"sealed file, wrong password", sealed, "wrong", ErrorKind::InvalidToken, ""},
        {"sixteen bytes", sealed.substr(0, 16), "right", ErrorKind::InvalidToken, ""},
        {"ten bytes", sealed.substr(0, 10), "right", ErrorKind::InvalidToken, ""},
        {"empty file", "", "right", ErrorKind::InvalidToken, ""},
        {"damaged token", sealed.substr(0, sealed.size() - 2) + "AA", "right", ErrorKind::InvalidToken, ""},
        {"sealed file without a password", sealed_bad_utf8, std::nullopt, ErrorKind::TextDecodeError,
         nullptr},
        {"sealed file, empty password", sealed_bad_utf8, none_pw, ErrorKind::TextDecodeError, nullptr},
        {"not JSON", "{\"private_key\": ", std::nullopt, ErrorKind::MalformedJson, nullptr},
        {"array", "[1, 2]", std::nullopt, ErrorKind::WrongType, nullptr},
        {"string", "\"x\"", std::nullopt, ErrorKind::WrongType, nullptr},
        {"no signing_algorithm", all_but_label + "}", std::nullopt, ErrorKind::MissingField,
         "signing_algorithm"},
        {"no public_key nor algorithm", R"({"private_key": "", "signing_algorithm": ""})", std::nullopt,
         ErrorKind::MissingField, "public_key"},
        {"empty object", "{}", std::nullopt, ErrorKind::MissingField, "private_key"},
        {"number as key", R"({"private_key": "", "public_key": 5})", std::nullopt, ErrorKind::WrongType,
         nullptr},
        {"null as key", R"({"private_key": null})", std::nullopt, ErrorKind::WrongType, nullptr},
        {"incomplete Base64", R"({"private_key": "abc"})", std::nullopt, ErrorKind::Base64Error, nullptr},
        {"non-ASCII Base64", R"({"private_key": "AAAA\u00e9"})", std::nullopt, ErrorKind::Base64Error,
         nullptr},
        // The first member decides: bad Base64 in member 1 wins over member 2 being absent.
        {"first member decides", R"({"private_key": "A"})", std::nullopt, ErrorKind::Base64Error, nullptr},
    };
    for (const LoadFailure& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("case.key"), c.contents);
        try {
            load_keypair_from_file(path("case.key"), c.password);
            ADD_FAILURE() << "loaded";
        } catch (const Error& e) {
            EXPECT_EQ(e.name(), kind_name(c.kind)) << e.message();
            if (c.message != nullptr) {
                EXPECT_EQ(e.message(), c.message);
            }
        }
    }
}

// A label of another type is kept as its JSON text, so 7 loads as "7" and null as "null". Key
// members are stricter: a number or null there is WrongType, as the table above shows.
TEST_F(KeyFileTest, LabelsThatAreNotStringsStillLoad) {
    const std::string text = std::string(plain_key_file_text(public_only(keypair())).c_str());
    json::Value doc = json::parse(text);
    *doc.find("algorithm") = json::Value::integer(7);
    *doc.find("signing_algorithm") = json::Value(nullptr);
    write_file(path("l.key"), json::write_inline(doc.as_object()));
    HybridKeypair kp = load_keypair_from_file(path("l.key"), std::nullopt);
    EXPECT_EQ(kp.algorithm, "7");
    EXPECT_EQ(kp.signing_algorithm, "null");
}

TEST_F(KeyFileTest, SealedFileWithEmptyPasswordFailsAsWithoutOne) {
    save_keypair_to_file(keypair(), path("s.key"), std::string_view("pw"));
    auto kind_of = [&](std::optional<std::string_view> pw) {
        try {
            load_keypair_from_file(path("s.key"), pw);
        } catch (const Error& e) {
            return e.kind();
        }
        // Reached only if the load succeeds. OSError is a kind that the checks below do not
        // accept, so a successful load fails the test.
        return ErrorKind::OSError;
    };
    const ErrorKind without = kind_of(std::nullopt);
    // Which of the two comes up depends on the random salt: usually its bytes are not UTF-8, but
    // if they are, the JSON parser stops instead. Both loads read the same file, so both must give
    // the same kind.
    EXPECT_TRUE(without == ErrorKind::TextDecodeError || without == ErrorKind::MalformedJson);
    EXPECT_EQ(kind_of(std::string_view("")), without);
}

TEST_F(KeyFileTest, PathFailures) {
    auto kind_of = [](auto&& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.kind();
        }
        // Stands for "nothing was thrown"; none of the expectations below is OSError, so a call
        // that succeeds cannot pass for a failure.
        return ErrorKind::OSError;
    };
    const HybridKeypair pub = public_only(keypair());
    EXPECT_EQ(kind_of([&] { load_keypair_from_file(path("missing.key"), std::nullopt); }),
              ErrorKind::FileNotFound);
    EXPECT_EQ(kind_of([&] { load_keypair_from_file(dir_, std::nullopt); }), ErrorKind::IsADirectory);
    EXPECT_EQ(kind_of([&] { save_keypair_to_file(pub, path("no/such/x.key"), std::nullopt); }),
              ErrorKind::FileNotFound);
    EXPECT_EQ(kind_of([&] { save_keypair_to_file(pub, dir_, std::nullopt); }), ErrorKind::IsADirectory);
    // A save into a missing folder must not create its parents on the way to failing.
    EXPECT_FALSE(fs::exists(path("no")));
}

// The disk fills while the key file is written: the old file stays, no partial file is left.
TEST_F(KeyFileTest, FullDiskLeavesTheOldFileAndNoPartialFile) {
    ORRELIN_SKIP_ON_WINDOWS("no fork with a file-size limit");
#ifndef _WIN32
    write_file(path("k.key"), "old contents");
    // The limit is set in a child because it applies to a whole process, and an ordinary process
    // cannot raise a lowered hard limit again.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal kills a process that writes past the limit. When it is ignored,
        // the write fails with EFBIG instead, which the saving code can report as an error.
        std::signal(SIGXFSZ, SIG_IGN);
        // The private keys alone take more than 6000 bytes, so a limit of 100 is sure to stop the
        // write part way.
        rlimit lim{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // Exit status 0 means that the save failed as it should, 1 that it went through. The child
        // leaves by _exit so that it runs no destructors: a normal return would remove the folder
        // the parent still has to inspect and carry on with the remaining tests.
        try {
            save_keypair_to_file(keypair(), path("k.key"), std::string_view("pw"));
        } catch (const Error&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail";
    EXPECT_EQ(read_file(path("k.key")), "old contents");
    // The iterator lists hidden names too, so a temporary file left behind would make this 2.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);
#endif
}

// Python's cryptography package as the peer: it opens our sealed file and we open its.
TEST_F(KeyFileTest, SealedFilesInteroperateWithPythonCryptography) {
    ORRELIN_SKIP_ON_WINDOWS("Python's cryptography is the peer of the Linux run (no Python under Wine)");
#ifndef _WIN32
    const std::string script = std::string(ORRELIN_SOURCE_DIR) + "/tests/core/python_keys/keyfile.py";
    // std::system answers with a wait status, not an exit code; -1 stands for a shell that did not
    // exit normally. The arguments pass through that shell, hence the quotes around the password,
    // which contains a space.
    auto python = [&](const std::string& args) {
        const int rc = std::system(("python3 " + script + " " + args).c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    // The a-umlaut is given as its UTF-8 bytes: both sides must derive the key from the same
    // bytes, which a plain ASCII password would not show.
    const std::string password = "s3cret p\xc3\xa4ss";
    save_keypair_to_file(keypair(), path("ours.key"), std::string_view(password));
    const int rc =
        python("open '" + password + "' " + path("ours.key").string() + " " + path("opened").string());
    if (rc == 3) GTEST_SKIP() << "python3-cryptography is not installed";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read_file(path("opened")), std::string(plain_key_file_text(keypair()).c_str()));
    EXPECT_EQ(python("open wrong " + path("ours.key").string() + " " + path("opened2").string()), 1);

    // Now the other way round: Python seals the text it has just opened, and loading the result
    // must give back the original keypair.
    ASSERT_EQ(
        python("seal '" + password + "' " + path("opened").string() + " " + path("theirs.key").string()), 0);
    expect_same_keypair(load_keypair_from_file(path("theirs.key"), std::string_view(password)), keypair());
#endif
}

}  // namespace
}  // namespace orrelin

namespace orrelin {
namespace {

// What a file looks like, judged without a password: every form a key file takes, encrypted
// files whole, cut short and too large to read whole, and files that are none of these.
TEST_F(KeyFileTest, LookAtFileTellsKeyFilesFromOtherFiles) {
    save_keypair_to_file(keypair(), path("own.key"), "pw");
    save_keypair_to_file(public_only(keypair()), path("own_public.key"), std::nullopt);
    save_keypair_to_file(keypair(), path("plain.key"), std::nullopt);
    const RecipientPublicKeys to{keypair().public_key, keypair().pqc_public_key};
    write_file(path("small"), "a small file");
    write_file(path("large"), std::string((std::size_t{1} << 20) + 5, 'x'));
    for (const char* name : {"small", "large"})
        hybrid_encrypt_file(path(name), path(std::string(name) + ".crelt"), to, keypair().signing_private_key,
                            keypair().ml_dsa_65_private_key);
    const std::string crelt = read_file(path("small.crelt"));
    // Half the file leaves its JSON unfinished, yet the table expects CreltFile, so a recogniser
    // that insisted on a complete document would fail here.
    write_file(path("cut.crelt"), crelt.substr(0, crelt.size() / 2));
    const std::string sealed = read_file(path("own.key"));
    // Leaves the 16 bytes of salt and 24 characters of token, while even the shortest Fernet token
    // takes 100.
    write_file(path("sealed_cut.key"), sealed.substr(0, 40));
    std::string not_base64 = sealed;
    // Position 200 lies well past the salt, inside the token. A plus sign belongs to standard
    // Base64 but not to the URL-safe alphabet of a token, so this one character rules the file
    // out.
    not_base64[200] = '+';
    write_file(path("not_base64.key"), not_base64);
    std::string random(4096, '\0');
    // Scattered bytes that are the same on every run, so a failure can be repeated; the first two
    // are 0x00 and 0xbb.
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(path("random.bin"), random);

    const struct {
        const char* file;
        FileLook look;
    } rows[] = {
        {"own.key", FileLook::SealedKeyFile},
        {"own_public.key", FileLook::PublicKeyFile},
        {"plain.key", FileLook::PlainPrivateKeyFile},
        {"small.crelt", FileLook::CreltFile},
        {"large.crelt", FileLook::CreltFile},
        {"cut.crelt", FileLook::CreltFile},
        {"sealed_cut.key", FileLook::Other},
        {"not_base64.key", FileLook::Other},
        {"random.bin", FileLook::Other},
        {"small", FileLook::Other},
        {"large", FileLook::Other},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(look_at_file(path(row.file)), row.look);
    }
    // Valid JSON is not enough, nor is a lone public_key member: each of these must be Other, and
    // the empty file must not raise an error.
    for (const std::string text : {"", "[]", "{}", "{\"public_key\": \"\"}", "\"text\""}) {
        SCOPED_TRACE(text);
        write_file(path("json"), text);
        EXPECT_EQ(look_at_file(path("json")), FileLook::Other);
    }
    // A path that cannot be read as a file is an error, not FileLook::Other, so callers can tell
    // "not a key file" from "could not look".
    EXPECT_EQ(test_support::error_of([&] { look_at_file(path("missing")); }).kind(), ErrorKind::FileNotFound);
    EXPECT_EQ(test_support::error_of([&] { look_at_file(dir_); }).kind(), ErrorKind::IsADirectory);
}

}  // namespace
}  // namespace orrelin
