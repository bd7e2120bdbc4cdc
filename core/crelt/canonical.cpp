#include "core/crelt/canonical.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace orrelin::crelt {
namespace {

// Writes canonical text through the sink in pieces of at most `cap` bytes, short values gathered.
class Writer {
public:
    Writer(const json_file::Document& doc, const CanonicalSink& sink)
        : doc_(doc), sink_(sink), cap_(doc.options().buffer_bytes) {}

    void value(const json::Value& v, bool tapped) {
        if (v.is_file_string() || (tapped && v.is_string())) return string(v, tapped);
        if (v.is_object()) return object(v.as_object(), {});
        if (v.is_array()) {
            put("[");
            bool first = true;
            for (const json::Value& item : v.as_array()) {
                if (!first) put(",");
                first = false;
                value(item, false);
            }
            return put("]");
        }
        std::string text;
        json::append_canonical(text, v);  // a short value: null, a boolean, a number, a string
        put(text);
    }

    // Members in code point order (byte order of UTF-8), those named in `leave_out` left out.
    void object(const json::Object& obj, std::span<const std::string_view> leave_out,
                std::string_view tap = {}, bool tapping = false) {
        std::vector<const json::Member*> sorted;
        sorted.reserve(obj.size());
        for (const json::Member& m : obj) {
            if (std::find(leave_out.begin(), leave_out.end(), m.name) == leave_out.end())
                sorted.push_back(&m);
        }
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
        put("{");
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i) put(",");
            std::string name;
            json::append_quoted(name, sorted[i]->name);
            name += ':';
            put(name);
            value(sorted[i]->value, tapping && sorted[i]->name == tap);
        }
        put("}");
    }

    void flush() {
        if (!batch_.empty()) sink_(batch_, {});
        batch_.clear();
    }

private:
    // A string value read in pieces: a plain one as its own canonical text, any other escaped
    // piece by piece (each piece ends on a whole code point).
    void string(const json::Value& v, bool tapped) {
        put("\"");
        flush();
        const bool plain = v.is_file_string() && v.as_file_string().plain;
        doc_.for_each_piece(v, [&](std::string_view piece) {
            if (plain) return sink_(piece, tapped ? piece : std::string_view());
            // Small enough pieces of text that their escaped form (six bytes a byte at most) fits.
            const std::size_t step = std::max<std::size_t>(cap_ / 6, 1);
            while (!piece.empty()) {
                std::size_t cut = std::min(step, piece.size());
                while (cut < piece.size() && (static_cast<unsigned char>(piece[cut]) & 0xc0) == 0x80) ++cut;
                const std::string_view text = piece.substr(0, cut);
                std::string quoted;
                json::append_quoted(quoted, text);
                emit(std::string_view(quoted).substr(1, quoted.size() - 2),
                     tapped ? text : std::string_view());
                piece.remove_prefix(cut);
            }
        });
        put("\"");
    }

    // Sends `canonical` in pieces of at most cap_ bytes, the tapped text with the first.
    void emit(std::string_view canonical, std::string_view tapped) {
        do {
            const std::string_view part = canonical.substr(0, cap_);
            sink_(part, tapped);
            tapped = {};
            canonical.remove_prefix(part.size());
        } while (!canonical.empty());
    }

    void put(std::string_view text) {
        if (batch_.size() + text.size() < cap_) {
            batch_ += text;
            return;
        }
        const std::size_t fill = cap_ - batch_.size();
        batch_.append(text, 0, fill);
        sink_(batch_, {});
        batch_.clear();
        text.remove_prefix(fill);
        while (text.size() >= cap_) {
            sink_(text.substr(0, cap_), {});
            text.remove_prefix(cap_);
        }
        batch_ = text;
    }

    const json_file::Document& doc_;
    const CanonicalSink& sink_;
    std::size_t cap_;
    std::string batch_;
};

}  // namespace

void stream_canonical(const json_file::Document& doc, std::span<const std::string_view> leave_out,
                      std::string_view tap, const CanonicalSink& sink) {
    Writer w(doc, sink);
    const json::Value& root = doc.root();
    if (root.is_object()) {
        w.object(root.as_object(), leave_out, tap, true);
    } else {
        w.value(root, false);
    }
    w.flush();
}

}  // namespace orrelin::crelt
