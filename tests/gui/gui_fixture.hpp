// Helpers shared by the desktop application's tests.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <functional>

#include "gui/dialogs.hpp"
#include "gui/main_window.hpp"

namespace orrelin::gui::testing {

// A window as the user sees it after the splash: shown, at (100, 50).
inline OrrelinGUI* shown_window() {
    auto* gui = new OrrelinGUI;
    gui->_end_splash();
    gui->setGeometry(100, 50, 990, 800);  // the client area's corner, as the placement rules use it
    QApplication::processEvents();
    return gui;
}

// The offscreen platform cannot raise windows and says so each time.
inline void quiet_platform_warnings() {
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
        if (msg.contains(QLatin1String("does not support raise()"))) return;
        if (previous) previous(type, ctx, msg);
    });
}

// The colour a label's text is drawn in.
inline QString text_colour(QWidget* w) {
    w->ensurePolished();
    return w->palette().color(w->foregroundRole()).name();
}

// The colour drawn at a point of a widget.
inline QString pixel(QWidget* w, int x, int y) {
    return w->grab().toImage().pixelColor(x, y).name();
}

template <class T>
QList<T*> open_windows(QWidget* gui) {
    QList<T*> out;
    for (QObject* o : gui->children())
        if (auto* w = qobject_cast<T*>(o); w && w->isVisible()) out << w;
    return out;
}

inline QStringList toast_texts(QWidget* gui) {
    QStringList out;
    for (Toast* t : open_windows<Toast>(gui))
        out << t->title_label->text() + " | " + t->message_label->text();
    return out;
}

// Log lines without their "[HH:MM:SS] " stamps.
inline QStringList log_lines(OrrelinGUI* gui) {
    QStringList out;
    for (const QString& line : gui->log->toPlainText().split('\n')) {
        static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
        QString l = line;
        l.remove(stamp);
        out << l;
    }
    if (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
    return out;
}

// Runs `action` as soon as the event loop turns, e.g. inside a dialog's nested wait.
inline void soon(std::function<void()> action, int ms = 0) {
    QTimer::singleShot(ms, qApp, std::move(action));
}

inline void close_all_dialogs(QWidget* gui) {
    for (QDialog* d : open_windows<QDialog>(gui)) d->close();
    QApplication::processEvents();
}

}  // namespace orrelin::gui::testing
