// The lenient standard Base64 reader and the URL-safe reader on arbitrary text, whole and in
// pieces cut where the input itself says.
#include <string>
#include <vector>

#include "core/text/base64.hpp"
#include "harness.hpp"

using namespace orrelin;

namespace {

// Piece lengths covering n, read from the input: the byte at each cut gives the next piece's
// length, small (empty pieces included) or, with `scale`, larger.
std::vector<std::size_t> cuts_from(const std::uint8_t* data, std::size_t n, std::size_t scale) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < n;) {
        const std::size_t k = std::min<std::size_t>(data[at] % 23 * scale, n - at);
        cuts.push_back(k);
        at += k == 0 ? (cuts.push_back(1), 1) : k;
    }
    return cuts;
}

// The decoder's verdict on the text in those pieces; false where it refuses, with the error
// decode() would throw left in `message` for the standard alphabet.
bool decode_in_pieces(std::string_view text, const std::vector<std::size_t>& cuts, bool urlsafe, Bytes& out,
                      std::string& message) {
    base64::Decoder decoder(urlsafe);
    out.clear();
    std::size_t at = 0;
    for (const std::size_t k : cuts) {
        const std::string_view piece = text.substr(at, k);
        at += piece.size();
        const std::size_t old = out.size();
        out.resize(old + base64::Decoder::room(piece.size()));
        out.resize(old + decoder.update(piece, out.data() + old));
        fuzz::check(decoder.decoded() == out.size());
    }
    if (decoder.finish()) return true;
    if (!urlsafe) {
        try {
            decoder.throw_error();
        } catch (const Error& e) {
            fuzz::expect_kind(e, {ErrorKind::Base64Error});
            message = e.message();
        }
    }
    return false;
}

std::string encode_in_pieces(ByteView in, const std::vector<std::size_t>& cuts, bool urlsafe) {
    base64::Encoder encoder(urlsafe);
    std::string text;
    std::size_t at = 0;
    for (const std::size_t k : cuts) {
        const ByteView piece =
            in.subspan(std::min(at, in.size()), std::min(k, in.size() - std::min(at, in.size())));
        at += k;
        const std::size_t old = text.size();
        text.resize(old + base64::Encoder::room(piece.size()));
        text.resize(old + encoder.update(piece, text.data() + old));
    }
    const std::size_t old = text.size();
    text.resize(old + base64::Encoder::room(0));
    text.resize(old + encoder.finish(text.data() + old));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::size_t> cuts[] = {cuts_from(data, size, 1), cuts_from(data, size, 37)};
    Bytes pieced;
    std::string message;
    try {
        const Bytes decoded = base64::decode(text);
        // What was read writes back canonically and reads back to the same bytes.
        const std::string again = base64::encode(decoded);
        fuzz::check(again.size() == base64::encoded_size(decoded.size()));
        fuzz::check(base64::decode(again) == decoded);
        for (const auto& c : cuts) {
            fuzz::check(decode_in_pieces(text, c, false, pieced, message) && pieced == decoded);
            fuzz::check(encode_in_pieces(decoded, c, false) == again);
        }
    } catch (const Error& e) {
        fuzz::expect_kind(e, {ErrorKind::Base64Error});
        for (const auto& c : cuts)
            fuzz::check(!decode_in_pieces(text, c, false, pieced, message) && message == e.message());
    }
    Bytes out;
    const bool url_ok = base64::decode_urlsafe(text, out);
    if (url_ok) {
        Bytes back;
        const std::string url = base64::encode_urlsafe(out);
        fuzz::check(base64::decode_urlsafe(url, back) && back == out);
        for (const auto& c : cuts) fuzz::check(encode_in_pieces(out, c, true) == url);
    }
    for (const auto& c : cuts) {
        const bool ok = decode_in_pieces(text, c, true, pieced, message);
        fuzz::check(ok == url_ok && (!ok || pieced == out));
    }
    return 0;
}
