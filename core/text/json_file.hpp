// A JSON document read from a file whose long strings stay there: a crelt file's encrypted_data
// is a string of gigabytes, which is read again piece by piece when it is needed instead of held.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/stream/pieces.hpp"
#include "core/text/json.hpp"

namespace orrelin::json_file {

struct Options {
    std::size_t buffer_bytes = stream::kPiece;  // the one reading buffer; tests make it tiny
    std::size_t inline_limit = 64 * 1024;  // strings with a longer raw text stay in the file
    // Names, numbers and the strings kept in memory, together; more is MalformedJson naming the limit.
    std::size_t held_limit = json::kMaxHeldBytes;
};

class Document {
public:
    // Reads the file once through one fixed buffer, validating UTF-8 and JSON as it goes. Errors:
    // the file's own as io::read_text gives them (same kinds and messages), then exactly the
    // error json::parse would give for the whole text (same kind, same message, same precedence:
    // invalid UTF-8 anywhere wins over a JSON error). A source that cannot be read twice (a pipe,
    // a terminal, a device) is copied on the way into an unnamed scratch file (sys::create_scratch),
    // which the document then reads its strings from.
    static Document read(const std::filesystem::path& path, Options options = {});

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const json::Value& root() const noexcept;
    // The decoded UTF-8 of a string value (short or in the file); WrongType-free: the caller checks.
    std::string string(const json::Value& v) const;
    // A copy of `v` with every FileString in it read into an ordinary string.
    json::Value load(const json::Value& v) const;
    // A string value's decoded UTF-8 in pieces, each ending on a whole code point (for a plain
    // FileString: the file's bytes as read, at most buffer_bytes each, never more memory than the
    // buffer). After the last piece, the bytes read are checked against the first read's CRC-32C:
    // a difference is ErrorKind::OSError "'PATH' changed while it was being read" (PATH as given).
    void for_each_piece(const json::Value& v, const std::function<void(std::string_view)>& f) const;
    const Options& options() const noexcept;

    struct State;

private:
    explicit Document(std::unique_ptr<State> s) noexcept;
    std::unique_ptr<State> s_;
};

}  // namespace orrelin::json_file
