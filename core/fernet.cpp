/*
 * Builds Fernet tokens from plaintext and opens them again. Writing runs through TokenWriter,
 * whose one buffer holds the header and then ciphertext; each run of bytes is hashed as it is
 * appended, and the buffer is emptied into the sink in lengths Base64 can encode separately.
 * Reading goes the other way in a fixed order: decode, check the HMAC over all that precedes it,
 * and only then decrypt and strip the padding within the same memory. Key text is turned into raw
 * bytes before either path starts.
 */
#include "core/fernet.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/base64.hpp"

namespace orrelin::fernet {

namespace {

// Ciphertext is handed to the sink once this much has gathered: a multiple of 3, so every piece
// but the last encodes to Base64 on its own, and of 16, so whole blocks fill it.
constexpr std::size_t kEmitBytes = 3 * 16 * 4096;
// Plaintext is encrypted at most this much at a time, which bounds the buffer.
constexpr std::size_t kPieceBytes = 64 * 1024;
static_assert(kEmitBytes % 3 == 0 && kEmitBytes % 16 == 0);

constexpr std::size_t kBlock = ossl::kAesBlockBytes;
// Even an empty plaintext carries one padding block, so the minimum is 25 + 16 + 32 = 73 bytes.
constexpr std::size_t kMinRawToken = kHeaderBytes + kBlock + kMacBytes;

constexpr const char* kBadKey = "Fernet key must be 32 url-safe base64-encoded bytes.";

[[noreturn]] void invalid_token() {
    fail(ErrorKind::InvalidToken);
}

// Returns a view into the caller's key, not a copy, so the key must outlive its use.
ByteView signing_key(ByteView key) {
    if (key.size() != kKeyBytes) fail(ErrorKind::InvalidValue, kBadKey);
    return key.first(16);
}

ByteView encryption_key(ByteView key) {
    if (key.size() != kKeyBytes) fail(ErrorKind::InvalidValue, kBadKey);
    return key.subspan(16);
}

std::uint64_t now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives 0; the cast alone would wrap to a huge time.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

SecretString generate_key() {
    const SecretBytes key = ossl::random_secret_bytes(kKeyBytes);
    return encode_key(key);
}

SecretBytes decode_key(std::string_view key_text) {
    Bytes raw;
    raw.reserve(kKeyTextChars);  // no reallocation can leave a copy of the key behind
    const bool ok = key_text.size() == kKeyTextChars && base64::decode_urlsafe(key_text, raw);
    SecretBytes key(raw.begin(), raw.end());
    secure_wipe(raw.data(), raw.size());
    // The size is checked again because 44 Base64 characters without padding carry 33 bytes.
    // Failure is reported only now, after the raw copy has been wiped.
    if (!ok || key.size() != kKeyBytes) fail(ErrorKind::InvalidValue, kBadKey);
    return key;
}

SecretString encode_key(ByteView key) {
    if (key.size() != kKeyBytes) fail(ErrorKind::InvalidValue, kBadKey);
    SecretString text(base64::encoded_size(key.size()), '\0');
    base64::encode_urlsafe_to(key, text.data());
    return text;
}

// ---- Writing ----------------------------------------------------------------------------------

TokenWriter::TokenWriter(std::string_view key_text, std::uint64_t time, ByteView iv16, Sink sink)
    : TokenWriter(decode_key(key_text), time, iv16, std::move(sink)) {}

// The buffer never has to grow: fewer than kEmitBytes are held when a piece arrives, and the extra
// room takes that piece, the blocks the cipher may add and the tag.
TokenWriter::TokenWriter(ByteView key, std::uint64_t time, ByteView iv16, Sink sink)
    : hmac_(signing_key(key)),
      cipher_(encryption_key(key), iv16),
      sink_(std::move(sink)),
      buf_(kEmitBytes + kPieceBytes + kBlock + kBlock + kMacBytes) {
    buf_[0] = kVersion;
    // Big-endian: i = 0 puts the top byte in buf_[1], i = 7 the lowest in buf_[8].
    for (int i = 0; i < 8; ++i) buf_[1 + i] = static_cast<std::uint8_t>(time >> (56 - 8 * i));
    std::copy(iv16.begin(), iv16.end(), buf_.begin() + 9);
    absorb(kHeaderBytes);
}

// The bytes must already lie at buf_ + used_, so hashing comes before used_ moves. Once hashed
// they can leave the buffer without affecting the tag.
void TokenWriter::absorb(std::size_t n) {
    hmac_.update(ByteView(buf_.data() + used_, n));
    used_ += n;
}

// Sends the longest multiple of 3 and moves the 0 to 2 bytes left over to the front. With 196633
// bytes held, 196632 go out and one stays.
void TokenWriter::flush_thirds() {
    const std::size_t whole = used_ - used_ % 3;
    sink_(ByteView(buf_.data(), whole));
    std::memmove(buf_.data(), buf_.data() + whole, used_ - whole);
    used_ -= whole;
}

void TokenWriter::update(ByteView plaintext) {
    if (finished_) throw std::logic_error("fernet::TokenWriter::update after finish");
    while (!plaintext.empty()) {
        const std::size_t piece = std::min(plaintext.size(), kPieceBytes);
        absorb(cipher_.update(plaintext.first(piece), buf_.data() + used_));
        plaintext = plaintext.subspan(piece);
        if (used_ >= kEmitBytes) flush_thirds();
    }
}

void TokenWriter::finish() {
    if (finished_) throw std::logic_error("fernet::TokenWriter::finish called twice");
    // Set before any work, so if the sink throws, a retry cannot pad and tag the token a second
    // time.
    finished_ = true;
    absorb(cipher_.finish(buf_.data() + used_));
    const auto tag = hmac_.finish();
    std::copy(tag.begin(), tag.end(), buf_.begin() + static_cast<std::ptrdiff_t>(used_));
    // The tag is not part of what it authenticates, so used_ advances here directly instead of
    // through absorb.
    used_ += tag.size();
    sink_(ByteView(buf_.data(), used_));
    used_ = 0;
}

std::string encrypt_at(std::string_view key_text, ByteView plaintext, std::uint64_t time, ByteView iv16) {
    std::string token(token_size(plaintext.size()), '\0');
    std::size_t pos = 0;
    // Pieces before the last encode without '=' padding, so writing each at pos gives the same
    // text as encoding the whole token at once.
    TokenWriter writer(key_text, time, iv16, [&](ByteView raw) {
        base64::encode_urlsafe_to(raw, token.data() + pos);
        pos += base64::encoded_size(raw.size());
    });
    writer.update(plaintext);
    writer.finish();
    if (pos != token.size()) throw std::logic_error("fernet token length mismatch");
    return token;
}

std::string encrypt(std::string_view key_text, ByteView plaintext) {
    const Bytes iv = ossl::random_bytes(kIvBytes);
    return encrypt_at(key_text, plaintext, now_seconds(), iv);
}

// ---- Reading ----------------------------------------------------------------------------------

std::span<std::uint8_t> decrypt_in_place(std::string_view key_text, std::span<std::uint8_t> raw) {
    const SecretBytes key = decode_key(key_text);
    return decrypt_in_place(ByteView(key), raw);
}

std::span<std::uint8_t> decrypt_in_place(ByteView key, std::span<std::uint8_t> raw) {
    const ByteView mac_key = signing_key(key);
    // The length check also guarantees that the body below has at least one block, which
    // body.back() relies on.
    if (raw.size() < kMinRawToken || raw[0] != kVersion) invalid_token();

    const std::size_t signed_len = raw.size() - kMacBytes;
    ossl::HmacSha256 hmac(mac_key);
    hmac.update(ByteView(raw.data(), signed_len));
    const auto tag = hmac.finish();
    // CRYPTO_memcmp takes the same time wherever the tags differ, unlike memcmp.
    if (CRYPTO_memcmp(tag.data(), raw.data() + signed_len, kMacBytes) != 0) invalid_token();

    const std::span<std::uint8_t> body = raw.subspan(kHeaderBytes, signed_len - kHeaderBytes);
    if (body.size() % kBlock != 0) invalid_token();
    // The IV sits in the header, just before the body, so decrypting in place does not overwrite
    // it.
    ossl::aes128cbc_decrypt_in_place(encryption_key(key), ByteView(raw.data() + 9, kIvBytes), body);

    // PKCS7: the last byte p (1..16) names how many final bytes all equal p. The HMAC already
    // holds, so this is no padding oracle; it still runs the same steps for every p.
    const std::uint8_t p = body.back();
    unsigned bad = static_cast<unsigned>(p == 0) | static_cast<unsigned>(p > kBlock);
    // All 16 positions are visited and the mask drops those outside the padding: for p = 3, only i
    // = 0, 1 and 2 can set bad.
    for (std::size_t i = 0; i < kBlock; ++i) {
        const unsigned in_padding = static_cast<unsigned>(i < p);
        bad |= in_padding & static_cast<unsigned>(body[body.size() - 1 - i] != p);
    }
    if (bad != 0) {
        secure_wipe(body.data(), body.size());
        invalid_token();
    }
    // A full block of padding, p = 16, on a 16-byte body leaves an empty plaintext.
    return body.first(body.size() - p);
}

SecretBytes decrypt(std::string_view key_text, std::string_view token) {
    // The key is decoded first, so a bad key is reported as InvalidValue even when the token is
    // malformed too.
    const SecretBytes key = decode_key(key_text);
    Bytes raw;
    if (!base64::decode_urlsafe(token, raw)) invalid_token();
    try {
        const std::span<std::uint8_t> plain = decrypt_in_place(ByteView(key), raw);
        SecretBytes out(plain.begin(), plain.end());
        secure_wipe(raw.data(), raw.size());
        return out;
    } catch (...) {
        // raw may already hold decrypted bytes, so it is wiped here as well, for instance when
        // allocating the result fails.
        secure_wipe(raw.data(), raw.size());
        throw;
    }
}

}  // namespace orrelin::fernet
