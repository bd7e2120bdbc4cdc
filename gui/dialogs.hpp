// The toast and the four modal dialogs: results, quick guide, failures, passwords.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSize>
#include <QVBoxLayout>
#include <optional>

#include "gui/theme.hpp"

namespace orrelin::gui {

class OrrelinGUI;

// A short notice near the main window's top right corner that goes away by itself.
class Toast : public QWidget {
    Q_OBJECT
public:
    Toast(OrrelinGUI* master, const QString& title, const QString& message,
          const QString& kind = QStringLiteral("neutral"), int duration_ms = 2600);

    QString accent;  // the accent dot's colour
    QLabel* title_label;
    QLabel* message_label;
};

// What the modal dialogs share: card, badge, centring, keys, the hold on input, fitting the screen.
class ModalBase : public QDialog {
    Q_OBJECT
public:
    // What scrolls the card where the screen is too small for the dialog.
    QScrollArea* scroll_area() const { return scroller; }

protected:
    ModalBase(OrrelinGUI* master, int w, int h);
    // `meaning` is what a screen reader says for the glyph.
    QFrame* make_badge(int size, const QString& colour, const QString& glyph, int glyph_px,
                       const QString& meaning);
    QLabel* make_label(const QString& text, const FontSpec& font, const QString& colour);
    QLabel* make_tip(const QString& text);
    // Two buttons of equal width in the last row of the card.
    void add_button_pair(QPushButton* left, QPushButton* right);
    // Binds Return and Escape, fits the screen, shows, raises, and makes the dialog take all mouse
    // and keyboard input of the application (the other windows still get close requests).
    void open_modal();
    // Makes the dialog as high as its content needs at its natural sizes and gaps, when that is
    // more than it was given, and centres it again.
    void grow_to_content();
    // Where the screen's free area is smaller than the dialog: the dialog shrinks to it, inside it,
    // and its content scrolls at its full size.
    void fit_to_screen();
    // Gives `w` the keyboard focus now and again once the dialog is the active window (a dialog
    // opened while a key is being handled becomes active only after that).
    void focus_on(QWidget* w);
    virtual void on_return() { close(); }
    virtual void on_escape() { close(); }

    OrrelinGUI* master;
    const Palette& theme;
    QScrollArea* scroller;
    QWidget* content;  // the card with its margin, at the dialog's whole size
    // A scrolled part of the card itself, which gives up height before the dialog scrolls (absent:
    // none).
    QScrollArea* inner_scroll = nullptr;
    QFrame* card;
    QVBoxLayout* stack;
};

class SuccessModal : public ModalBase {
    Q_OBJECT
public:
    SuccessModal(OrrelinGUI* master, const QString& title, const QString& message,
                 const QString& icon = QStringLiteral("✓"), const QString& kind = QStringLiteral("success"),
                 std::optional<QSize> size = std::nullopt, const QString& footer_text = {});
    // 600 wide; 320 + 18 per line, between 360 and 540 high.
    static QSize default_size(const QString& message);

    QLabel* title_label;
    QLabel* msg_label;
    QLabel* footer_label;
    QPushButton* ok_btn;
    QString colour;
};

class HelpModal : public ModalBase {
    Q_OBJECT
public:
    explicit HelpModal(OrrelinGUI* master);
    QPushButton* ok_btn;
};

class ErrorModal : public ModalBase {
    Q_OBJECT
public:
    // `hint`: what to do, in plain words, below the details (absent: none).
    ErrorModal(OrrelinGUI* master, const QString& title, const QString& message,
               const std::optional<QString>& user_friendly_msg = std::nullopt,
               const std::optional<QString>& hint = std::nullopt);

    QLabel* title_label;
    QLabel* friendly_label = nullptr;  // absent without a sentence
    QPlainTextEdit* details;
    QLabel* hint_label = nullptr;  // absent without a hint
    QPushButton* ok_btn;
};

// A yes/no question whose safe answer, "No", is the default: focused, and given by Return, Escape
// and the window's close control alike. (Return on a focused button presses that button.)
class ConfirmModal : public ModalBase {
    Q_OBJECT
public:
    ConfirmModal(OrrelinGUI* master, const QString& title, const QString& message, const QString& yes_text,
                 const QString& no_text,
                 const QString& tip = QStringLiteral("Tip: Press Enter to keep the file"));

    bool accepted_answer = false;  // true only after the "yes" button
    QLabel* title_label;
    QLabel* msg_label;
    QPushButton* yes_btn;
    QPushButton* no_btn;  // focused when the dialog opens, so Return presses it
};

class PasswordModal : public ModalBase {
    Q_OBJECT
public:
    PasswordModal(OrrelinGUI* master, const QString& title, const QString& prompt, bool confirm = false);

    std::optional<QString> value;
    std::optional<QString> confirm_value;
    bool _show = false;
    bool _confirm;
    QLineEdit* entry;
    QLineEdit* entry2 = nullptr;
    QPushButton* show_btn;
    QPushButton* cancel_btn;
    QPushButton* continue_btn;

    void _toggle_show();
    void _ok();
    void _cancel();

protected:
    void on_return() override { _ok(); }
    void on_escape() override { _cancel(); }
};

}  // namespace orrelin::gui
