// Key fingerprints as QR codes on the terminal, drawn with libqrencode in Unicode half blocks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orrelin::cli {

// Whether this build draws QR codes (a build without libqrencode does not).
bool qr_codes_available();

// The rows of a QR code of `text` (error correction level M) with a quiet zone of four modules
// on every side. Each character holds two modules, one above the other: "█" both dark, "▀" the
// upper one, "▄" the lower one, " " neither. Rows are all of one width. Throws std::runtime_error
// when the build has no QR codes or the text does not fit.
std::vector<std::string> qr_rows(std::string_view text);

// qr_rows(text) printed to standard output: black on white where styles are on, so that a
// camera reads it from a dark terminal too; as the bare characters otherwise.
void print_qr_code(std::string_view text);

}  // namespace orrelin::cli
