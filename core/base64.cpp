// Base64 with table lookups: 3 bytes -> two 12-bit lookups when encoding, 4 characters ->
// one OR of four 32-bit lookups when decoding, falling back to a character-by-character
// reader (Python's binascii rules) only around skipped characters and padding.
#include "core/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace orrelin::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two output characters for every 12-bit value.
using PairTable = std::array<char, 2 * 4096>;

// Entry v holds the character for its upper six bits, then the one for its lower six. For v =
// 0x4d6 these are 19 and 22, "TW" in both alphabets.
constexpr PairTable make_pairs(const char* alphabet) {
    PairTable t{};
    for (int v = 0; v < 4096; ++v) {
        t[2 * v] = alphabet[v >> 6];
        t[2 * v + 1] = alphabet[v & 63];
    }
    return t;
}

constexpr PairTable kStandardPairs = make_pairs(kStandard);
constexpr PairTable kUrlSafePairs = make_pairs(kUrlSafe);

// The caller provides encoded_size(in.size()) characters at out; no terminator is written. "Man"
// is 0x4d616e: the upper half 0x4d6 gives "TW", the lower half 0x16e gives "Fu".
void encode_with(ByteView in, char* out, const PairTable& pairs, const char* alphabet) noexcept {
    const std::uint8_t* p = in.data();
    std::size_t n = in.size();
    const char* t = pairs.data();
    // Four groups a round; the next loop takes the up to three whole groups that remain.
    for (; n >= 12; n -= 12, p += 12, out += 16) {
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t v =
                (std::uint32_t{p[3 * k]} << 16) | (std::uint32_t{p[3 * k + 1]} << 8) | p[3 * k + 2];
            std::memcpy(out + 4 * k, t + 2 * (v >> 12), 2);
            std::memcpy(out + 4 * k + 2, t + 2 * (v & 0xfff), 2);
        }
    }
    for (; n >= 3; n -= 3, p += 3, out += 4) {
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        std::memcpy(out, t + 2 * (v >> 12), 2);
        std::memcpy(out + 2, t + 2 * (v & 0xfff), 2);
    }
    // One or two bytes are left over, and the missing low bits of the last character are zero. "M"
    // gives 19 and 16, so "TQ=="; "Ma" gives 19, 22 and 4, so "TWE=".
    if (n == 1) {
        out[0] = alphabet[p[0] >> 2];
        out[1] = alphabet[(p[0] & 3) << 4];
        out[2] = '=';
        out[3] = '=';
    } else if (n == 2) {
        out[0] = alphabet[p[0] >> 2];
        out[1] = alphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
        out[2] = alphabet[(p[1] & 15) << 2];
        out[3] = '=';
    }
}

// Decoding tables: kData maps a byte to its 6-bit value or kSkip; the four Quad tables place
// a character's bits at its position in the 3 output bytes (little end first) so that one OR
// of four lookups gives the 24 bits, and any non-data character sets bit 24 or above.
constexpr std::uint8_t kSkip = 0xff;
// Valid table entries use bits 0 to 23 only, so an OR of four lookups reaches this value exactly
// when at least one character was not data.
constexpr std::uint32_t kBad = 0x01000000;

struct DecodeTables {
    std::array<std::uint8_t, 256> data{};
    std::array<std::uint32_t, 256> q0{}, q1{}, q2{}, q3{};
};

