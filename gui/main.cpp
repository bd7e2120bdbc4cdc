// Entry of the desktop application: bring up Qt, set the dark appearance, print the two start-up
// lines, build the window, run the event loop. One optional argument, a crelt file (what a file
// manager passes on a double click), is put into the Decrypt tab once the window shows.
#include <QApplication>
#include <QFile>
#include <cstdio>
#include <cstdlib>

#include "core/keys.hpp"
#include "core/process.hpp"
#include "gui/errors.hpp"
#include "gui/main_window.hpp"
#include "gui/platform.hpp"
#include "gui/screenshots.hpp"

namespace {

bool g_loading_toolkit = false;
bool g_display_unreachable = false;
const char* const kNoDisplay = "cannot open a display: set DISPLAY or WAYLAND_DISPLAY";
QtMessageHandler g_previous_handler = nullptr;

const char* const kFatalTitle = "Orrelin: Missing GUI Dependency";
const char* const kFatalMessage =
    "Orrelin could not start.\n\n"
    "A required GUI component failed to load (Qt 6 Widgets with its platform plugin).\n"
    "This usually means the Windows .exe build is incomplete/corrupted.\n\n"
    "If you build Orrelin: rebuild the executable so that it includes Qt, from a clean build environment,\n"
    "and run windeployqt with the options that bundle all of Qt and the platform plugin it cannot find by "
    "itself:\n"
    "  --release --compiler-runtime\n"
    "  --include-plugins qwindows\n\n"
    "If you are an end user: re-download a known-good build.";

// Qt ends the program with a fatal message when no platform plugin can be brought up (no display,
// missing plugin). Report it the windowing layer's way, then end with the loading error.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // A display that is named but cannot be reached is no missing part of the program either.
    if (g_loading_toolkit && message.contains(QLatin1String("could not connect to display")))
        g_display_unreachable = true;
    if (type == QtFatalMsg && g_loading_toolkit && g_display_unreachable) {
        std::fprintf(stderr, "%s\n%s\n", message.toLocal8Bit().constData(), kNoDisplay);
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (type == QtFatalMsg && g_loading_toolkit) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
#if defined(NDEBUG)
        // The shipped build shows the fatal dialog; a development build only reports.
        orrelin::gui::OrrelinGUI::_fatal_startup_error(QString::fromUtf8(kFatalTitle),
                                                       QString::fromUtf8(kFatalMessage));
#endif
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (g_previous_handler) g_previous_handler(type, context, message);
}

#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
// The platform Qt will bring up: the -platform option, else QT_QPA_PLATFORM, else the default.
QByteArray chosen_platform(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0) return argv[i + 1];
    return qgetenv("QT_QPA_PLATFORM");
}
#endif

// A desktop session without a display to show the window on. That is no missing part of the
// program: it needs its own plain line, not the fatal dialog's advice on rebuilding it.
bool no_display(int argc, char** argv) {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    (void)argc;
    (void)argv;
    return false;
#else
    const QByteArray platform = chosen_platform(argc, argv).split(':').first();
    const bool needs_display =
        platform.isEmpty() || platform.startsWith("xcb") || platform.startsWith("wayland");
    return needs_display && qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#endif
}

}  // namespace

int main(int argc, char** argv) {
    orrelin::disable_core_dumps();  // before any password or key exists
    if (no_display(argc, argv)) {
        std::fprintf(stderr, "%s\n", kNoDisplay);
        return 1;
    }
    g_previous_handler = qInstallMessageHandler(on_qt_message);
    g_loading_toolkit = true;
    QApplication app(argc, argv);
    g_loading_toolkit = false;
    QApplication::setQuitOnLastWindowClosed(false);
    orrelin::gui::set_appearance_mode(true);

    try {
        std::printf("Backend module: %s\n", orrelin::gui::platform::backend_module_path().c_str());
        std::fflush(stdout);
        const orrelin::HybridKeypair probe = orrelin::generate_hybrid_keypair();
        std::printf("Signing algorithm: %s\n", probe.signing_algorithm.c_str());
        std::fflush(stdout);
    } catch (...) {
        const QStringList steps = {QStringLiteral("start the program"),
                                   QStringLiteral("generate a keypair to try the cryptographic libraries")};
        std::fprintf(
            stderr, "%s",
            orrelin::gui::format_exception(std::current_exception(), steps).toLocal8Bit().constData());
        return 1;
    }

    auto* window = new orrelin::gui::OrrelinGUI;
    QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);
    // Qt has taken its own options out of the arguments by now (which on Windows come from the
    // UTF-16 command line: any name). "--encrypt FILE", Explorer's "Encrypt with Orrelin", opens
    // FILE in the Encrypt tab.
    const QStringList args = QCoreApplication::arguments();
    if (args.size() > 2 && args[1] == QLatin1String("--encrypt"))
        window->open_on_start(args[2], true);
    else if (args.size() > 1)
        window->open_on_start(args[1]);
    // Development aid: ORRELIN_SCREENSHOTS=<folder> saves pictures of every state, then quits.
    if (const QByteArray folder = qgetenv("ORRELIN_SCREENSHOTS"); !folder.isEmpty())
        orrelin::gui::run_screenshot_tour(window, QString::fromLocal8Bit(folder));
    return QApplication::exec();
}
