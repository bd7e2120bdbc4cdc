#include "gui/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/base/types.hpp"

namespace orrelin::gui {
namespace {

QString demangle(const char* name) {
    if (name == nullptr || *name == '\0') return {};
    int status = 0;
    // The demangler hands over a malloc'd buffer, hence std::free as the deleter. On a nonzero
    // status the raw name is returned instead.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return QString::fromUtf8(status == 0 && out ? out.get() : name);
}

// The debugging form of an error: Kind() without text, Kind('text') with.
QString debug_form(const QString& name, const QString& message) {
    if (message.isEmpty()) return name + QStringLiteral("()");
    QString quoted = message;
    // Backslashes go first: done second, they would also double the one just put before each
    // quote. The message it's comes out as Kind('it\'s').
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
        // The type's own name, as a kind reads: "std::out_of_range" -> "out_of_range".
        QString type = demangle(typeid(e).name());
        if (const qsizetype angle = type.indexOf(QLatin1Char('<')); angle >= 0) type.truncate(angle);
        if (const qsizetype colons = type.lastIndexOf(QLatin1String("::")); colons >= 0)
            type.remove(0, colons + 2);
        return type;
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

void StepTrail::at(const QString& step) {
    const std::lock_guard lock(mutex_);
    // Replaces the step before it; the trail keeps no history, so path() has at most two entries.
    step_ = step;
}

QStringList StepTrail::path() const {
    const std::lock_guard lock(mutex_);
    QStringList out{operation_};
    if (!step_.isEmpty()) out << step_;
    return out;
}

QString StepTrail::current() const {
    const std::lock_guard lock(mutex_);
    return step_;
}

QString step_of_error(const std::exception_ptr& error) {
    ErrorKind kind{};
    Reason reason{};
    try {
        if (!error) return {};
        std::rethrow_exception(error);
    } catch (const orrelin::Error& e) {
        kind = e.kind();
        reason = e.reason();
    } catch (...) {
        return {};
    }
    // The reasons name the check that failed; the kinds name the primitive.
    switch (reason) {
        case Reason::SignaturesDoNotHold:
            return QStringLiteral("check signatures");
        case Reason::KeyMismatch:
            return QStringLiteral("compare the two unwrapped file keys");
        case Reason::UnsupportedFormat:
            return QStringLiteral("check the format version");
        case Reason::OutputIsInput:
            return QStringLiteral("choose the output file");
        case Reason::None:
            break;
    }
    switch (kind) {
        case ErrorKind::InvalidToken:
            return QStringLiteral("check the Fernet token");
        case ErrorKind::AuthenticationFailed:
            return QStringLiteral("unwrap the file key");
        case ErrorKind::TextDecodeError:
            return QStringLiteral("read the file as UTF-8 text");
        case ErrorKind::MalformedJson:
            return QStringLiteral("read the file as JSON");
        case ErrorKind::WrongType:
        case ErrorKind::MissingField:
            return QStringLiteral("read the file's members");
        case ErrorKind::Base64Error:
            return QStringLiteral("decode Base64");
        case ErrorKind::PqcFailure:
            return QStringLiteral("run ML-KEM-768 or ML-DSA-65");
        default:
            return {};
    }
}

QString format_exception(const std::exception_ptr& error, const QStringList& steps) {
    const QString name = error_kind_name(error);
    QString msg = error_message(error).trimmed();
    // The untrimmed message goes in, so a blank one stays visible: no text gives Kind(), two
    // spaces give Kind('  ').
    if (msg.isEmpty()) msg = debug_form(name, error_message(error));

    // With kMaxTraceLines at 8, seven step lines fit beside the closing one. Nine steps plus the
    // error's own make ten, so the second entry is removed three times, which leaves the operation
    // and the last six.
    QStringList lines = steps;
    // A trail that already ends in the error's own step would otherwise show it twice.
    if (const QString own = step_of_error(error); !own.isEmpty() && (lines.isEmpty() || lines.last() != own))
        lines << own;
    // The operation and the innermost steps say the most; a longer trail loses its middle.
    while (lines.size() > kMaxTraceLines - 1) lines.removeAt(1);
    QString tb;
    for (qsizetype i = 0; i < lines.size(); ++i)
        tb += (i == 0 ? QStringLiteral("  ") : QStringLiteral("  → ")) + lines[i] + QLatin1Char('\n');
    const QString raw = error_message(error).trimmed();
    tb += raw.isEmpty() ? name : name + QStringLiteral(": ") + raw;
    tb += QLatin1Char('\n');
    return name + QStringLiteral(": ") + msg + QStringLiteral("\n\nTraceback:\n") + tb;
}

QString user_friendly_error(const QString& name) {
    // These are substring tests on the kind name, tried in order; a name that holds none of them
    // gets the general sentence at the end.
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
