// The canonical bytes of a crelt document, streamed from its file: what the two signatures cover,
// without holding a string of gigabytes.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "core/io/json_file.hpp"

namespace orrelin::crelt {

// One piece of canonical bytes; `tapped`: decoded text of the tapped member's string value lying
// in this piece (empty when none). Either may be empty.
using CanonicalSink = std::function<void(std::string_view canonical, std::string_view tapped)>;

// The canonical bytes of the document's root object without the top-level members `leave_out`, in
// pieces of at most the document's buffer size (short values may be batched into one piece).
// Joined, the canonical pieces equal json::canonical of doc.load(root) less those members;
// joined, the tapped pieces equal the decoded string value of the top-level member `tap` (when it is
// a string; nothing otherwise). For a plain FileString both views are the same bytes.
void stream_canonical(const json_file::Document& doc, std::span<const std::string_view> leave_out,
                      std::string_view tap, const CanonicalSink& sink);

}  // namespace orrelin::crelt
