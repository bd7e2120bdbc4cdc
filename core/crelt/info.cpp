#include "core/crelt/info.hpp"

#include <algorithm>

#include "core/text/base64.hpp"
#include "core/text/repr.hpp"

namespace orrelin::crelt {
namespace {

// A copy of `v` whose strings left in the file are replaced by their first bytes: enough to fill
// the shown text past its cut, so that a code point broken here is always cut away. `left_out`
// grows by the bytes not taken.
json::Value with_heads(const json_file::Document& doc, const json::Value& v, std::uint64_t& left_out) {
    if (v.is_file_string()) {
        constexpr std::size_t kHead = json::kMaxShownBytes + 4;
        std::string head;
        std::uint64_t total = 0;
        doc.for_each_piece(v, [&](std::string_view piece) {
            if (head.size() < kHead) head.append(piece.substr(0, kHead - head.size()));
            total += piece.size();
        });
        left_out += total - head.size();
        return json::Value(std::move(head));
    }
    if (v.is_array()) {
        json::Array a;
        a.reserve(v.as_array().size());
        for (const json::Value& item : v.as_array()) a.push_back(with_heads(doc, item, left_out));
        return json::Value(std::move(a));
    }
    if (v.is_object()) {
        json::Object o;
        o.reserve(v.as_object().size());
        for (const json::Member& m : v.as_object()) o.push_back({m.name, with_heads(doc, m.value, left_out)});
        return json::Value(std::move(o));
    }
    return v;
}

}  // namespace

std::uint64_t decoded_size(const json_file::Document& doc, const json::Value& v) {
    base64::Decoder decoder(false);
    Bytes scratch;
    doc.for_each_piece(v, [&](std::string_view piece) {
        scratch.resize(base64::Decoder::room(piece.size()));
        decoder.update(piece, scratch.data());
    });
    if (!decoder.finish()) decoder.throw_error();
    return decoder.decoded();
}

std::string shown(const json_file::Document& doc, const json::Value& v) {
    std::uint64_t left_out = 0;
    std::string text = json::display(with_heads(doc, v, left_out));
    text::shorten(text, json::kMaxShownBytes, left_out);
    return text::visible(text);
}

std::optional<std::string> shown_member(const json_file::Document& doc, std::string_view name) {
    const json::Value* v = doc.root().find(name);
    if (v == nullptr) return std::nullopt;
    return shown(doc, *v);
}

}  // namespace orrelin::crelt
