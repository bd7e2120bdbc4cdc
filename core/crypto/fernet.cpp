#include "core/crypto/fernet.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/base/scope.hpp"
#include "core/crypto/openssl.hpp"
#include "core/stream/pieces.hpp"
#include "core/text/base64.hpp"

namespace orrelin::fernet {

namespace {

// Plaintext is encrypted, and raw tokens authenticated and decrypted, at most this much at a
// time: it bounds the buffers and keeps each piece in the cache between its passes.
constexpr std::size_t kPieceBytes = stream::kCipherPiece;
constexpr std::size_t kBlock = ossl::kAesBlockBytes;
static_assert(kPieceBytes % kBlock == 0);
constexpr std::size_t kMinRawToken = kHeaderBytes + kBlock + kMacBytes;
// The most TokenWriter emits at once: the bytes held from before (the header at first) and a
// piece's ciphertext, or at the end the held bytes, the padded block and the tag.
constexpr std::size_t kMaxRawPiece = kHeaderBytes + kPieceBytes + kBlock;
static_assert(kMaxRawPiece >= 2 + kBlock + kMacBytes);
// Member text decoded at a time by DataOpener.
constexpr std::size_t kTextChunk = 128 * 1024;

constexpr const char* kBadKey = "Fernet key must be 32 url-safe base64-encoded bytes.";

[[noreturn]] void invalid_token() {
    fail(ErrorKind::InvalidToken);
}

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
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// PKCS7: the last byte p (1..16) names how many final bytes all equal p. Returns p, or 0 when the
// block is not padded so. The HMAC already holds, so this is no padding oracle; it still runs the
// same steps for every p.
std::size_t padding_of(const std::uint8_t* block) noexcept {
    const std::uint8_t p = block[kBlock - 1];
    unsigned bad = static_cast<unsigned>(p == 0) | static_cast<unsigned>(p > kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
        const unsigned in_padding = static_cast<unsigned>(i < p);
        bad |= in_padding & static_cast<unsigned>(block[kBlock - 1 - i] != p);
    }
    return bad != 0 ? 0 : p;
}

// Writes one token's raw bytes in pieces, for plaintexts too large to hold twice: the one writer
// under encrypt_at() and DataSealer.
//
// Every piece passed to the sink before the last one has a length that is a multiple of 3, so
// the caller can URL-safe-Base64-encode each piece on its own and concatenate the results into
// the token text. Pieces are at most kMaxRawPiece bytes; the last is emitted by finish().
class TokenWriter {
public:
    using Sink = std::function<void(ByteView raw)>;

    // InvalidValue for a key that is not 32 bytes or an IV that is not 16.
    TokenWriter(ByteView key, std::uint64_t time, ByteView iv16, Sink sink)
        : hmac_(signing_key(key)),
          cipher_(encryption_key(key), iv16),
          sink_(std::move(sink)),
          buf_(kMaxRawPiece + kMacBytes) {
        buf_[0] = kVersion;
        for (int i = 0; i < 8; ++i) buf_[1 + i] = static_cast<std::uint8_t>(time >> (56 - 8 * i));
        std::copy(iv16.begin(), iv16.end(), buf_.begin() + 9);
        absorb(kHeaderBytes);
    }

    void update(ByteView plaintext) {
        if (finished_) throw std::logic_error("fernet::TokenWriter::update after finish");
        while (!plaintext.empty()) {
            const std::size_t piece = std::min(plaintext.size(), kPieceBytes);
            absorb(cipher_.update(plaintext.first(piece), buf_.data() + used_));
            plaintext = plaintext.subspan(piece);
            emit_thirds();
        }
    }

    // Emits the padding block, the HMAC and everything still held. Call once; no update after it.
    void finish() {
        if (finished_) throw std::logic_error("fernet::TokenWriter::finish called twice");
        finished_ = true;
        absorb(cipher_.finish(buf_.data() + used_));
        const auto tag = hmac_.finish();
        std::copy(tag.begin(), tag.end(), buf_.begin() + static_cast<std::ptrdiff_t>(used_));
        used_ += tag.size();
        sink_(ByteView(buf_.data(), used_));
        used_ = 0;
    }

private:
    // The n bytes just appended to buf_ join the HMAC.
    void absorb(std::size_t n) {
        hmac_.update(ByteView(buf_.data() + used_, n));
        used_ += n;
    }

    void emit_thirds() {
        const std::size_t whole = used_ - used_ % 3;
        if (whole == 0) return;
        sink_(ByteView(buf_.data(), whole));
        std::memmove(buf_.data(), buf_.data() + whole, used_ - whole);
        used_ -= whole;
    }

    ossl::HmacSha256 hmac_;
    ossl::Aes128CbcEncryptor cipher_;
    Sink sink_;
    std::vector<std::uint8_t> buf_;  // ciphertext waiting to be emitted
    std::size_t used_ = 0;
    bool finished_ = false;
};

// Reads one raw token in pieces: the one reader under decrypt() and DataOpener. The body's blocks are
// authenticated and decrypted in place as they come, all but the last 48 bytes (the padded block and the
// tag), which finish() checks before the last plaintext goes to the sink. Every fault of the token is
// InvalidToken from finish().
class TokenReader {
public:
    using Sink = std::function<void(ByteView plaintext)>;

