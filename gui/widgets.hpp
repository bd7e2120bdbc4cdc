// Small building blocks shared by the windows: rounded frames and buttons in given colours,
// stacking with margins, stay-on-top switching, the theme switch, and path entries that take drops.
#pragma once

#include <QAbstractButton>
#include <QBoxLayout>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <functional>

namespace orrelin::gui {

// A rounded frame: fill, corner radius, and a 1-pixel outline unless `border` is empty.
// The colours are also kept as the properties "fill" and "border" of the widget.
void style_frame(QWidget* frame, const QString& fill, int radius, const QString& border = {});
// Text colour of a label (kept as its property "fg"), transparent background.
void style_label(QLabel* label, const QString& colour);

struct ButtonLook {
    QString fill;
    QString hover;
    int radius = 0;
    int border_width = 0;
    QString border;
    QString text;  // empty: the toolkit's default button text colour
};
void style_button(QPushButton* button, const ButtonLook& look);
// An entry or text box: fill, outline, text colour, radius.
void style_input(QWidget* input, const QString& fill, const QString& border, const QString& text, int radius);

// Adds `w` to a vertical stack with the given space above and below and on each side.
// The vertical space gives way first when a fixed-size window is short of room.
void add_stacked(QVBoxLayout* stack, QWidget* w, int above, int below, int left = 0, int right = 0,
                 Qt::Alignment align = {});
void add_stacked(QVBoxLayout* stack, QLayout* inner, int above, int below, int left = 0, int right = 0);
QVBoxLayout* make_stack(QWidget* on);

bool is_stay_on_top(const QWidget* window);
// Changes the flag in place, without hiding a visible window.
void set_stay_on_top(QWidget* window, bool on);
// `r` moved (not resized) as little as it takes to lie inside `area`, as far as it fits.
QRect moved_inside(QRect r, const QRect& area);

// A toggle switch with a text at its right, drawn in the application palette's colours.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// `text` with a zero-width space after every "/", so that a wrapping label can break a long path
// after any folder separator. Labels that show it keep `text` itself as their accessible name.
QString breakable_paths(const QString& text);

// What a screen reader should say for a text that opens with a symbol: "◆ Key Management" ->
// "Key Management".
QString spoken(const QString& text);

// A plain label that runs a command when the primary mouse button is pressed on it; reachable with
// Tab too, where Return, Enter or Space run it (the focus outline of keyboard.hpp shows it).
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    ClickLabel(const QString& text, std::function<void()> cmd, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> cmd_;
};

// A label of one line and constant height whatever it shows: a text too long for it (a deep path)
// is drawn elided in the middle, so neither a long preview nor a theme switch moves the form.
class OneLineLabel : public QLabel {
    Q_OBJECT
public:
    explicit OneLineLabel(const QString& text, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
};

// A path entry that takes a local file dropped from the file manager.
class PathEntry : public QLineEdit {
    Q_OBJECT
public:
    explicit PathEntry(QWidget* parent = nullptr);

    // A key file's entry: "Fingerprint…" in its context menu, and on kFingerprintKeys while it has
    // the focus, run `cmd`.
    void set_fingerprint_action(std::function<void()> cmd);
    static QKeySequence fingerprint_keys();
    // The context menu as it opens (for tests: it is shown by contextMenuEvent).
    QMenu* make_context_menu();

signals:
    void pathDropped(const QString& path);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    std::function<void()> fingerprint_cmd_;
};

}  // namespace orrelin::gui
