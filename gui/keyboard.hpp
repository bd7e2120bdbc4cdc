// Keyboard use across every window of the application: a focus outline around the control the
// keyboard went to, and Return or Enter on a focused button pressing that button.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace orrelin::gui {

// A window's property: when true, Return and Enter give the window's own answer wherever the focus
// is in it, a focused button included.
inline constexpr const char* kReturnEverywhere = "return_everywhere";

// The outline, drawn by one overlay above the focused control's window so that it shows outside the
// control whatever its fill, and follows it when it moves, scrolls or is hidden.
class FocusOutline : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGap = 3;  // between the control's edge and the outline
    explicit FocusOutline(QWidget* window);
    // Around `target`'s visible part, or hidden when `target` is absent or not on screen.
    void follow(QWidget* target);
    QWidget* target() const { return target_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<QWidget> target_;
};

// Installed once on the application. The outline shows where the focus arrived by Tab or Shift+Tab
// (and follows it while the keyboard is in use), not where a click put it.
class KeyboardAids : public QObject {
    Q_OBJECT
public:
    static void install();
    // The outline currently on screen, if any (for tests).
    static FocusOutline* visible_outline();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit KeyboardAids(QObject* parent) : QObject(parent) {}
    void show_outline(QWidget* target);
    void hide_outline();

    QPointer<FocusOutline> outline_;
    bool keyboard_focus_ = false;
};

}  // namespace orrelin::gui
