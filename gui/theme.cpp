/*
 * Supplies the window's colours and fonts at two levels. The two palettes hold the application's
 * own colours, and the functions taking a Palette turn a kind word such as "warn" into colours
 * from it, with a fixed result for words they do not know. set_appearance_mode() works apart from
 * them: it sets a Qt palette for the whole application and reads neither table. Changing theme
 * therefore takes both steps, choosing a Palette and setting the appearance.
 */
#include "gui/theme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace orrelin::gui {

// The values are matched to Palette's members by position alone. All are plain strings, so two in
// the wrong order still compile and only show up as wrong colours.
const Palette ThemeManager::DARK = {
    "#070b12", "#0b1220", "#0a1020", "#0e1830", "#22304a", "#eaf1ff", "#a5b4cf", "#7f91b2", "#081224",
    "#3b82f6", "#2563eb", "#121c32", "#0d1628", "#22c55e", "#f59e0b", "#ef4444", "#64748b", "#0b1220",
};

// The primary button, warn, danger and neutral colours equal those in DARK; success differs.
const Palette ThemeManager::LIGHT = {
    "#e2e8f0", "#ffffff", "#f8fafc", "#ffffff", "#cbd5e1", "#0f172a", "#475569", "#64748b", "#f8fafc",
    "#3b82f6", "#2563eb", "#e2e8f0", "#cbd5e1", "#10b981", "#f59e0b", "#ef4444", "#64748b", "#ffffff",
};

const Palette& ThemeManager::get_theme(std::string_view mode) {
    return mode == "dark" ? DARK : LIGHT;
}

QString Palette::get(std::string_view key) const {
    // Must run parallel to `keys`, since the index found there is used here: "panel2" is at index
    // 2 and gives the third value. A key added without its value would make the loop read past the
    // end of this array.
    const char* const values[] = {bg,
                                  panel,
                                  panel2,
                                  card,
                                  border,
                                  text,
                                  muted,
                                  muted2,
                                  input,
                                  btn_primary,
                                  btn_primary_hover,
                                  btn_secondary,
                                  btn_secondary_hover,
                                  success,
                                  warn,
                                  danger,
                                  neutral,
                                  toast_bg};
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return QString::fromLatin1(values[i]);
    return {};
}