constexpr DecodeTables make_decode(bool urlsafe) {
    DecodeTables t{};
    for (auto& d : t.data) d = kSkip;
    for (int i = 0; i < 64; ++i) {
        t.data[static_cast<std::uint8_t>(kStandard[i])] = static_cast<std::uint8_t>(i);
        // Added on top of the standard entries, so "+" and "/" stay readable; the 62 shared
        // characters just get the same value again.
        if (urlsafe) t.data[static_cast<std::uint8_t>(kUrlSafe[i])] = static_cast<std::uint8_t>(i);
    }
    for (int c = 0; c < 256; ++c) {
        const std::uint32_t v = t.data[c];
        if (v == kSkip) {
            t.q0[c] = t.q1[c] = t.q2[c] = t.q3[c] = kBad;
            continue;
        }
        // The first output byte sits in bits 0 to 7, the second in 8 to 15, the third in 16 to 23,
        // and the middle two characters are split across two bytes. "TWFu" (19, 22, 5, 46) gives
        // 0x4c, 0x6001, 0x400100 and 0x2e0000, together 0x6e614d: written low byte first, "Man".
        t.q0[c] = v << 2;
        t.q1[c] = (v >> 4) | ((v & 0x0f) << 12);
        t.q2[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
        t.q3[c] = v << 16;
    }
    return t;
}

constexpr DecodeTables kStandardDecode = make_decode(false);
constexpr DecodeTables kUrlSafeDecode = make_decode(true);

enum class DecodeStatus { ok, one_extra, bad_padding, non_ascii };

// Decodes into out (room for text.size() / 4 * 3 + 3 bytes); sets `written`.
// Mirrors binascii.a2b_base64 in its non-strict mode, plus the ASCII check that
// base64.b64decode applies to text when `ascii_only`.
DecodeStatus decode_into(std::string_view text, const DecodeTables& t, bool ascii_only, std::uint8_t* out,
                         std::size_t& written) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::uint8_t* const start = out;
    std::size_t i = 0;
    // quad counts the data characters of the current group (0 to 3), and left keeps their bits
    // that have not yet filled an output byte.
    int quad = 0;
    int pads = 0;
    std::uint32_t left = 0;
    bool ended = false;
    while (true) {
        // Tried again whenever a group is complete, so a line break costs one pass through the
        // slow path below, after which whole groups are read from the new offset.
        if (quad == 0) {
            // Fast path: whole groups of four data characters. pads is 0 here: it only
            // grows while quad >= 2 and every data character resets it.
            while (i + 8 <= n) {
                const std::uint32_t a = t.q0[p[i]] | t.q1[p[i + 1]] | t.q2[p[i + 2]] | t.q3[p[i + 3]];
                const std::uint32_t b = t.q0[p[i + 4]] | t.q1[p[i + 5]] | t.q2[p[i + 6]] | t.q3[p[i + 7]];
                // Checked before anything is written or advanced, so on a break the same eight
                // characters are read again below. "=" counts as bad here too, which leaves
                // padding to the slow path.
                if ((a | b) >= kBad) break;
                out[0] = static_cast<std::uint8_t>(a);
                out[1] = static_cast<std::uint8_t>(a >> 8);
                out[2] = static_cast<std::uint8_t>(a >> 16);
                out[3] = static_cast<std::uint8_t>(b);
                out[4] = static_cast<std::uint8_t>(b >> 8);
                out[5] = static_cast<std::uint8_t>(b >> 16);
                out += 6;
                i += 8;
            }
            // Takes a last single group, or the good first half of eight characters whose second
            // half failed.
            if (i + 4 <= n) {
                const std::uint32_t a = t.q0[p[i]] | t.q1[p[i + 1]] | t.q2[p[i + 2]] | t.q3[p[i + 3]];
                if (a < kBad) {
                    out[0] = static_cast<std::uint8_t>(a);
                    out[1] = static_cast<std::uint8_t>(a >> 8);
                    out[2] = static_cast<std::uint8_t>(a >> 16);
                    out += 3;
                    i += 4;
                    continue;
                }
            }
        }
        if (i >= n) break;
        const std::uint8_t c = p[i++];
        if (c == '=') {
            // Two data characters need two "=" and three need one: "TQ==" ends at 2 + 2, "TWE=" at
            // 3 + 1. With fewer than two data characters the short circuit leaves pads at 0 and
            // the "=" is skipped.
            if (quad >= 2 && quad + ++pads >= 4) {
                ended = true;
                break;
            }
            continue;
        }
        const std::uint8_t v = t.data[c];
        if (v == kSkip) {
            if (c >= 0x80 && ascii_only) return DecodeStatus::non_ascii;
            continue;
        }
        // Data after an unfinished padding cancels it: "TQ=E" continues as the group "TQE" and
        // then needs a single "=" to end.
        pads = 0;
        // The first character of a group yields no byte, each later one completes one. For "TQ":
        // left is 19, then 19 << 2 | 16 >> 4 = 77, "M", and the four spare bits stay in left,
        // dropped if padding ends the group.
        switch (quad) {
            case 0:
                quad = 1;
                left = v;
                break;
            case 1:
                quad = 2;
                *out++ = static_cast<std::uint8_t>((left << 2) | (v >> 4));
                left = v & 0x0f;
                break;
            case 2:
                quad = 3;
                *out++ = static_cast<std::uint8_t>((left << 4) | (v >> 2));
                left = v & 0x03;
                break;
            default:
                quad = 0;
                *out++ = static_cast<std::uint8_t>((left << 6) | v);
                left = 0;
                break;
        }
    }
    // Decoding stopped at the closing "=", so the rest of the text is scanned here just for the
    // ASCII rule; its characters are otherwise ignored.
    if (ended && ascii_only) {
        for (; i < n; ++i) {
            if (p[i] >= 0x80) return DecodeStatus::non_ascii;
        }
    }
    written = static_cast<std::size_t>(out - start);
    // A lone character carries six bits, less than a byte, so no padding could complete it; two or
    // three merely lack their "=".
    if (!ended && quad == 1) return DecodeStatus::one_extra;
    if (!ended && quad != 0) return DecodeStatus::bad_padding;
    return DecodeStatus::ok;
}

