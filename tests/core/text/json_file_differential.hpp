// The differential check of the streaming reader against json::parse, shared by the tests and the
// fuzz target: the same error (kind and message), or the same value, the same canonical bytes
// streamed, and the tapped member's text.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crelt/canonical.hpp"
#include "core/io/json_file.hpp"
#include "core/text/json.hpp"

namespace orrelin::json_file_differential {

inline std::string describe(const Error& e) {
    return std::string(e.name()) + ": " + e.message();
}

// A folder for the tests' files, memory-backed when possible: thousands of small files are written.
inline std::filesystem::path scratch_folder() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

inline void write(const std::filesystem::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Reads `file`, which holds `text`, both ways; "" when they agree, else what differs.
inline std::string compare(const std::filesystem::path& file, std::string_view text,
                           json_file::Options options, std::span<const std::string_view> leave_out = {},
                           std::string_view tap = {}) {
    std::optional<json::Value> expected;
    std::string expected_error;
    try {
        expected = json::parse(text);
    } catch (const Error& e) {
        expected_error = describe(e);
    }
    std::optional<json_file::Document> doc;
    try {
        doc.emplace(json_file::Document::read(file, options));
    } catch (const Error& e) {
        if (describe(e) == expected_error) return {};
        return "error '" + describe(e) + "', json::parse: '" + (expected ? "no error" : expected_error) + "'";
    }
    if (!expected) return "no error, json::parse: '" + expected_error + "'";
    if (!(doc->load(doc->root()) == *expected)) return "value differs";
    if (!expected->is_object()) return {};

    json::Object kept;
    std::string tapped_expected;
    for (const json::Member& m : expected->as_object()) {
        if (std::find(leave_out.begin(), leave_out.end(), m.name) != leave_out.end()) continue;
        if (m.name == tap && m.value.is_string()) tapped_expected = m.value.as_string();
        kept.push_back(m);
    }
    std::string canonical, tapped;
    bool oversized = false;
    crelt::stream_canonical(*doc, leave_out, tap, [&](std::string_view c, std::string_view t) {
        oversized = oversized || c.size() > doc->options().buffer_bytes;
        canonical += c;
        tapped += t;
    });
    if (oversized) return "a canonical piece larger than the buffer";
    if (canonical != json::canonical(json::Value(kept))) return "canonical bytes differ: " + canonical;
    if (tapped != tapped_expected) return "tapped text differs: " + tapped;
    return {};
}

}  // namespace orrelin::json_file_differential
