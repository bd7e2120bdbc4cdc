/*
 * Pins the public-key fingerprint of a keypair to a fixed answer and checks what it depends on.
 * The tests load one fixture key file and compare against a constant computed elsewhere, so a
 * change in the hash input, the key order or the digit grouping shows up as a mismatch. The table
 * from key_fields lists the four public keys with their exact sizes, and two tests walk it,
 * flipping a bit of one key or resizing it. Each pass loads the fixture anew, so an edit never
 * carries over to the next.
 */
#include "core/fingerprint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/keys.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(ORRELIN_SOURCE_DIR) / "tests/core/fixtures/fingerprint_public.key";

// Computed from the fixture by an independent program:
//   k = json.load(open(path)); raw = b''.join(base64.b64decode(k[n]) for n in
//     ('public_key', 'pqc_public_key', 'signing_public_key', 'ml_dsa_65_public_key'))
//   d = hashlib.sha512(b'orrelin fingerprint v1\0' + raw).digest()
//   ' '.join('%05d' % (int.from_bytes(d[5*i:5*i+5], 'big') % 100000) for i in range(8))
constexpr std::string_view kFixtureFingerprint = "01263 08091 39967 41233 60539 49372 42476 39262";

HybridKeypair fixture() {
    return load_keypair_from_file(kFixture, std::nullopt);
}

TEST(Fingerprint, KnownAnswerFromAnIndependentProgram) {
    EXPECT_EQ(key_fingerprint(fixture()), kFixtureFingerprint);
    EXPECT_EQ(fingerprint_qr_text(kFixtureFingerprint),
              "orrelin-fp:1:0126308091399674123360539493724247639262");
}

// The same keys in another layout of the file: members reversed, one to a line, indented.
TEST(Fingerprint, DependsOnTheKeysNotOnTheFileLayout) {
    const std::string text = test_support::read_file(kFixture);
    ASSERT_EQ(text.front(), '{');
    std::vector<std::string> members;
    // Starts after the opening brace and cuts at each comma followed by a blank; the last member
    // ends just before the final brace. This needs the fixture on one line, with no newline after
    // the brace and no such pair inside a value.
    for (std::size_t at = 1, next; at < text.size() - 1; at = next + 2) {
        next = text.find(", ", at);
        if (next == std::string::npos) next = text.size() - 1;
        members.push_back(text.substr(at, next - at));
    }
    ASSERT_EQ(members.size(), 10u);
    std::reverse(members.begin(), members.end());
    std::string other = "{\n";
    for (std::size_t i = 0; i < members.size(); ++i)
        other += "    " + members[i] + (i + 1 < members.size() ? ",\n" : "\n");
    other += "}\n";

    const test_support::TempFolder folder("orrelin-fingerprint");
    test_support::write_file(folder.path() / "other_public.key", other);
    EXPECT_EQ(key_fingerprint(load_keypair_from_file(folder.path() / "other_public.key", std::nullopt)),
              kFixtureFingerprint);
    // The private keys and the labels take no part.
    const HybridKeypair full = generate_hybrid_keypair();
    HybridKeypair relabelled = public_only(full);
    relabelled.algorithm = "something else";
    relabelled.signing_algorithm.clear();
    EXPECT_EQ(key_fingerprint(full), key_fingerprint(relabelled));
}

// One public key: its member name as the error message spells it, a way to reach it for editing,
// and the one length accepted.
struct KeyField {
    const char* name;
    std::function<Bytes&(HybridKeypair&)> field;
    std::size_t size;
};

const std::vector<KeyField>& key_fields() {
    static const std::vector<KeyField> fields = {
        {"public_key", [](HybridKeypair& k) -> Bytes& { return k.public_key; }, 32},
        {"pqc_public_key", [](HybridKeypair& k) -> Bytes& { return k.pqc_public_key; }, 1184},
        {"signing_public_key", [](HybridKeypair& k) -> Bytes& { return k.signing_public_key; }, 32},
        {"ml_dsa_65_public_key", [](HybridKeypair& k) -> Bytes& { return k.ml_dsa_65_public_key; }, 1952},
    };
    return fields;
}

TEST(Fingerprint, AnyChangeOfAnyKeyChangesIt) {
    for (const KeyField& f : key_fields()) {
        // First, middle and last byte: 0, 16 and 31 for a 32-byte key. A key hashed only in part
        // would leave one of these flips without effect.
        for (const std::size_t at : {std::size_t{0}, f.size / 2, f.size - 1}) {
            SCOPED_TRACE(std::string(f.name) + " byte " + std::to_string(at));
            HybridKeypair k = fixture();
            f.field(k)[at] ^= 0x01;
            EXPECT_NE(key_fingerprint(k), kFixtureFingerprint);
        }
    }
}

TEST(Fingerprint, AKeyOfTheWrongSizeHasNone) {
    for (const KeyField& f : key_fields()) {
        // Empty, one byte short and one byte long: 0, 31 and 33 for a 32-byte key.
        for (const std::size_t size : {std::size_t{0}, f.size - 1, f.size + 1}) {
            SCOPED_TRACE(std::string(f.name) + " of " + std::to_string(size) + " bytes");
            HybridKeypair k = fixture();
            f.field(k).resize(size);
            const Error e = test_support::error_of([&] { key_fingerprint(k); });
            EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
            EXPECT_EQ(e.message(), std::string(f.name) + " must be " + std::to_string(f.size) +
                                       " bytes, not " + std::to_string(size));
        }
    }
}

}  // namespace
}  // namespace orrelin