    TokenReader(ByteView key, Sink sink)
        : hmac_(signing_key(key)),
          aes_key_(encryption_key(key).begin(), encryption_key(key).end()),
          sink_(std::move(sink)) {}
    TokenReader(const TokenReader&) = delete;
    TokenReader& operator=(const TokenReader&) = delete;
    ~TokenReader() { secure_wipe(held_.data(), held_.size()); }

    // `raw` is decrypted in place where whole blocks allow; the sink sees plaintext there.
    void update(std::span<std::uint8_t> raw) {
        if (header_used_ < kHeaderBytes) {
            const std::size_t n = std::min(raw.size(), kHeaderBytes - header_used_);
            std::copy_n(raw.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(header_used_));
            header_used_ += n;
            raw = raw.subspan(n);
            if (header_used_ < kHeaderBytes) return;
            hmac_.update(header_);
            cipher_.emplace(aes_key_, ByteView(header_).subspan(9, kIvBytes));
            secure_wipe(aes_key_.data(), aes_key_.size());
        }
        const std::size_t avail = held_n_ + raw.size();
        if (avail < kTail + kBlock) {
            std::copy(raw.begin(), raw.end(), held_.begin() + static_cast<std::ptrdiff_t>(held_n_));
            held_n_ = avail;
            return;
        }
        // Whole blocks from the body's start, leaving at least the last kTail bytes held.
        const std::size_t ready = (avail - kTail) / kBlock * kBlock;
        if (ready <= held_n_) {
            release_held(ready);
        } else {
            const std::size_t top_up = (kBlock - held_n_ % kBlock) % kBlock;  // ready >= held_n_ + top_up
            std::copy_n(raw.begin(), top_up, held_.begin() + static_cast<std::ptrdiff_t>(held_n_));
            held_n_ += top_up;
            raw = raw.subspan(top_up);
            const std::size_t from_raw = ready - held_n_;
            release_held(held_n_);
            release(raw.first(from_raw));
            raw = raw.subspan(from_raw);
        }
        std::copy(raw.begin(), raw.end(), held_.begin() + static_cast<std::ptrdiff_t>(held_n_));
        held_n_ += raw.size();
    }

    void finish() {
        if (finished_) throw std::logic_error("fernet: a token finished twice");
        finished_ = true;
        if (header_used_ < kHeaderBytes || header_[0] != kVersion ||
            body_done_ + held_n_ < kMinRawToken - kHeaderBytes)
            invalid_token();
        // Here held_n_ >= kTail: every release leaves that much.
        const std::size_t signed_n = held_n_ - kMacBytes;
        hmac_.update(ByteView(held_.data(), signed_n));
        const auto tag = hmac_.finish();
        if (CRYPTO_memcmp(tag.data(), held_.data() + signed_n, kMacBytes) != 0) invalid_token();
        // The body is whole blocks only if what is held is one (body_done_ is whole blocks).
        if (signed_n != kBlock) invalid_token();
        cipher_->update_in_place(std::span(held_.data(), kBlock));
        const std::size_t p = padding_of(held_.data());
        if (p == 0) invalid_token();
        sink_(ByteView(held_.data(), kBlock - p));
        secure_wipe(held_.data(), held_.size());
    }

private:
    static constexpr std::size_t kTail = kBlock + kMacBytes;

    // Authenticates, decrypts and hands on whole blocks of the body, a piece at a time.
    void release(std::span<std::uint8_t> blocks) {
        while (!blocks.empty()) {
            const std::span<std::uint8_t> piece = blocks.first(std::min(blocks.size(), kPieceBytes));
            hmac_.update(piece);
            cipher_->update_in_place(piece);
            body_done_ += piece.size();
            sink_(piece);
            blocks = blocks.subspan(piece.size());
        }
    }

    // The first n held bytes (whole blocks); the rest move to the front.
    void release_held(std::size_t n) {
        if (n == 0) return;
        release(std::span(held_.data(), n));
        std::memmove(held_.data(), held_.data() + n, held_n_ - n);
        held_n_ -= n;
        secure_wipe(held_.data() + held_n_, n);
    }

