// Base64 with table lookups: 3 bytes -> two 12-bit lookups when encoding, 4 characters ->
// one OR of four 32-bit lookups when decoding, falling back to a character-by-character
// reader (Python's binascii rules) only around skipped characters and padding; a run of skipped
// characters (line breaks, blanks) is passed over by a scan as fast as the decoding itself.
#include "core/text/base64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/base/cpu.hpp"
#include "core/text/scan.hpp"
#include "core/text/swar.hpp"

#if ORRELIN_X86_SIMD && !defined(ORRELIN_BASE64_NO_SIMD)
#include <immintrin.h>
#define ORRELIN_BASE64_AVX2 1
#endif

namespace orrelin::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two output characters for every 12-bit value.
using PairTable = std::array<char, 2 * 4096>;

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

#ifdef ORRELIN_BASE64_AVX2
bool have_avx2() noexcept {
    return cpu::has(cpu::Feature::Avx2);
}

// 24 bytes -> 32 characters per step, while at least 28 bytes remain (each step reads 4 bytes
// past its 24). Returns the number of bytes encoded, a multiple of 24. `last62` and `last63` are
// the alphabet's last two characters.
ORRELIN_TARGET("avx2")
std::size_t encode_blocks_avx2(const std::uint8_t* p, std::size_t n, char* out, char last62,
                               char last63) noexcept {
    // Each 32-bit word gets the bytes b, a, c, b of one group a b c: the four 6-bit fields then
    // sit where one multiply-high and one multiply-low can move them to byte boundaries.
    const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                             1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i mask_ac = _mm256_set1_epi32(0x0fc0fc00), mul_ac = _mm256_set1_epi32(0x04000040);
    const __m256i mask_bd = _mm256_set1_epi32(0x003f03f0), mul_bd = _mm256_set1_epi32(0x01000010);
    // Values 0..63 to characters: an offset picked by the value's range. Index 13: A-Z; 0: a-z;
    // 1..10: 0-9; 11: value 62; 12: value 63.
    const auto off62 = static_cast<char>(last62 - 62), off63 = static_cast<char>(last63 - 63);
    const __m256i offsets =
        _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, off62, off63, 65, 0, 0,  //
                         71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, off62, off63, 65, 0, 0);
    const __m256i fifty_one = _mm256_set1_epi8(51), twenty_six = _mm256_set1_epi8(26),
                  thirteen = _mm256_set1_epi8(13);
    std::size_t i = 0;
    for (; i + 28 <= n; i += 24, out += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12));
        const __m256i in = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), shuffle);
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, mask_ac), mul_ac);
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, mask_bd), mul_bd);
        const __m256i values = _mm256_or_si256(ac, bd);
        __m256i range = _mm256_subs_epu8(values, fifty_one);
        range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(twenty_six, values), thirteen));
        const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), values);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    }
    return i;
}
#endif

void encode_with(ByteView in, char* out, const PairTable& pairs, const char* alphabet) noexcept {
    const std::uint8_t* p = in.data();
    std::size_t n = in.size();
    const char* t = pairs.data();
#ifdef ORRELIN_BASE64_AVX2
    if (n >= 28 && have_avx2()) {
        const std::size_t done = encode_blocks_avx2(p, n, out, alphabet[62], alphabet[63]);
        p += done;
        n -= done;
        out += done / 3 * 4;
    }
#endif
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
        if (urlsafe) t.data[static_cast<std::uint8_t>(kUrlSafe[i])] = static_cast<std::uint8_t>(i);
    }
    for (int c = 0; c < 256; ++c) {
        const std::uint32_t v = t.data[c];
        if (v == kSkip) {
            t.q0[c] = t.q1[c] = t.q2[c] = t.q3[c] = kBad;
            continue;
        }
        t.q0[c] = v << 2;
        t.q1[c] = (v >> 4) | ((v & 0x0f) << 12);
        t.q2[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
        t.q3[c] = v << 16;
    }
    return t;
}

constexpr DecodeTables kStandardDecode = make_decode(false);
constexpr DecodeTables kUrlSafeDecode = make_decode(true);

// Writes the low 6 bytes of x, little end first. May touch two bytes past them: the output
// buffer always has that room while whole groups remain (see decode_into).
inline void store6(std::uint8_t* out, std::uint64_t x) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &x, 8);
    } else {
        for (int k = 0; k < 6; ++k) out[k] = static_cast<std::uint8_t>(x >> (8 * k));
    }
}

