// The two colour palettes, the font table, the button and status kinds, and the global
// dark/light appearance the toolkit uses for everything the application does not colour itself.
#pragma once

#include <QFont>
#include <QString>
#include <array>
#include <string_view>

namespace orrelin::gui {

// One palette: every colour as "#rrggbb". Members in the table's key order.
struct Palette {
    const char* bg;
    const char* panel;
    const char* panel2;
    const char* card;
    const char* border;
    const char* text;
    const char* muted;
    const char* muted2;
    const char* input;
    const char* btn_primary;
    const char* btn_primary_hover;
    const char* btn_secondary;
    const char* btn_secondary_hover;
    const char* success;
    const char* warn;
    const char* danger;
    const char* neutral;
    const char* toast_bg;

    static constexpr std::array<std::string_view, 18> keys = {"bg",
                                                              "panel",
                                                              "panel2",
                                                              "card",
                                                              "border",
                                                              "text",
                                                              "muted",
                                                              "muted2",
                                                              "input",
                                                              "btn_primary",
                                                              "btn_primary_hover",
                                                              "btn_secondary",
                                                              "btn_secondary_hover",
                                                              "success",
                                                              "warn",
                                                              "danger",
                                                              "neutral",
                                                              "toast_bg"};

    // Colour by key name; the empty text for an unknown key.
    QString get(std::string_view key) const;
};

struct ThemeManager {
    static const Palette DARK;
    static const Palette LIGHT;
    // DARK for exactly "dark", LIGHT for anything else.
    static const Palette& get_theme(std::string_view mode = "dark");
};

struct FontSpec {
    const char* family;
    int size;  // pixels: the window has a fixed pixel size, so its text must too
    bool bold;
};

struct FontTable {
    FontSpec logo, h1, h2, h3, body, small, mono;
};

// Where "Segoe UI" or "Consolas" is not installed, the system's sans-serif or monospace face.
QFont make_font(const FontSpec& spec);

// Colours of an action button of a kind ("primary", "success", "warn", "neutral", "border").
struct ButtonColours {
    QString fill;
    QString hover;
    QString text;
    int border_width;
    QString border;
};
ButtonColours button_colours(const Palette& p, const QString& kind);

// Status text colour: neutral→muted, success, warn, danger; anything else→muted.
QString status_colour(const Palette& p, const QString& kind);

// Accent of toasts and dialogs for a notification kind, `fallback` for an unknown kind.
QString accent_colour(const Palette& p, const QString& kind, const char* fallback);

// Fusion style and a dark or light QPalette with a blue accent.
void set_appearance_mode(bool dark);

}  // namespace orrelin::gui
