#include "gui/platform.hpp"

#include <QDesktopServices>
#include <QProcess>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/types.hpp"
#include "core/keys.hpp"

#if defined(Q_OS_WIN)
// shellapi.h needs what windows.h declares.
#include <windows.h>

#include <shellapi.h>
#else
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>
extern char** environ;
#endif

namespace orrelin::gui::platform {

bool is_wsl(const std::optional<std::string>& distro_name, const std::filesystem::path& version_file) {
    if (distro_name && !distro_name->empty()) return true;
    std::ifstream in(version_file, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    return QString::fromUtf8(text.str()).toLower().contains(QLatin1String("microsoft"));
}

bool is_wsl_here() {
    const char* distro = std::getenv("WSL_DISTRO_NAME");
    return is_wsl(distro ? std::optional<std::string>(distro) : std::nullopt, "/proc/version");
}

#if !defined(Q_OS_WIN)
namespace {

// For WSL, where the links open through a Windows program.
void start_detached_quiet(const QString& program, const QStringList& args) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached())
        fail(ErrorKind::OSError,
             "could not start " + program.toStdString() + ": " + process.errorString().toStdString());
}

}  // namespace
#endif

void open_url(const QString& url) {
#if defined(Q_OS_WIN)
    const auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(
        nullptr, L"open", reinterpret_cast<LPCWSTR>(url.utf16()), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc > 32) return;
    if (!QDesktopServices::openUrl(QUrl(url)))
        fail(ErrorKind::OSError, "no program could open " + url.toStdString());
#else
    if (is_wsl_here()) {
        const int probe =
            QProcess::execute(QStringLiteral("bash"),
                              {QStringLiteral("-lc"), QStringLiteral("command -v wslview >/dev/null 2>&1")});
        if (probe == 0) {
            start_detached_quiet(QStringLiteral("wslview"), {url});
        } else {
            start_detached_quiet(QStringLiteral("cmd.exe"),
                                 {QStringLiteral("/c"), QStringLiteral("start"), QString(), url});
        }
        return;
    }
    // Whether a browser was found is not reported to the user.
    (void)QDesktopServices::openUrl(QUrl(url));
#endif
}

#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
namespace {

// Runs a program found on PATH and waits for it: true when it ran and ended with status 0 or 1 (a box
// closed with OK, or with the window's close control); false when it could not be started or failed.
bool run_and_wait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
}

}  // namespace
#endif

void fatal_startup_error(const QString& title, const QString& message) {
#if defined(Q_OS_WIN)
    if (MessageBoxW(nullptr, reinterpret_cast<LPCWSTR>(message.utf16()),
                    reinterpret_cast<LPCWSTR>(title.utf16()), MB_OK | MB_ICONERROR) != 0)
        return;
#elif defined(Q_OS_MACOS)
    // A stop alert through the system's scripting host, which needs nothing of Qt.
    QString script = QStringLiteral("display alert \"%1\" message \"%2\" as critical buttons {\"OK\"}")
                         .arg(QString(title).replace(QLatin1Char('"'), QLatin1Char('\'')),
                              QString(message).replace(QLatin1Char('"'), QLatin1Char('\'')));
    if (QProcess::execute(QStringLiteral("osascript"), {QStringLiteral("-e"), script}) == 0) return;
#endif
    std::fprintf(stderr, "%s: %s\n", title.toLocal8Bit().constData(), message.toLocal8Bit().constData());
    std::fflush(stderr);
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
    // Started from a launcher, nobody reads standard error: with a display, show the message with
    // whatever box the desktop offers. Qt itself cannot be used here, it is what failed.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return;
    const std::string t = title.toStdString();
    const std::string m = message.toStdString();
    const std::vector<std::vector<std::string>> boxes = {
        {"zenity", "--error", "--no-markup", "--title", t, "--text", m},
        {"kdialog", "--title", t, "--error", m},
        {"xmessage", "-center", "-title", t, "-buttons", "OK:0", "-default", "OK", m},
    };
    for (const auto& box : boxes)
        if (run_and_wait(box)) return;
#endif
}

std::string backend_module_path() {
#if defined(Q_OS_WIN)
    HMODULE module = nullptr;
    wchar_t buffer[MAX_PATH];
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&orrelin::generate_hybrid_keypair), &module) &&
        GetModuleFileNameW(module, buffer, MAX_PATH) > 0)
        return QString::fromWCharArray(buffer).toStdString();
    return {};
#else
    Dl_info info{};
    std::string path;
    if (::dladdr(reinterpret_cast<void*>(&orrelin::generate_hybrid_keypair), &info) != 0 && info.dli_fname)
        path = info.dli_fname;
    std::error_code ec;
    // The main program is listed under the name it was started by; give its full path.
    auto full = std::filesystem::canonical(path.empty() ? "/proc/self/exe" : path, ec);
    if (ec) full = std::filesystem::canonical("/proc/self/exe", ec);
    return ec ? path : full.string();
#endif
}

}  // namespace orrelin::gui::platform