#ifdef ORRELIN_BASE64_AVX2
// 32 characters -> 24 bytes per step while every character is a data character. Returns the
// characters consumed (a multiple of 32). Stops 40 characters before the end so that its
// 16-byte stores stay inside the output buffer (see decode_into).
ORRELIN_TARGET("avx2")
std::size_t decode_blocks_avx2(const std::uint8_t* p, std::size_t n, std::uint8_t* out,
                               bool urlsafe) noexcept {
    const __m256i pack1 = _mm256_set1_epi32(0x01400140);  // a * 64 + b, c * 64 + d
    const __m256i pack2 = _mm256_set1_epi32(0x00011000);  // ab * 4096 + cd
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                           5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t i = 0;
    while (i + 40 <= n) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        // Signed compares: bytes from 0x80 up are negative and fall in no range.
        const __m256i upper = _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(0x40)),
                                               _mm256_cmpgt_epi8(_mm256_set1_epi8(0x5b), c));
        const __m256i lower = _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(0x60)),
                                               _mm256_cmpgt_epi8(_mm256_set1_epi8(0x7b), c));
        const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(0x2f)),
                                               _mm256_cmpgt_epi8(_mm256_set1_epi8(0x3a), c));
        __m256i v62 = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+'));
        __m256i v63 = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
        if (urlsafe) {
            v62 = _mm256_or_si256(v62, _mm256_cmpeq_epi8(c, _mm256_set1_epi8('-')));
            v63 = _mm256_or_si256(v63, _mm256_cmpeq_epi8(c, _mm256_set1_epi8('_')));
        }
        const __m256i valid =
            _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, _mm256_or_si256(v62, v63)));
        if (_mm256_movemask_epi8(valid) != -1) break;
        const __m256i offset = _mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi8(-65)),
                                               _mm256_or_si256(_mm256_and_si256(lower, _mm256_set1_epi8(-71)),
                                                               _mm256_and_si256(digit, _mm256_set1_epi8(4))));
        __m256i v = _mm256_add_epi8(c, offset);
        v = _mm256_blendv_epi8(v, _mm256_set1_epi8(62), v62);
        v = _mm256_blendv_epi8(v, _mm256_set1_epi8(63), v63);
        const __m256i bits = _mm256_madd_epi16(_mm256_maddubs_epi16(v, pack1), pack2);
        const __m256i bytes = _mm256_shuffle_epi8(bits, order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(bytes, 1));
        out += 24;
        i += 32;
    }
    return i;
}

// Bytes of c from lo to hi, signed: bytes above 0x7F are in no range.
ORRELIN_TARGET("avx2") inline __m256i in_range(__m256i c, char lo, char hi) noexcept {
    return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                            _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), c));
}

// The characters decoding does not skip, one bit per byte of c: data characters, "=", and bytes
// above 0x7F when `ascii_only`.
ORRELIN_TARGET("avx2") inline std::uint32_t kept_mask(__m256i c, bool urlsafe, bool ascii_only) noexcept {
    // '+' is 0x2B and '/' 0x2F, the digits 0x30..0x39 right after it.
    __m256i m = _mm256_or_si256(
        _mm256_or_si256(in_range(c, 'A', 'Z'), in_range(c, 'a', 'z')),
        _mm256_or_si256(in_range(c, '/', '9'), _mm256_or_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('+')),
                                                               _mm256_cmpeq_epi8(c, _mm256_set1_epi8('=')))));
    if (urlsafe)
        m = _mm256_or_si256(m, _mm256_or_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('-')),
                                               _mm256_cmpeq_epi8(c, _mm256_set1_epi8('_'))));
    auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
    if (ascii_only) bits |= static_cast<std::uint32_t>(_mm256_movemask_epi8(c));
    return bits;
}

ORRELIN_TARGET("avx2")
std::size_t skip_ignored_avx2(const std::uint8_t* p, std::size_t i, std::size_t n, bool urlsafe,
                              bool ascii_only) noexcept {
    while (i + 64 <= n) {
        const std::uint32_t a =
            kept_mask(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), urlsafe, ascii_only);
        const std::uint32_t b =
            kept_mask(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)), urlsafe, ascii_only);
        if (a != 0) return i + static_cast<std::size_t>(__builtin_ctz(a));
        if (b != 0) return i + 32 + static_cast<std::size_t>(__builtin_ctz(b));
        i += 64;
    }
    return i;
}

#endif