[[noreturn]] void fail_decode(DecodeStatus status, std::size_t written) {
    switch (status) {
        case DecodeStatus::non_ascii:
            fail(ErrorKind::Base64Error, "string argument should contain only ASCII characters");
        case DecodeStatus::one_extra:
            // With one character left over, written counts whole groups only, so the number of
            // data characters follows from it: "TWFuT" wrote 3 bytes, and 3 / 3 * 4 + 1 = 5.
            fail(ErrorKind::Base64Error, "Invalid base64-encoded string: number of data characters (" +
                                             std::to_string(written / 3 * 4 + 1) +
                                             ") cannot be 1 more than a multiple of 4");
        default:
            fail(ErrorKind::Base64Error, "Incorrect padding");
    }
}

// Buffer decides whether the memory is wiped on release. With SecretBytes that also covers bytes
// already decoded when fail_decode throws, because the vector is destroyed during unwinding.
template <class Buffer>
Buffer decode_standard(std::string_view text) {
    // Room for the whole groups plus one more, as the text may end in a partial group; shrinking
    // to the written size later does not reallocate.
    Buffer out(text.size() / 4 * 3 + 3);
    std::size_t written = 0;
    const DecodeStatus status = decode_into(text, kStandardDecode, true, out.data(), written);
    if (status != DecodeStatus::ok) fail_decode(status, written);
    out.resize(written);
    return out;
}

}  // namespace

std::string encode(ByteView in) {
    std::string out(encoded_size(in.size()), '\0');
    encode_to(in, out.data());
    return out;
}

void encode_to(ByteView in, char* out) noexcept {
    encode_with(in, out, kStandardPairs, kStandard);
}

Bytes decode(std::string_view text) {
    return decode_standard<Bytes>(text);
}

SecretBytes decode_secret(std::string_view text) {
    return decode_standard<SecretBytes>(text);
}

std::string encode_urlsafe(ByteView in) {
    std::string out(encoded_size(in.size()), '\0');
    encode_urlsafe_to(in, out.data());
    return out;
}

void encode_urlsafe_to(ByteView in, char* out) noexcept {
    encode_with(in, out, kUrlSafePairs, kUrlSafe);
}

// Reuses the storage of out, which is left empty on failure. text must not view out itself, since
// the resize may move that storage and decoding overwrites it.
bool decode_urlsafe(std::string_view text, Bytes& out) {
    out.resize(text.size() / 4 * 3 + 3);
    std::size_t written = 0;
    const DecodeStatus status = decode_into(text, kUrlSafeDecode, false, out.data(), written);
    if (status != DecodeStatus::ok) {
        out.clear();
        return false;
    }
    out.resize(written);
    return true;
}

}  // namespace orrelin::base64
