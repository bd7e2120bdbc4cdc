#include "gui/errors.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <QRegularExpression>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "core/base/types.hpp"

namespace orrelin::gui {
namespace {

QString demangle(const char* name) {
    if (name == nullptr || *name == '\0') return {};
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return QString::fromUtf8(status == 0 && out ? out.get() : name);
}

std::vector<void*> current_frames() {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    // Skip this helper and its caller inside this file.
    std::vector<void*> out;
    for (int i = 2; i < n; ++i) out.push_back(frames[i]);
    return out;
}

// The debugging form of an error: Kind() without text, Kind('text') with.
QString debug_form(const QString& name, const QString& message) {
    if (message.isEmpty()) return name + QStringLiteral("()");
    QString quoted = message;
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return name + QStringLiteral("('") + quoted + QStringLiteral("')");
}

}  // namespace

QString error_kind_name(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const orrelin::Error& e) {
        return QString::fromLatin1(e.name().data(), static_cast<qsizetype>(e.name().size()));
    } catch (const ToolkitError&) {
        return QStringLiteral("ToolkitError");
    } catch (const std::exception& e) {
        return demangle(typeid(e).name());
    } catch (...) {
    }
    return QStringLiteral("UnknownError");
}

QString error_message(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const orrelin::Error& e) {
        return QString::fromUtf8(e.message().data(), static_cast<qsizetype>(e.message().size()));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return {};
}

namespace {

// The module that holds this program's own code (the executable, with the core linked in).
const void* own_module() {
    static const void* base = [] {
        Dl_info info{};
        return ::dladdr(reinterpret_cast<void*>(&own_module), &info) != 0 ? info.dli_fbase : nullptr;
    }();
    return base;
}

// Instantiations of library templates land in the program's module too; they are not its own code.
bool is_library_name(const QString& name) {
    static const char* const prefixes[] = {"std::", "__gnu_cxx::", "__cxxabiv1::", "QtPrivate::", "_"};
    for (const char* p : prefixes)
        if (name.startsWith(QLatin1String(p))) return true;
    return false;
}

bool ends_with_operator_keyword(const QString& s) {
    if (!s.endsWith(QLatin1String("operator"))) return false;
    const qsizetype before = s.size() - 9;
    return before < 0 || !(s[before].isLetterOrNumber() || s[before] == QLatin1Char('_'));
}

}  // namespace

QString readable_function_name(const QString& demangled) {
    // "operator()" and "operator<"... keep their brackets; every other bracketed group (template
    // arguments, parameter lists, the parameters of a lambda) goes.
    QString out;
    out.reserve(demangled.size());
    const QString name =
        QString(demangled).replace(QStringLiteral("(anonymous namespace)"), QStringLiteral("{anonymous}"));
    int angle = 0;
    int round = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        if (angle == 0 && round == 0 && ends_with_operator_keyword(out)) {
            // The operator's own symbol stays: "()", "[]", "<<", "==", or " bool" of a conversion.
            qsizetype j = i;
            if (name.mid(i, 2) == QLatin1String("()") || name.mid(i, 2) == QLatin1String("[]"))
                j = i + 2;
            else if (c == QLatin1Char(' '))
                while (j < name.size() && name[j] != QLatin1Char('(')) ++j;
            else
                while (j < name.size() && QStringLiteral("+-*/%^&|~!=<>,").contains(name[j])) ++j;
            if (j > i) {
                out += name.mid(i, j - i);
                i = j - 1;
                continue;
            }
        }
        if (c == QLatin1Char('<') && round == 0) {
            ++angle;
            continue;
        }
        if (c == QLatin1Char('>') && round == 0 && angle > 0) {
            --angle;
            continue;
        }
        if (c == QLatin1Char('(') && angle == 0) {
            ++round;
            continue;
        }
        if (c == QLatin1Char(')') && angle == 0 && round > 0) {
            --round;
            continue;
        }
        if (angle == 0 && round == 0) out += c;
    }
    out.remove(QStringLiteral("[abi:cxx11]"));
    // Qualifiers that followed the parameter list: " const", " &", " &&", " volatile".
    static const QRegularExpression trailing(QStringLiteral("(\\s+(const|volatile|&&|&|noexcept))+$"));
    out.remove(trailing);
    out = out.trimmed();
    // A template's name carries its return type in front: "void ns::f<int>(int)".
    if (!out.contains(QLatin1String("operator "))) out = out.mid(out.lastIndexOf(QLatin1Char(' ')) + 1);
    return out;
}