enum class DecodeStatus { ok, one_extra, bad_padding, non_ascii };

// Decodes one piece of text, going on from `s`, into `out` (room up to `out_end`); returns the
// bytes written. Mirrors binascii.a2b_base64 in its non-strict mode, plus the ASCII check that
// base64.b64decode applies to text when `ascii_only`.
//
// The vectorised and unrolled steps overrun the bytes they mean by a few (see store6), so each
// runs only while its stores stay before `out_end`. For a whole text (a fresh state) with room for
// text.size() / 4 * 3 + 3 bytes they always may.
std::size_t decode_piece(detail::DecodeState& s, std::string_view text, const DecodeTables& t,
                         bool ascii_only, std::uint8_t* out, const std::uint8_t* const out_end) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::uint8_t* const start = out;
    std::size_t i = 0;
    if (s.status != 0) return 0;
    int quad = s.quad;
    int pads = s.pads;
    std::uint32_t left = s.left;
    bool ended = s.ended;
    while (!ended) {
        if (quad == 0) {
            // Fast path: whole groups of four data characters. pads is 0 here: it only
            // grows while quad >= 2 and every data character resets it.
#ifdef ORRELIN_BASE64_AVX2
            if (i + 40 <= n && out_end - out >= 28 && have_avx2()) {
                // k steps store up to 24 k + 4 bytes and need 32 k + 8 characters.
                const std::size_t cap = (static_cast<std::size_t>(out_end - out) - 4) / 24 * 32 + 8;
                const std::size_t used =
                    decode_blocks_avx2(p + i, std::min(n - i, cap), out, &t == &kUrlSafeDecode);
                out += used / 32 * 24;
                i += used;
            }
#endif
            while (i + 16 <= n && out_end - out >= 14) {
                const std::uint64_t a = t.q0[p[i]] | t.q1[p[i + 1]] | t.q2[p[i + 2]] | t.q3[p[i + 3]];
                const std::uint64_t b = t.q0[p[i + 4]] | t.q1[p[i + 5]] | t.q2[p[i + 6]] | t.q3[p[i + 7]];
                const std::uint64_t c = t.q0[p[i + 8]] | t.q1[p[i + 9]] | t.q2[p[i + 10]] | t.q3[p[i + 11]];
                const std::uint64_t d = t.q0[p[i + 12]] | t.q1[p[i + 13]] | t.q2[p[i + 14]] | t.q3[p[i + 15]];
                if ((a | b | c | d) >= kBad) break;
                store6(out, a | (b << 24));
                store6(out + 6, c | (d << 24));
                out += 12;
                i += 16;
            }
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
            if (quad >= 2 && quad + ++pads >= 4) ended = true;
            continue;
        }
        const std::uint8_t v = t.data[c];
        if (v == kSkip) {
            if (c >= 0x80 && ascii_only) {
                s.status = static_cast<int>(DecodeStatus::non_ascii);
                return static_cast<std::size_t>(out - start);
            }
            i = detail::skip_ignored(text, i, &t == &kUrlSafeDecode, ascii_only);
            continue;
        }
        pads = 0;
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
    if (ended && ascii_only &&
        orrelin::text::find_non_ascii(text.data() + i, text.data() + n) != text.data() + n)
        s.status = static_cast<int>(DecodeStatus::non_ascii);
    s.quad = quad;
    s.pads = pads;
    s.left = left;
    s.ended = ended;
    return static_cast<std::size_t>(out - start);
}

// After the last piece.
DecodeStatus decode_end(const detail::DecodeState& s) noexcept {
    if (s.status != 0) return static_cast<DecodeStatus>(s.status);
    if (!s.ended && s.quad == 1) return DecodeStatus::one_extra;
    if (!s.ended && s.quad != 0) return DecodeStatus::bad_padding;
    return DecodeStatus::ok;
}

// A whole text into out (room for text.size() / 4 * 3 + 3 bytes).
DecodeStatus decode_into(std::string_view text, const DecodeTables& t, bool ascii_only, std::uint8_t* out,
                         std::size_t& written) noexcept {
    detail::DecodeState s;
    written = decode_piece(s, text, t, ascii_only, out, out + text.size() / 4 * 3 + 3);
    return decode_end(s);
}

