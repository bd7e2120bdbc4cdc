// Detail texts and user sentences for failures caught by the desktop application.
#pragma once

#include <QString>
#include <QStringList>
#include <exception>
#include <stdexcept>
#include <vector>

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

// One line "  at function" per call of this program's own code, outermost call first: no addresses,
// no frames of the C library, Qt or the C++ runtime, names without template arguments or parameters.
QStringList describe_frames(const std::vector<void*>& innermost_first);
// "ns::Class::f<int>(std::string const&) const" -> "ns::Class::f".
QString readable_function_name(const QString& demangled);

// The calls that lead to the caller of this function, innermost first.
std::vector<void*> calls_here();

// Notes an error carried over from a worker thread, with the calls on this thread that handed the
// work over (`calls_here()` at that time), so that its trace shows the calls on both threads.
void note_rethrown_from_worker(const std::exception_ptr& error, std::vector<void*> handover);

// "{name}: {msg}\n\nTraceback:\n{tb}".
QString format_exception(const std::exception_ptr& error);
// One sentence chosen by the kind name alone.
QString user_friendly_error(const QString& kind_name);

}  // namespace orrelin::gui
