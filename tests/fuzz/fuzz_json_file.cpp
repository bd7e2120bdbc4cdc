// The streaming reader against json::parse on any text: the same error, or the same value, the same
// canonical bytes streamed and the same tapped text. The first two bytes choose the buffer size
// (1..64) and the inline limit (0..15), so that every boundary falls anywhere. What it reads, each
// writer writes so that it reads back the same with those options.
#include <array>
#include <string>
#include <vector>

#include "../core/text/json_file_differential.hpp"
#include "harness.hpp"

using namespace orrelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const json_file::Options options{1 + data[0] % 64u, data[1] % 16u};
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    static const std::array<std::string_view, 2> leave_out = {"ed25519_signature", "ml_dsa_65_signature"};
    const std::filesystem::path file = fuzz::scratch() / "doc.json";
    fuzz::write_file(file, text);
    try {
        fuzz::check(
            json_file_differential::compare(file, text, options, leave_out, "encrypted_data").empty());
    } catch (const Error&) {
        std::abort();  // a file that does not change reads back without error
    }
    json::Value value;
    try {
        const json_file::Document doc = json_file::Document::read(file, options);
        value = doc.load(doc.root());
    } catch (const Error&) {
        return 0;
    }
    std::vector<std::string> written = {json::canonical(value)};
    if (value.is_object()) {
        written.push_back(json::write_indented(value.as_object(), "\n"));
        written.push_back(json::write_inline(value.as_object()));
    }
    const std::filesystem::path again = fuzz::scratch() / "again.json";
    for (const std::string& out : written) {
        fuzz::write_file(again, out);
        try {
            const json_file::Document doc = json_file::Document::read(again, options);
            fuzz::check(json::canonical(doc.load(doc.root())) == written[0]);
        } catch (const Error&) {
            std::abort();  // our own output must always read back
        }
    }
    return 0;
}
