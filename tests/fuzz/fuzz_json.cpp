// The JSON reader with the writers: canonical text of a parsed value parses back to the same
// canonical text, is pure ASCII, and the two file layouts carry the same value.
#include "core/text/json.hpp"
#include "harness.hpp"

using namespace orrelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    json::Value value;
    try {
        value = json::parse(text);
    } catch (const Error& e) {
        fuzz::expect_kind(e, {ErrorKind::TextDecodeError, ErrorKind::MalformedJson});
        return 0;
    }
    const std::string canonical = json::canonical(value);
    for (unsigned char c : canonical) fuzz::check(c >= 0x20 && c < 0x7f);
    try {
        fuzz::check(json::canonical(json::parse(canonical)) == canonical);
        if (value.is_object()) {
            const auto& obj = value.as_object();
            fuzz::check(json::canonical(json::parse(json::write_indented(obj, "\r\n"))) == canonical);
            fuzz::check(json::canonical(json::parse(json::write_inline(obj))) == canonical);
        }
    } catch (const Error&) {
        std::abort();  // our own output must always read back
    }
    (void)json::display(value);
    return 0;
}