[[noreturn]] void fail_decode(DecodeStatus status, std::uint64_t written) {
    switch (status) {
        case DecodeStatus::non_ascii:
            fail(ErrorKind::Base64Error, "string argument should contain only ASCII characters");
        case DecodeStatus::one_extra:
            fail(ErrorKind::Base64Error, "Invalid base64-encoded string: number of data characters (" +
                                             std::to_string(written / 3 * 4 + 1) +
                                             ") cannot be 1 more than a multiple of 4");
        default:
            fail(ErrorKind::Base64Error, "Incorrect padding");
    }
}

template <class Buffer>
Buffer decode_standard(std::string_view text) {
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

bool decode_urlsafe(std::string_view text, Bytes& out) {
    out.resize(text.size() / 4 * 3 + 3);
    std::size_t written = 0;
    const DecodeStatus status = decode_into(text, kUrlSafeDecode, false, out.data(), written);
    if (status != DecodeStatus::ok) {
        secure_wipe(out.data(), out.size());  // callers decode keys with this too
        out.clear();
        return false;
    }
    out.resize(written);
    return true;
}

// ---- In pieces --------------------------------------------------------------------------------

std::size_t Encoder::update(ByteView in, char* out) noexcept {
    const PairTable& pairs = urlsafe_ ? kUrlSafePairs : kStandardPairs;
    const char* alphabet = urlsafe_ ? kUrlSafe : kStandard;
    char* const start = out;
    if (used_ != 0) {
        while (used_ < 3 && !in.empty()) {
            held_[used_++] = in.front();
            in = in.subspan(1);
        }
        if (used_ < 3) return 0;
        encode_with(ByteView(held_, 3), out, pairs, alphabet);
        out += 4;
        used_ = 0;
    }
    const std::size_t whole = in.size() - in.size() % 3;
    encode_with(in.first(whole), out, pairs, alphabet);
    out += whole / 3 * 4;
    for (const std::uint8_t b : in.subspan(whole)) held_[used_++] = b;
    return static_cast<std::size_t>(out - start);
}

std::size_t Encoder::finish(char* out) noexcept {
    encode_with(ByteView(held_, used_), out, urlsafe_ ? kUrlSafePairs : kStandardPairs,
                urlsafe_ ? kUrlSafe : kStandard);
    const std::size_t n = encoded_size(used_);
    used_ = 0;
    return n;
}

std::size_t Decoder::update(std::string_view in, std::uint8_t* out) noexcept {
    const std::size_t n = decode_piece(state_, in, urlsafe_ ? kUrlSafeDecode : kStandardDecode, !urlsafe_,
                                       out, out + room(in.size()));
    written_ += n;
    return n;
}

bool Decoder::finish() noexcept {
    state_.status = static_cast<int>(decode_end(state_));
    return state_.status == 0;
}

void Decoder::throw_error() const {
    fail_decode(static_cast<DecodeStatus>(state_.status), written_);
}

namespace detail {

std::size_t skip_ignored_portable(std::string_view text, std::size_t from, bool urlsafe,
                                  bool ascii_only) noexcept {
    using namespace orrelin::text::swar;
    const char* const p = text.data();
    const std::size_t n = text.size();
    std::size_t i = from;
    while (i + 8 <= n) {
        const std::uint64_t x = load8(p + i);
        // A-Z, a-z, '/' and the digits, '+', '='; URL-safe: '-' and '_' too.
        std::uint64_t kept = has_between(x, '@', '[') | has_between(x, '`', '{') | has_between(x, '.', ':') |
                             has_between(x, '*', ',') | has_between(x, '<', '>');
        if (urlsafe) kept |= has_between(x, ',', '.') | has_between(x, '^', '`');
        if (ascii_only) kept |= x & kHighs;
        if (kept != 0) break;
        i += 8;
    }
    const DecodeTables& t = urlsafe ? kUrlSafeDecode : kStandardDecode;
    for (; i < n; ++i) {
        const auto c = static_cast<std::uint8_t>(p[i]);
        if (t.data[c] != kSkip || c == '=' || (ascii_only && c >= 0x80)) return i;
    }
    return n;
}

std::size_t skip_ignored(std::string_view text, std::size_t from, bool urlsafe, bool ascii_only) noexcept {
#ifdef ORRELIN_BASE64_AVX2
    if (have_avx2())
        from = skip_ignored_avx2(reinterpret_cast<const std::uint8_t*>(text.data()), from, text.size(),
                                 urlsafe, ascii_only);
#endif
    return skip_ignored_portable(text, from, urlsafe, ascii_only);
}

}  // namespace detail

}  // namespace orrelin::base64
