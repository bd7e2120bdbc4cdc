#include "core/crelt/info.hpp"

#include "core/base64.hpp"

namespace orrelin::crelt {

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

}  // namespace orrelin::crelt
