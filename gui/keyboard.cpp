#include "gui/keyboard.hpp"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>

namespace orrelin::gui {
namespace {

KeyboardAids* g_aids = nullptr;

// The accent blue of both palettes: it stands out on the dark and on the light background.
const char* const kOutlineColour = "#3b82f6";

bool is_enter(const QKeyEvent* key) {
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
           (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

FocusOutline::FocusOutline(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("focus_outline"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
}

void FocusOutline::follow(QWidget* target) {
    target_ = target;
    QWidget* window = parentWidget();
    if (target == nullptr || window == nullptr || target->window() != window || !target->isVisible()) {
        hide();
        return;
    }
    const QRect ring(target->mapTo(window, QPoint(0, 0)) - QPoint(kGap, kGap),
                     target->size() + QSize(2 * kGap, 2 * kGap));
    // A control scrolled partly out of view shows the outline of its visible part only.
    QRect visible = ring & window->rect();
    for (QWidget* w = target->parentWidget(); w != nullptr && w != window; w = w->parentWidget())
        if (qobject_cast<QAbstractScrollArea*>(w->parentWidget()) != nullptr)
            visible &= QRect(w->mapTo(window, QPoint(0, 0)), w->size());
    if (visible.isEmpty()) {
        hide();
        return;
    }
    setProperty("ring", ring);
    setGeometry(visible);
    raise();
    show();
    update();
}

void FocusOutline::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(-pos());
    QPen pen{QColor(QLatin1String(kOutlineColour))};
    pen.setWidth(2);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF ring = QRectF(property("ring").toRect()).adjusted(1, 1, -1, -1);
    p.drawRoundedRect(ring, 12, 12);
}

void KeyboardAids::install() {
    if (g_aids != nullptr) return;
    g_aids = new KeyboardAids(qApp);
    qApp->installEventFilter(g_aids);
}

FocusOutline* KeyboardAids::visible_outline() {
    if (g_aids == nullptr || !g_aids->outline_ || !g_aids->outline_->isVisible()) return nullptr;
    return g_aids->outline_;
}

void KeyboardAids::show_outline(QWidget* target) {
    QWidget* window = target->window();
    if (outline_ && outline_->parentWidget() != window) delete outline_.data();
    if (!outline_) outline_ = new FocusOutline(window);
    outline_->follow(target);
}

void KeyboardAids::hide_outline() {
    if (outline_) outline_->follow(nullptr);
}

bool KeyboardAids::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress: {
            // Return or Enter on a focused button presses that button, before any window-wide
            // Return binding (a dialog's "Continue") can take the key.
            auto* button = qobject_cast<QAbstractButton*>(watched);
            if (button == nullptr || !button->hasFocus() || !is_enter(static_cast<QKeyEvent*>(event))) break;
            if (button->window()->property(kReturnEverywhere).toBool()) break;
            event->accept();
            if (event->type() == QEvent::KeyPress && button->isEnabled()) button->click();
            return true;
        }
        case QEvent::FocusIn: {
            auto* w = qobject_cast<QWidget*>(watched);
            if (w == nullptr || w->isWindow() || w == outline_) break;
            // Qt's file dialog moves its own focus with the Tab reason as it opens and closes; that
            // says nothing of how the user works, and it draws its own focus marks.
            if (w->window()->inherits("QFileDialog")) break;
            switch (static_cast<QFocusEvent*>(event)->reason()) {
                case Qt::TabFocusReason:
                case Qt::BacktabFocusReason:
                    keyboard_focus_ = true;
                    break;
                case Qt::MouseFocusReason:
                    keyboard_focus_ = false;
                    break;
                default:  // a window coming back, or focus moved by the program or a dialog: as before
                    break;
            }
            if (keyboard_focus_)
                show_outline(w);
            else
                hide_outline();
            break;
        }
        case QEvent::FocusOut:
            if (outline_ && watched == outline_->target()) hide_outline();
            break;
        case QEvent::MouseButtonPress:
            keyboard_focus_ = false;
            hide_outline();
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide: {
            // The control, or something around it, moved, scrolled or was switched away.
            if (!outline_ || watched == outline_) break;
            QWidget* target = outline_->target();
            auto* w = qobject_cast<QWidget*>(watched);
            if (target != nullptr && w != nullptr && (w == target || w->isAncestorOf(target)))
                outline_->follow(target);
            break;
        }
        default:
            break;
    }
    return false;
}

}  // namespace orrelin::gui