QFont make_font(const FontSpec& spec) {
    QFont font(QString::fromLatin1(spec.family));
    // QFont accepts a family that is not installed and quietly substitutes another, so only
    // QFontInfo can tell whether the wanted face was really found.
    if (!QFontInfo(font).exactMatch()) {
        const bool mono = std::string_view(spec.family) == "Consolas";
#ifdef _WIN32
        // Where Windows lacks the face (Wine has neither), the DejaVu faces built into the program.
        static const bool loaded =
            QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/DejaVuSans.ttf")) >= 0 &&
            QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/DejaVuSans-Bold.ttf")) >= 0 &&
            QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/DejaVuSansMono.ttf")) >= 0;
        if (loaded) font = QFont(mono ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("DejaVu Sans"));
#else
        font = QFontDatabase::systemFont(mono ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
#endif
        if (mono) font.setStyleHint(QFont::Monospace);
    }
    // Size and weight are set last because the branches above may replace the whole font, and a
    // system font brings its own size.
    font.setPixelSize(spec.size);
    font.setBold(spec.bold);
    return font;
}

ButtonColours button_colours(const Palette& p, const QString& kind) {
    // The only kind with an outline, and the only one whose text follows the palette; the filled
    // kinds use white in both themes.
    if (kind == QLatin1String("border")) return {p.btn_secondary, p.btn_secondary_hover, p.text, 1, p.border};
    if (kind == QLatin1String("success")) return {p.success, "#16a34a", "white", 0, {}};
    if (kind == QLatin1String("warn")) return {p.warn, "#d97706", "white", 0, {}};
    if (kind == QLatin1String("neutral")) return {p.neutral, "#64748b", "white", 0, {}};
    // "primary" arrives here, as does any kind not named above.
    return {p.btn_primary, p.btn_primary_hover, "white", 0, {}};
}

QString status_colour(const Palette& p, const QString& kind) {
    if (kind == QLatin1String("success")) return p.success;
    if (kind == QLatin1String("warn")) return p.warn;
    if (kind == QLatin1String("danger")) return p.danger;
    return p.muted;
}

QString accent_colour(const Palette& p, const QString& kind, const char* fallback) {
    // Here "neutral" has a colour of its own, whereas status_colour() shows it as muted text.
    if (kind == QLatin1String("neutral")) return p.neutral;
    if (kind == QLatin1String("success")) return p.success;
    if (kind == QLatin1String("warn")) return p.warn;
    if (kind == QLatin1String("danger")) return p.danger;
    return QString::fromLatin1(fallback);
}

void set_appearance_mode(bool dark) {
    // The style is replaced only if it is not Fusion yet, so switching between dark and light does
    // not rebuild it. The name is compared without regard to case.
    if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette pal;
    auto set = [&pal](QPalette::ColorRole role, const char* colour) { pal.setColor(role, QColor(colour)); };
    if (dark) {
        set(QPalette::Window, "#242424");
        set(QPalette::WindowText, "#dce4ee");
        set(QPalette::Base, "#1d1e1e");
        set(QPalette::AlternateBase, "#2b2b2b");
        set(QPalette::ToolTipBase, "#2b2b2b");
        set(QPalette::ToolTipText, "#dce4ee");
        set(QPalette::Text, "#dce4ee");
        set(QPalette::PlaceholderText, "#6b7891");
        set(QPalette::Button, "#343638");
        set(QPalette::ButtonText, "#dce4ee");
        set(QPalette::BrightText, "#ffffff");
        set(QPalette::Light, "#4a4d50");
        set(QPalette::Midlight, "#3a3c3e");
        set(QPalette::Mid, "#4a4d50");
        set(QPalette::Dark, "#1a1a1a");
        set(QPalette::Shadow, "#000000");
        set(QPalette::Highlight, "#1f6aa5");
        set(QPalette::HighlightedText, "#ffffff");
        set(QPalette::Link, "#3b8ed0");
        // setColor() without a group sets the active, inactive and disabled colours together. The
        // disabled greys must therefore follow the general ones, or they would be overwritten.
        pal.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#7a7f86"));
        pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor("#7a7f86"));
        pal.setColor(QPalette::Disabled, QPalette::Text, QColor("#7a7f86"));
    } else {
        set(QPalette::Window, "#ebebeb");
        set(QPalette::WindowText, "#1a1a1a");
        set(QPalette::Base, "#f9f9fa");
        set(QPalette::AlternateBase, "#e5e5e5");
        set(QPalette::ToolTipBase, "#ffffff");
        set(QPalette::ToolTipText, "#1a1a1a");
        set(QPalette::Text, "#1a1a1a");
        set(QPalette::PlaceholderText, "#8a94a6");
        set(QPalette::Button, "#dbdbdb");
        set(QPalette::ButtonText, "#1a1a1a");
        set(QPalette::BrightText, "#ffffff");
        set(QPalette::Light, "#ffffff");
        set(QPalette::Midlight, "#d4d4d4");
        set(QPalette::Mid, "#939ba2");
        set(QPalette::Dark, "#a0a0a0");
        set(QPalette::Shadow, "#6e6e6e");
        set(QPalette::Highlight, "#3b8ed0");
        set(QPalette::HighlightedText, "#ffffff");
        set(QPalette::Link, "#1f6aa5");
        pal.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#9aa0a6"));
        pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor("#9aa0a6"));
        pal.setColor(QPalette::Disabled, QPalette::Text, QColor("#9aa0a6"));
    }
    // Applied once with all roles filled in, so widgets see one palette change and no half-set
    // mixture.
    QApplication::setPalette(pal);
}

}  // namespace orrelin::gui
