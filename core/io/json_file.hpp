// A JSON document read from a file whose long strings stay there: a crelt file's encrypted_data
// is a string of gigabytes, which is read again piece by piece when it is needed instead of held.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/stream/pieces.hpp"
#include "core/text/json.hpp"

namespace orrelin::json_file {

// A value that read_around took on trust was not what it assumed.
struct NotAsRead : std::exception {
    const char* what() const noexcept override { return "the value read is not the one assumed"; }
};

struct Options {
    std::size_t buffer_bytes = stream::kPiece;  // the one reading buffer; tests make it tiny
    std::size_t inline_limit = 64 * 1024;       // strings longer once decoded stay in the file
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

    // The same document with the long string value of the top-level member `name` left unread: the
    // text around it is read (at most inline_limit bytes in all, or nothing is made) and the
    // value taken to be a plain string (json::FileString::plain) up to the first quote of the
    // file's last bytes. The assumption is checked when the value is read (for_each_piece): a
    // byte that is not a plain string's throws NotAsRead, and confirmed() tells whether the whole
    // value has been read and found plain. Until then the document may differ from read()'s, and
    // any error met on it may not be read()'s: such a caller reads the file again with read().
    // The file's own errors are read()'s. Nothing when the file is not a regular file or its
    // layout does not allow it (the member not at the top level before the file's last bytes,
    // repeated, short, or the text around it long).
    static std::optional<Document> read_around(const std::filesystem::path& path, std::string_view name,
                                               Options options = {});
    // For a document made by read_around: whether its assumed value has been read whole and found
    // plain (always true for one made by read()).
    bool confirmed() const noexcept;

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
