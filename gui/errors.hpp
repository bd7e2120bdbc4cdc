// Detail texts and user sentences for failures caught by the desktop application.
#pragma once

#include <QString>
#include <QStringList>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace orrelin::gui {

// A failure of the widget toolkit itself (for instance a file dialog that cannot be opened).
class ToolkitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The kind name of an error: an orrelin::Error's kind, "ToolkitError", or the exception's type.
QString error_kind_name(const std::exception_ptr& error);
// The error's message as carried (not trimmed).
QString error_message(const std::exception_ptr& error);

// Where an operation is, in plain words: the operation itself ("decrypt file") and the step it is
// at ("open your private key 'bob.key'"). The worker thread moves it on; the GUI thread reads it
// when the operation fails, so it is guarded.
class StepTrail {
public:
    explicit StepTrail(QString operation) : operation_(std::move(operation)) {}
    void at(const QString& step);
    // Outermost first: the operation, then the step it was at (when one was entered).
    QStringList path() const;
    QString current() const;

private:
    mutable std::mutex mutex_;
    QString operation_;
    QString step_;
};

// The finest step the error itself tells of, from its reason and kind ("check signatures" for
// signatures that do not hold); empty when it tells of none.
QString step_of_error(const std::exception_ptr& error);

// The trace's longest form: the steps and the closing kind line together.
inline constexpr int kMaxTraceLines = 8;

// "{name}: {msg}\n\nTraceback:\n{tb}", where tb is one line per step of `steps` (outermost first)
// and the error's own step, at most kMaxTraceLines lines with the closing "{name}: {message}" line.
QString format_exception(const std::exception_ptr& error, const QStringList& steps = {});
// One sentence chosen by the kind name alone.
QString user_friendly_error(const QString& kind_name);

}  // namespace orrelin::gui
