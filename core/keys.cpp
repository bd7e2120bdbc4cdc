/*
 * Makes hybrid keypairs, writes them as key files, reads them back, and judges from its bytes what
 * an unknown file is. Both file forms share one JSON text: saving builds it with
 * plain_key_file_text and, given a password, seals it as a raw salt followed by a Fernet token;
 * loading undoes these steps in reverse. Members are addressed by their index in kMemberNames, so
 * that table, the field list in plain_key_file_text and the indices used in loading must change
 * together. Loading and look_at_file wipe the parsed JSON on the way out, also when an error is
 * thrown.
 */
#include "core/keys.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/base/scope.hpp"
#include "core/crypto/fernet.hpp"
#include "core/crypto/openssl.hpp"
#include "core/io/input.hpp"
#include "core/io/output.hpp"
#include "core/pqc/oqs.hpp"
#include "core/text/base64.hpp"
#include "core/text/json.hpp"

namespace orrelin {
namespace {

constexpr std::size_t kSaltBytes = 16;

// The ten members in file order; the first eight hold bytes.
constexpr std::array<std::string_view, 10> kMemberNames = {
    "private_key",         "public_key",         "pqc_private_key",       "pqc_public_key",
    "signing_private_key", "signing_public_key", "ml_dsa_65_private_key", "ml_dsa_65_public_key",
    "algorithm",           "signing_algorithm"};

// An empty password counts as none: saving with one writes the plain form, and loading with one
// expects it.
bool sealed_form(std::optional<std::string_view> password) {
    return password.has_value() && !password->empty();
}

// The Fernet key text for a password and salt: URL-safe Base64 of 32 PBKDF2-HMAC-SHA256 bytes.
SecretString derive_fernet_key(std::string_view password, ByteView salt) {
    // The 32 derived bytes become 44 characters. The iteration count is not stored in the file, so
    // changing it would make existing sealed files fail to open.
    SecretBytes derived = ossl::pbkdf2_sha256(password, salt, kPbkdf2Iterations, fernet::kKeyBytes);
    SecretString key(base64::encoded_size(derived.size()), '\0');
    base64::encode_urlsafe_to(derived, key.data());
    return key;
}

void append_bytes_member(SecretString& out, std::string_view name, ByteView bytes) {
    out += '"';
    out += name;
    out += "\": \"";
    std::size_t at = out.size();
    // The encoder writes straight into the grown output, so no second copy of a private key's text
    // is made here. Base64 has no quote or backslash, so nothing needs escaping.
    out.resize(at + base64::encoded_size(bytes.size()));
    base64::encode_to(bytes, out.data() + at);
    out += '"';
}

void append_label_member(SecretString& out, std::string_view name, std::string_view label) {
    // A label can hold any text, quotes included, so it goes through JSON quoting; it is no
    // secret, so a plain string will do.
    std::string quoted;
    json::append_quoted(quoted, label);
    out += '"';
    out += name;
    out += "\": ";
    out += quoted;
}

// Wipes the text of every string inside a parsed value: the key file's JSON holds private keys.
void wipe_strings(json::Value& v) noexcept {
    if (v.is_string()) {
        std::string& s = v.as_string();
        secure_wipe(s.data(), s.size());
    } else if (v.is_object()) {
        for (json::Member& m : v.as_object()) {
            // Names are overwritten too, as they also come from the file's text.
            secure_wipe(m.name.data(), m.name.size());
            wipe_strings(m.value);
        }
    } else if (v.is_array()) {
        for (const json::Value& e : v.as_array()) wipe_strings(const_cast<json::Value&>(e));
    }
}

using json::string_member;

// Labels are carried, never read: a value that is not a string is kept as its JSON text.
std::string label_member(const json::Value& obj, std::string_view name) {
    const json::Value& v = json::required_member(obj, name);
    if (v.is_string()) return v.as_string();
    // A label given as the number 5 becomes the text 5, and the next save writes it as a string.
    return json::canonical(v);
}

// 16 bytes of salt, then a Fernet token's URL-safe Base64 text: version byte 0x80 ("g..."), and
// at least the 73 bytes of a token of one block (100 characters).
bool may_be_sealed(ByteView file) {
    if (file.size() < kSaltBytes + 100) return false;
    const std::string_view token = as_text(file.subspan(kSaltBytes));
    // The version byte 0x80 starts with the bits 100000, which is 32, the place of g in the Base64
    // alphabet. A leading g also means the token is not all padding, so the search below finds a
    // character.
    if (token.front() != 'g' || token.size() % 4 != 0) return false;
    const std::size_t text = token.find_last_not_of('=');
    // At most two padding characters can end a Base64 text; an = further in fails the alphabet
    // test below.
    if (token.size() - text - 1 > 2) return false;
    return std::all_of(token.begin(), token.begin() + static_cast<std::ptrdiff_t>(text + 1), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

// A crelt file too large to read whole still names its members near its start.
bool starts_like_crelt(std::string_view head) {
    const std::size_t open = head.find_first_not_of(" \t\r\n");
    if (open == std::string_view::npos || head[open] != '{') return false;
    return head.find("\"format_version\"") != std::string_view::npos ||
           head.find("\"encrypted_data\"") != std::string_view::npos;
}

}  // namespace

FileLook look_at_file(const std::filesystem::path& filepath) {
    io::Input in(filepath);
    // One byte more than the limit tells a file of exactly 1 MiB, which is still examined, from a
    // larger one.
    Bytes head(kLargestKeyFile + 1);
    std::size_t got = 0;
    while (got < head.size()) {
        const std::size_t n = in.read(std::span<std::uint8_t>(head).subspan(got));
        if (n == 0) break;
        got += n;
    }
    head.resize(got);
    // Set once the buffer has its final size, the guard covers the returns and exceptions below;
    // head may hold a plain key file with its private keys.
    const ScopeExit wipe_head([&] { secure_wipe(head.data(), head.size()); });
    if (got > kLargestKeyFile) {
        // A pipe or a device cannot be read again: what loading it would say is said now, so that
        // a caller does not wait on it a second time.
        if (!in.regular()) io::fail_too_large(filepath, kLargestKeyFile, "a key file");
        return starts_like_crelt(as_text(head)) ? FileLook::CreltFile : FileLook::Other;
    }

    std::optional<json::Value> doc;
    try {
        doc = json::parse(as_text(head));
    } catch (const Error&) {
        // A sealed file ends up here because a raw salt followed by token text does not parse as
        // JSON. What fails the sealed test may still be the beginning of a crelt file.
        if (may_be_sealed(head)) return FileLook::SealedKeyFile;
        return starts_like_crelt(as_text(head)) ? FileLook::CreltFile : FileLook::Other;
    }
    // Declared after doc, so it runs before doc is destroyed.
    const ScopeExit wipe_doc([&] { wipe_strings(*doc); });
    if (!doc->is_object()) return FileLook::Other;
    // Either name is enough, and both are looked for before the key members, so an object with
    // members of both kinds counts as a crelt file.
    if (doc->find("format_version") != nullptr || doc->find("encrypted_data") != nullptr)
        return FileLook::CreltFile;
    // The two labels are not asked for here, though loading reads them, so a file recognised as a
    // key file can still fail to load.
    for (std::size_t i = 0; i < 8; ++i)
        if (doc->find(kMemberNames[i]) == nullptr) return FileLook::Other;
    const json::Value* private_key = doc->find(kMemberNames[0]);
    // Decided by private_key alone: an empty string, which a saved public_only keypair has there,
    // means a public key file, and a value that is not a string counts as private.
    const bool has_private = !private_key->is_string() || !private_key->as_string().empty();
    return has_private ? FileLook::PlainPrivateKeyFile : FileLook::PublicKeyFile;
}

HybridKeypair generate_hybrid_keypair() {
    HybridKeypair kp;
    ossl::X25519Keypair x25519 = ossl::x25519_generate();

    pqc::KeyEncapsulation kem("ML-KEM-768");
    // The key is exported from the object that generated it, so generation must come first.
    kp.pqc_public_key = kem.generate_keypair();
    kp.pqc_private_key = kem.export_secret_key();

    ossl::Ed25519Keypair ed25519 = ossl::ed25519_generate();

    {
        pqc::Signature sig("ML-DSA-65");
        kp.ml_dsa_65_public_key = sig.generate_keypair();
        kp.ml_dsa_65_private_key = sig.export_secret_key();
    }

    kp.private_key = std::move(x25519.private_key);
    kp.public_key = std::move(x25519.public_key);
    kp.signing_public_key = std::move(ed25519.public_key);
    kp.signing_private_key = std::move(ed25519.private_key);
    kp.algorithm = std::string(kKeypairAlgorithm);
    kp.signing_algorithm = std::string(kSigningAlgorithm);
    return kp;
}

// Copies the fields to be shared by name, so a field added to HybridKeypair stays out until it is
// listed here.
HybridKeypair public_only(const HybridKeypair& keypair) {
    HybridKeypair p;
    p.public_key = keypair.public_key;
    p.pqc_public_key = keypair.pqc_public_key;
    p.signing_public_key = keypair.signing_public_key;
    p.ml_dsa_65_public_key = keypair.ml_dsa_65_public_key;
    p.algorithm = keypair.algorithm;
    p.signing_algorithm = keypair.signing_algorithm;
    return p;
}

SecretString plain_key_file_text(const HybridKeypair& kp) {
    // Same order as kMemberNames, since the loop pairs the two by index; a swap here would write a
    // private key under a public name.
    const std::array<ByteView, 8> fields = {
        kp.private_key,         kp.public_key,         kp.pqc_private_key,       kp.pqc_public_key,
        kp.signing_private_key, kp.signing_public_key, kp.ml_dsa_65_private_key, kp.ml_dsa_65_public_key};
    // Reserves room up front so that the text need not move as it grows. A control character in a
    // label takes six characters once escaped, hence the factors. The 32 covers a field's name and
    // punctuation: the longest name has 21 characters, plus 6 for quotes, colon and space and 2
    // for the separator, 29 in all.
    std::size_t size = 2 + kp.algorithm.size() * 6 + kp.signing_algorithm.size() * 12 + 256;
    for (ByteView f : fields) size += base64::encoded_size(f.size()) + 32;
    SecretString out;
    out.reserve(size);
    out += '{';
    for (std::size_t i = 0; i < fields.size(); ++i) {
        append_bytes_member(out, kMemberNames[i], fields[i]);
        out += ", ";
    }
    append_label_member(out, kMemberNames[8], kp.algorithm);
    out += ", ";
    append_label_member(out, kMemberNames[9], kp.signing_algorithm);
    out += '}';
    return out;
}

void save_keypair_to_file(const HybridKeypair& keypair, const std::filesystem::path& filepath,
                          std::optional<std::string_view> password) {
    SecretString text = plain_key_file_text(keypair);
    if (!sealed_form(password)) {
        io::write_file(filepath, as_bytes(text));
        return;
    }
    // With a new salt for each save, the same keypair and password give a different key and a
    // different file.
    Bytes salt = ossl::random_bytes(kSaltBytes);
    SecretString key = derive_fernet_key(*password, salt);
    std::string token = fernet::encrypt(key, as_bytes(text));
    SecretBytes contents;
    contents.reserve(salt.size() + token.size());
    // The salt goes in raw and the token as text, with nothing between them; loading splits them
    // at byte 16.
    contents.insert(contents.end(), salt.begin(), salt.end());
    contents.insert(contents.end(), token.begin(), token.end());
    io::write_file(filepath, contents, io::Mode::OwnerOnly);
}

HybridKeypair load_keypair_from_file(const std::filesystem::path& filepath,
                                     std::optional<std::string_view> password) {
    const SecretBytes raw = io::read_bounded(filepath, kLargestKeyFile, "a key file");

    // Declared outside the branch because text goes on viewing it after decryption.
    SecretBytes plaintext;
    std::string_view text = as_text(raw);
    if (sealed_form(password)) {
        // A file shorter than the salt is taken whole as salt: 10 bytes leave an empty token,
        // which decryption refuses, and subspan stays in range.
        std::size_t salt_len = raw.size() < kSaltBytes ? raw.size() : kSaltBytes;
        ByteView salt(raw.data(), salt_len);
        SecretString key = derive_fernet_key(*password, salt);
        plaintext = fernet::decrypt(key, as_text(ByteView(raw).subspan(salt_len)));
        text = as_text(plaintext);
    }

    json::Value doc = json::parse(text);
    const ScopeExit wipe_doc([&] { wipe_strings(doc); });
    if (!doc.is_object()) fail(ErrorKind::WrongType, "a key file must hold a JSON object");

    // The keypair is local until the return, so a bad member further down gives the caller an
    // error and no half-filled keypair.
    HybridKeypair kp;
    kp.private_key = base64::decode_secret(string_member(doc, kMemberNames[0]));
    kp.public_key = base64::decode(string_member(doc, kMemberNames[1]));
    kp.pqc_private_key = base64::decode_secret(string_member(doc, kMemberNames[2]));
    kp.pqc_public_key = base64::decode(string_member(doc, kMemberNames[3]));
    kp.signing_private_key = base64::decode_secret(string_member(doc, kMemberNames[4]));
    kp.signing_public_key = base64::decode(string_member(doc, kMemberNames[5]));
    kp.ml_dsa_65_private_key = base64::decode_secret(string_member(doc, kMemberNames[6]));
    kp.ml_dsa_65_public_key = base64::decode(string_member(doc, kMemberNames[7]));
    kp.algorithm = label_member(doc, kMemberNames[8]);
    kp.signing_algorithm = label_member(doc, kMemberNames[9]);
    return kp;
}

}  // namespace orrelin
