// Switching between the dark and the light theme: every fixed element and every registry entry
// takes its colours from the new palette.
#include <QTabBar>

#include "gui/main_window.hpp"

namespace orrelin::gui {
namespace {

// One registry entry; an element that refuses (or is gone) is skipped.
template <class F>
void guarded(F&& recolour) {
    try {
        recolour();
    } catch (...) {
    }
}

// Only the corner radius varies between callers (12 for the help button, 10 for the log's clear
// button, 14 for registry buttons); the outline is 1 pixel in each case.
ButtonLook secondary(const Palette& t, int radius) {
    return {t.btn_secondary, t.btn_secondary_hover, radius, 1, t.border, t.text};
}

}  // namespace

// A checked switch means the light theme, and its text names the mode the next click brings.
// theme_mode and current_theme must both be set before _apply_theme(), which reads the two of
// them.
void OrrelinGUI::_toggle_theme() {
    if (theme_switch->isChecked()) {
        theme_mode = QStringLiteral("light");
        set_appearance_mode(false);
        theme_switch->setText(QStringLiteral("Dark mode"));
    } else {
        theme_mode = QStringLiteral("dark");
        set_appearance_mode(true);
        theme_switch->setText(QStringLiteral("Light mode"));
    }
    // The switch's size hint depends on the width of its text, so the layout has to ask for it
    // again.
    theme_switch->updateGeometry();
    current_theme = &ThemeManager::get_theme(theme_mode.toStdString());
    _apply_theme();
}

// The fixed elements are used without a null test, so they must exist before the first call.
// Registry entries are tested one by one and recoloured under guarded(), so one that throws does
// not stop the loops after it.
void OrrelinGUI::_apply_theme() {
    const Palette& t = *current_theme;
    style_frame(this, t.bg, 0);

    style_frame(topbar, t.panel, 18, t.border);
    style_label(logo_label, t.text);
    style_label(subtitle_label, t.muted2);
    style_button(help_btn, secondary(t, 12));

    style_frame(sidebar, t.panel, 18, t.border);
    style_label(log_title, t.text);
    style_button(log_clear_btn, secondary(t, 10));
    style_input(log, t.input, t.border, t.text, 14);
    style_frame(hint, t.card, 18);
    style_label(hint_title, t.text);
    style_label(hint_text, t.muted);
    style_label(shortcuts_label, t.muted2);

    style_frame(main, t.panel2, 18, t.border);
    style_frame(statusbar, t.panel, 18, t.border);
    style_label(status_label, t.muted);
    style_label(progress_text, t.muted);  // beside the bar, like the status text

    for (QLabel* link : {docs_link, package_link, linkedin_link, github_link})
        style_label(link, t.btn_primary);

    for (auto& label : _themed_muted_labels)
        guarded([&] {
            if (label) style_label(label, t.muted2);
        });
    for (auto& [title, desc] : _themed_tab_headers)
        guarded([&] {
            if (title) style_label(title, t.text);
            if (desc) style_label(desc, t.muted);
        });
    for (auto& label : _themed_path_labels)
        guarded([&] {
            // Path labels take a fixed colour of their own in the light theme and the palette's
            // text colour in the dark one.
            if (label) style_label(label, theme_mode == QLatin1String("light") ? "#0f172a" : t.text);
        });
    for (auto& card : _themed_cards)
        guarded([&] {
            if (card) style_frame(card, t.panel, 18, t.border);
        });
    for (auto& entry : _themed_entries)
        guarded([&] {
            if (entry) style_input(entry, t.input, t.border, t.text, 14);
        });
    for (auto& button : _themed_secondary_buttons)
        guarded([&] {
            if (button) style_button(button, secondary(t, 14));
        });
    for (auto& view : _themed_tabviews)
        guarded([&] {
            if (!view) return;
            // The tab bar's text colour is step 7's; keep what it has.
            const QString text =
                _themed_tab_buttons ? _themed_tab_buttons->property("fg").toString() : QString();
            // Going from dark to light, this pass gives a view the light fills with the dark
            // theme's tab text; the step below then sets the sheet again with the light text.
            view->setStyleSheet(tabview_stylesheet(t, text));
            view->setProperty("fill", QString(t.panel2));
        });
    guarded([&] {
        if (!_themed_tab_buttons) return;
        // The loop above reads this property on the next switch, so it has to hold the colour the
        // tabs really show.
        _themed_tab_buttons->setProperty("fg", QString(t.text));
        for (auto& view : _themed_tabviews)
            if (view) view->setStyleSheet(tabview_stylesheet(t, t.text));
    });
    for (auto& [button, kind] : _themed_primary_buttons)
        guarded([&] {
            if (!button) return;
            // ButtonColours has its text colour third and ButtonLook has it last. Both are
            // strings, so a mixed-up order would still compile.
            const ButtonColours c = button_colours(t, kind);
            style_button(button, {c.fill, c.hover, 16, c.border_width, c.border, c.text});
        });
}

}  // namespace orrelin::gui
