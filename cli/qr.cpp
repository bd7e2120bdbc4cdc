#include "cli/qr.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include "cli/terminal.hpp"

#ifdef ORRELIN_QR
#include <qrencode.h>
#endif

namespace orrelin::cli {

#ifdef ORRELIN_QR

namespace {

constexpr int kQuietZone = 4;  // modules of light margin that readers need around the symbol

// One character for two modules, upper and lower.
const char* half_block(bool upper_dark, bool lower_dark) {
    if (upper_dark && lower_dark) return "\u2588";
    if (upper_dark) return "\u2580";
    if (lower_dark) return "\u2584";
    return " ";
}

}  // namespace

bool qr_codes_available() {
    return true;
}

std::vector<std::string> qr_rows(std::string_view text) {
    const std::string data(text);
    // Case kept: the QR text is lower case, and readers must get it byte for byte.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) throw std::runtime_error("could not make a QR code of the fingerprint");
    const int width = code->width;
    const int size = width + 2 * kQuietZone;
    const auto dark = [&](int x, int y) {
        x -= kQuietZone;
        y -= kQuietZone;
        if (x < 0 || y < 0 || x >= width || y >= width) return false;
        return (code->data[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                           static_cast<std::size_t>(x)] &
                1) != 0;
    };
    std::vector<std::string> rows;
    for (int y = 0; y < size; y += 2) {
        std::string row;
        for (int x = 0; x < size; ++x) row += half_block(dark(x, y), y + 1 < size && dark(x, y + 1));
        rows.push_back(std::move(row));
    }
    return rows;
}

#else

bool qr_codes_available() {
    return false;
}

std::vector<std::string> qr_rows(std::string_view) {
    throw std::runtime_error("this build of orrelin has no QR codes (it was built without libqrencode)");
}

#endif

void print_qr_code(std::string_view text) {
    const bool styles = styles_enabled(Stream::Out);
    for (const std::string& row : qr_rows(text)) {
        // Black on bright white: the code's own colours, whatever the terminal's are.
        print_line(Stream::Out, styles ? "\x1b[30;107m" + row + "\x1b[0m" : row);
    }
}

}  // namespace orrelin::cli