    ossl::HmacSha256 hmac_;
    SecretBytes aes_key_;  // until the IV is known
    std::optional<ossl::Aes128CbcDecryptor> cipher_;
    Sink sink_;
    std::array<std::uint8_t, kHeaderBytes> header_{};
    std::size_t header_used_ = 0;
    // Body bytes not yet released: fewer than kTail + kBlock after every update.
    std::array<std::uint8_t, kTail + 2 * kBlock> held_{};
    std::size_t held_n_ = 0;
    std::uint64_t body_done_ = 0;  // body bytes released, whole blocks
    bool finished_ = false;
};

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

std::string encrypt_at(std::string_view key_text, ByteView plaintext, std::uint64_t time, ByteView iv16) {
    const SecretBytes key = decode_key(key_text);
    std::string token(token_size(plaintext.size()), '\0');
    std::size_t pos = 0;
    TokenWriter writer(key, time, iv16, [&](ByteView raw) {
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

struct DataSealer::Impl {
    Impl(ByteView key, std::uint64_t time, ByteView iv16, TextSink text_sink)
        : sink(std::move(text_sink)),
          token_text(base64::Encoder::room(kMaxRawPiece), '\0'),
          text(base64::Encoder::room(token_text.size()), '\0'),
          writer(key, time, iv16,
                 [this](ByteView raw) { put_token_text(inner.update(raw, token_text.data())); }) {}

    // The token's next n characters, from token_text, encoded once more.
    void put_token_text(std::size_t n) {
        const std::size_t m = outer.update(as_bytes(std::string_view(token_text.data(), n)), text.data());
        if (m != 0) sink(std::string_view(text.data(), m));
    }

    TextSink sink;
    base64::Encoder inner{true}, outer{false};
    std::string token_text, text;
    TokenWriter writer;  // last: its sink uses the members above
};

DataSealer::DataSealer(ByteView key, std::uint64_t time, ByteView iv16, TextSink sink)
    : impl_(std::make_unique<Impl>(key, time, iv16, std::move(sink))) {}
DataSealer::DataSealer(DataSealer&&) noexcept = default;
DataSealer& DataSealer::operator=(DataSealer&&) noexcept = default;
DataSealer::~DataSealer() = default;

void DataSealer::update(ByteView plaintext) {
    impl_->writer.update(plaintext);
}

void DataSealer::finish() {
    Impl& s = *impl_;
    s.writer.finish();
    const std::size_t n = s.inner.finish(s.token_text.data());
    std::size_t m = s.outer.update(as_bytes(std::string_view(s.token_text.data(), n)), s.text.data());
    m += s.outer.finish(s.text.data() + m);
    if (m != 0) s.sink(std::string_view(s.text.data(), m));
}

std::uint64_t DataSealer::text_size(std::uint64_t plaintext_bytes) noexcept {
    const std::uint64_t raw = kHeaderBytes + (plaintext_bytes / kBlock + 1) * kBlock + kMacBytes;
    const std::uint64_t token = (raw + 2) / 3 * 4;
    return (token + 2) / 3 * 4;
}

// ---- Reading ----------------------------------------------------------------------------------

SecretBytes decrypt(std::string_view key_text, std::string_view token) {
    const SecretBytes key = decode_key(key_text);
    Bytes raw;
    if (!base64::decode_urlsafe(token, raw)) invalid_token();
    const ScopeExit wipe_raw([&] { secure_wipe(raw.data(), raw.size()); });  // decrypted in place
    SecretBytes out;
    out.reserve(raw.size());  // no reallocation can leave a copy behind
    TokenReader reader(key, [&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
    reader.update(raw);
    reader.finish();
    return out;
}

struct DataOpener::Impl {
    Impl(ByteView key, PlainSink sink) {
        if (key.empty()) return;
        reader.emplace(key, std::move(sink));
        raw.resize(base64::Decoder::room(token_text.size()));
    }

    base64::Decoder outer{false}, inner{true};
    Bytes token_text = Bytes(base64::Decoder::room(kTextChunk));
    SecretBytes raw;  // the token's bytes, then its plaintext
    std::optional<TokenReader> reader;
    bool base64_checked = false;
};

DataOpener::DataOpener(ByteView key, PlainSink sink) {
    if (!key.empty() && key.size() != kKeyBytes) fail(ErrorKind::InvalidValue, kBadKey);
    impl_ = std::make_unique<Impl>(key, std::move(sink));
}
DataOpener::DataOpener(DataOpener&&) noexcept = default;
DataOpener& DataOpener::operator=(DataOpener&&) noexcept = default;
DataOpener::~DataOpener() = default;

void DataOpener::update(std::string_view text) {
    Impl& s = *impl_;
    while (!text.empty()) {
        const std::string_view piece = text.substr(0, kTextChunk);
        text.remove_prefix(piece.size());
        const std::size_t n = s.outer.update(piece, s.token_text.data());
        if (!s.reader || n == 0) continue;
        const std::size_t m = s.inner.update(as_text(ByteView(s.token_text.data(), n)), s.raw.data());
        if (m != 0) s.reader->update(std::span(s.raw.data(), m));
    }
}

void DataOpener::finish_base64() {
    Impl& s = *impl_;
    if (!s.base64_checked && !s.outer.finish()) s.outer.throw_error();
    s.base64_checked = true;
}

void DataOpener::finish_token() {
    finish_base64();
    Impl& s = *impl_;
    if (!s.reader) throw std::logic_error("fernet::DataOpener: no key to check the token with");
    if (!s.inner.finish()) invalid_token();
    s.reader->finish();
}

}  // namespace orrelin::fernet
