// The lenient standard Base64 reader and the URL-safe reader on arbitrary text.
#include "core/base64.hpp"
#include "harness.hpp"

using namespace orrelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const Bytes decoded = base64::decode(text);
        // What was read writes back canonically and reads back to the same bytes.
        const std::string again = base64::encode(decoded);
        fuzz::check(again.size() == base64::encoded_size(decoded.size()));
        fuzz::check(base64::decode(again) == decoded);
    } catch (const Error& e) {
        fuzz::expect_kind(e, {ErrorKind::Base64Error});
    }
    Bytes out;
    if (base64::decode_urlsafe(text, out)) {
        Bytes back;
        fuzz::check(base64::decode_urlsafe(base64::encode_urlsafe(out), back) && back == out);
    }
    return 0;
}