QStringList describe_frames(const std::vector<void*>& innermost_first) {
    QStringList lines;
    for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
        // A return address points after the call; look up the byte before it.
        void* lookup = static_cast<char*>(*it) - 1;
        Dl_info info{};
        if (::dladdr(lookup, &info) == 0 || info.dli_sname == nullptr) continue;
        if (info.dli_fbase != own_module()) continue;  // the C library, Qt, the C++ runtime
        const QString function = readable_function_name(demangle(info.dli_sname));
        if (function.isEmpty() || is_library_name(function)) continue;
        // One line per call: a recursion or a chain of lambdas in one function reads once.
        const QString line = QStringLiteral("  at %1").arg(function);
        if (lines.isEmpty() || lines.last() != line) lines << line;
    }
    return lines;
}

namespace {

// Where the work that raised an error on a worker thread was handed over (the latest one).
std::mutex g_handoff_mutex;
std::exception_ptr g_handoff_error;
std::vector<void*> g_handoff_frames;

// Like a traceback, start at the function that handles the failure: drop the outer calls that
// `frames` shares with the handler's own stack `here` (both innermost first).
void drop_shared_outer_calls(std::vector<void*>& frames, const std::vector<void*>& here) {
    auto t = frames.rbegin();
    auto h = here.rbegin();
    std::size_t shared = 0;
    while (t != frames.rend() && h != here.rend() && *t == *h) ++t, ++h, ++shared;
    if (shared > 0 && shared < frames.size()) frames.resize(frames.size() - shared);
}

}  // namespace

std::vector<void*> calls_here() {
    return current_frames();
}

void note_rethrown_from_worker(const std::exception_ptr& error, std::vector<void*> handover) {
    const std::lock_guard<std::mutex> lock(g_handoff_mutex);
    g_handoff_error = error;
    g_handoff_frames = std::move(handover);
}

QString format_exception(const std::exception_ptr& error) {
    const QString name = error_kind_name(error);
    QString msg = error_message(error).trimmed();
    if (msg.isEmpty()) msg = debug_form(name, error_message(error));

    std::vector<void*> frames;
    try {
        if (error) std::rethrow_exception(error);
    } catch (const orrelin::Error& e) {
        frames = e.trace();
    } catch (...) {
    }
    std::vector<void*> gui_side;
    {
        const std::lock_guard<std::mutex> lock(g_handoff_mutex);
        if (error && g_handoff_error == error) gui_side = g_handoff_frames;
    }
    const std::vector<void*> here = current_frames();
    QStringList lines;
    if (frames.empty()) {
        // For other errors, and where the throw site left no trace, the trace of where it is handled.
        lines = describe_frames(here);
    } else if (!gui_side.empty()) {
        // Raised on a worker thread: the calls on this thread down to the hand-over (from the
        // program's entry, through the button's handler, to the operation), then the worker's.
        lines = describe_frames(gui_side);
        lines << QStringLiteral("  -- on the worker thread --");
        lines << describe_frames(frames);
    } else {
        drop_shared_outer_calls(frames, here);
        lines = describe_frames(frames);
    }

    QString tb = lines.join(QLatin1Char('\n'));
    if (!tb.isEmpty()) tb += QLatin1Char('\n');
    const QString raw = error_message(error).trimmed();
    tb += raw.isEmpty() ? name : name + QStringLiteral(": ") + raw;
    tb += QLatin1Char('\n');
    return name + QStringLiteral(": ") + msg + QStringLiteral("\n\nTraceback:\n") + tb;
}

QString user_friendly_error(const QString& name) {
    if (name.contains(QLatin1String("InvalidToken")))
        return QStringLiteral(
            "Incorrect password. Please verify you're using the correct password for this private key.");
    if (name.contains(QLatin1String("FileNotFound")))
        return QStringLiteral("File not found. Please check the file path and try again.");
    if (name.contains(QLatin1String("PermissionDenied")))
        return QStringLiteral("Permission denied. Check if you have read/write access to the file.");
    if (name.contains(QLatin1String("MalformedJson")))
        return QStringLiteral(
            "Invalid file format. The selected file may be corrupted or not a valid crelt file.");
    if (name.contains(QLatin1String("MissingField")))
        return QStringLiteral("Missing required data in file. The file may be incomplete or corrupted.");
    return QStringLiteral("An error occurred: %1. See details below.").arg(name);
}

}  // namespace orrelin::gui
