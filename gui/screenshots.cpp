/*
 * Takes a set of PNG pictures of the running program by queuing small closures and running one per
 * tick of a 500 ms timer in the window's own event loop. Opening something and picturing it are
 * separate steps, so Qt can paint in between. The queue, its index, the temporary folder and the
 * wait condition live in shared pointers, because the steps run after the function that queued
 * them has returned. The order of the queue matters: splash, start window, tabs and dialogs in one
 * theme, one click on the theme switch, the same again, then close.
 */
#include "gui/screenshots.hpp"

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <memory>
#include <vector>

#include "core/base/types.hpp"
#include "core/fingerprint.hpp"
#include "core/hints.hpp"
#include "core/keys.hpp"
#include "gui/dialogs.hpp"
#include "gui/fingerprint_dialog.hpp"
#include "gui/main_window.hpp"
#include "gui/paths.hpp"

namespace orrelin::gui {
namespace {

// What the screen shows inside a window's frame, toasts and dialogs on top included.
void save_region(const QRect& rect, const QString& path) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Window 0 stands for the screen itself, so the picture holds only what has been painted by
    // now. Call this in a later step than the one that shows the widget.
    screen->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height()).save(path);
}

// Focus on `w` as if Tab had moved it there. Without a window manager the window may not be the
// active one, and Qt then holds back the focus event that the outline follows; it is sent here.
void reach_with_tab(QWidget* w) {
    w->activateWindow();
    w->setFocus(Qt::TabFocusReason);
    // An active window has already had its focus event from setFocus(), so the test keeps the
    // widget from getting a second one.
    if (!w->hasFocus()) {
        QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
        QApplication::sendEvent(w, &in);
    }
}

}  // namespace

// Writes the keys and queues the steps before it returns, but the steps need a running event loop.
// The timer belongs to `gui`, so destroying the window ends the tour and releases what the steps
// hold.
void run_screenshot_tour(OrrelinGUI* gui, const QString& folder) {
    // Saving a picture does not create folders, so the folder must exist before the first one.
    QDir().mkpath(folder);
    auto steps = std::make_shared<std::vector<std::function<void()>>>();
    // Keys and a large file for the encryption that is pictured running; removed with the window.
    auto work = std::make_shared<QTemporaryDir>();
    {
        const HybridKeypair alice = generate_hybrid_keypair();
        const HybridKeypair bob = generate_hybrid_keypair();
        // The password must match the answer given in the encryption step below; the decryption
        // step gives a different one on purpose. Only the public half of the second pair is
        // written, without a password.
        save_keypair_to_file(alice, to_fs(work->filePath("alice.key")), std::string_view("tour"));
        save_keypair_to_file(public_only(bob), to_fs(work->filePath("bob_public.key")), std::nullopt);
        QFile big(work->filePath("quarterly-report-final.pdf"));
        // Gives the file 2^30 bytes without writing data here. With a small file the encryption
        // could end before its progress, toast and stop question are pictured.
        if (big.open(QIODevice::WriteOnly)) big.resize(qint64(1) << 30);
    }
    // While set and true, the tour waits before its next step.
    auto hold = std::make_shared<std::function<bool()>>();
    // For example, "tab_keys_dark" becomes tab_keys_dark.png in the folder; the suffix also tells
    // Qt which image format to write.
    auto file = [folder](const QString& name) { return QDir(folder).filePath(name + ".png"); };
    auto shoot_main = [gui, file](const QString& name) { save_region(gui->frameGeometry(), file(name)); };
    // Only queues steps. The reference captures are used while the queue is being built; what a
    // step needs later must be captured by value.
    auto dialog_steps = [&, gui, file, work](const QString& theme) {
        // With `whole_screen`, also the whole screen around the dialog, as "screen_" + name.
        auto add_dialog = [&, file](const QString& name, std::function<QWidget*()> make,
                                    bool whole_screen = false) {
            // Shared by the two steps below, with a new one for each dialog. The QPointer turns
            // null if the dialog is deleted before its picture, and that picture is then skipped.
            auto holder = std::make_shared<QPointer<QWidget>>();
            steps->push_back([holder, make] { *holder = make(); });
            // Runs one tick after the dialog is made and closes it, so that it does not lie over
            // the next one.
            steps->push_back([holder, file, name, whole_screen] {
                if (*holder) {
                    save_region((*holder)->frameGeometry(), file(name));
                    if (whole_screen)
                        save_region(QGuiApplication::primaryScreen()->geometry(), file("screen_" + name));
                    (*holder)->close();
                }
            });
        };
        add_dialog("dialog_password_" + theme, [gui] {
            return new PasswordModal(gui, "Encrypt File", "Enter your private key password (used to sign).");
        });
        // The last argument asks for two pictures: in the dark pass,
        // dialog_password_confirm_dark.png and screen_dialog_password_confirm_dark.png.
        add_dialog(
            "dialog_password_confirm_" + theme,
            [gui] {
                return new PasswordModal(gui, "Generate Keys",
                                         "Create a strong password for your private key.", true);
            },
            true);
        add_dialog("dialog_success_keys_" + theme, [gui] {
            return new SuccessModal(
                gui, "Keypair Generated",
                "Private: alice.key\nPublic: alice_public.key\n\nKeep private key secure.\nShare "
                "public key freely.",
                "✓", "success", QSize(620, 380), "Thank you for using Orrelin; Ulvaresk");
        });
        add_dialog("dialog_success_encrypt_" + theme, [gui] {
            return new SuccessModal(
                gui, "File Encrypted",
                "Encrypted: report.pdf.crelt\n\nProtected by:\nX25519 (Classical)\nML-KEM-768 "
                "(Post-Quantum)\n\nSigned by:\nEd25519 + ML-DSA-65",
                "✓", "success", QSize(620, 420));
        });
        // The text is a fixed sample, not read from a file. Its sizes agree: 1,234,567 / 1024 is
        // 1205.6, so change both together.
        add_dialog("dialog_info_" + theme, [gui] {
            return new SuccessModal(
                gui, "Crelt Information",
                "File: report.pdf.crelt\nSize: 1,234,567 bytes (1205.6 KB)\nEncrypted data: "
                "912,384 bytes\n\nFormat version: 2\nTool version: 0.3.0\nAlgorithm: "
                "X25519+ML-KEM-768\nSigning: Ed25519+ML-DSA-65 (oqs)\n\nProtection:\nClassical: "
                "X25519\nPost-Quantum: ML-KEM-768\n\nQuantum Resistant: YES",
                "i", "neutral", QSize(640, 479));
        });
        add_dialog("dialog_thanks_" + theme, [gui] {
            return new SuccessModal(gui, "Thank you!", "Thank you for using Orrelin; Ulvaresk", "✓",
                                    "neutral", QSize(380, 380));
        });
        add_dialog("dialog_default_size_" + theme,
                   [gui] { return new SuccessModal(gui, "Done", "One line of text."); });
        add_dialog(
            "dialog_help_" + theme, [gui] { return new HelpModal(gui); }, true);
        add_dialog("dialog_fingerprint_" + theme, [gui, work] {
            const QString key = work->filePath("bob_public.key");
            // Read back from the saved file when the step runs; the captured `work` keeps the
            // temporary folder in place until then.
            const std::string fp = key_fingerprint(load_keypair_from_file(to_fs(key), std::nullopt));
            return new FingerprintModal(gui, "bob_public.key", QString::fromStdString(fp));
        });
        add_dialog("dialog_error_" + theme, [gui] {
            QString details;
            // The exception is really thrown, because std::current_exception() gives one only
            // inside a handler. The friendly text below is made from a second exception, whose
            // kind must stay the same as this one.
            try {
                fail(ErrorKind::InvalidToken);
            } catch (...) {
                details = gui->_format_exception(std::current_exception());
            }
            return new ErrorModal(
                gui, "Decryption Failed", details.left(1800),
                gui->_get_user_friendly_error(std::make_exception_ptr(Error(ErrorKind::InvalidToken, {}))));
        });
        // The file chooser runs its own modal loop; this tour's timer keeps going inside it.
        steps->push_back([gui] { QTimer::singleShot(0, gui, [gui] { gui->_browse_enc_file(); }); });
        // An empty step is a pause of one tick, so the chooser has about a second to appear before
        // its picture.
        steps->push_back([] {});
        steps->push_back([file, theme] {
            // The chooser is not handed back to the tour, so it is found as the active modal
            // widget. If there is none, the picture is skipped and the tour goes on.
            if (QWidget* chooser = QApplication::activeModalWidget()) {
                save_region(chooser->frameGeometry(), file("dialog_file_chooser_" + theme));
                chooser->close();
            }
        });
        add_dialog("dialog_replace_key_" + theme,
                   [gui] { return gui->_replace_key_question("/home/alice/keys/alice.key"); });
        add_dialog(
            "dialog_error_hint_" + theme,
            [gui] {
                QString details;
                try {
                    fail(ErrorKind::InvalidValue, "the signatures do not hold");
                } catch (...) {
                    details = gui->_format_exception(std::current_exception(),
                                                     {"decrypt file", "check signatures"});
                }
                return new ErrorModal(gui, "Decryption Failed", details,
                                      gui->_get_user_friendly_error(
                                          std::make_exception_ptr(Error(ErrorKind::InvalidValue, {}))),
                                      QString::fromStdString(hints::signatures_do_not_hold(
                                          "quarterly-report-final.pdf.crelt", "bob_public.key")));
            },
            true);
        add_dialog(
            "dialog_mismatch_" + theme,
            [gui] {
                return new ErrorModal(gui, "Password Mismatch",
                                      "The passwords you entered do not match.\nPlease try again.");
            },
            true);
    };
    // Sets three wait conditions through `hold`, and the step after each one clears it, so the
    // dialog steps that follow start with none.
    auto tab_steps = [&, gui, shoot_main, work, hold](const QString& theme) {
        const char* names[] = {"keys", "encrypt", "decrypt", "info"};
        // The names must follow the order of the tabs: index 1 gives tab_encrypt_dark. Index and
        // name are copied into the steps, since the loop is over long before they run.
        for (int i = 0; i < 4; ++i) {
            steps->push_back([gui, i] { gui->tabs->setCurrentIndex(i); });
            steps->push_back(
                [shoot_main, theme, name = QString(names[i])] { shoot_main("tab_" + name + "_" + theme); });
        }
        // A real encryption of a large file, pictured while its bar fills.
        steps->push_back([gui, work] {
            gui->tabs->setCurrentIndex(1);
            gui->_take_path(gui->enc_file, work->filePath("quarterly-report-final.pdf"));
            gui->_take_path(gui->enc_pub, work->filePath("bob_public.key"));  // logs its fingerprint
            gui->enc_sender_priv->setText(work->filePath("alice.key"));
            // Answers in place of a password prompt and stays set until the decryption step
            // replaces it.
            gui->password_provider = [](const QString&, const QString&, bool) {
                return PasswordAnswer{QStringLiteral("tour"), std::nullopt};
            };
            // Posted rather than called, so the step returns at once. Qt does not fire a timer
            // again while its handler is still running, so a nested event loop inside a step would
            // stall the tour.
            QTimer::singleShot(0, gui, [gui] { gui->encrypt_file(); });
        });
        // Pictured once the bar shows its percentage and the time left.
        steps->push_back([gui, hold] {
            *hold = [gui] {
                // With the bar at 150 the tour waits; at 250 with "left" in the text it goes on.
                // It also goes on when the operation has ended, so a fast encryption cannot hold
                // it forever.
                return gui->operation_running() &&
                       (gui->progress->value() < 200 || !gui->progress_text->text().contains("left"));
            };
        });
        // The condition is cleared here, or it would be asked again before later steps.
        steps->push_back([shoot_main, theme, hold] {
            *hold = nullptr;
            shoot_main("busy_progress_" + theme);
        });
        // A sample toast, put up while the encryption is meant to be still running; it does not
        // report its result.
        steps->push_back([gui] { gui->_toast("Encrypt", "Encryption successful.", "success"); });
        steps->push_back([shoot_main, theme] { shoot_main("busy_and_toast_" + theme); });
        // Escape asks whether to stop; the answer "Stop" ends the work with nothing written.
        steps->push_back([gui] { QTimer::singleShot(0, gui, [gui] { gui->_ask_to_stop(); }); });
        // The question is missing if the encryption ended first; both pictures are then skipped.
        steps->push_back([gui, file, shoot_main, theme] {
            if (gui->stop_question) {
                save_region(gui->stop_question->frameGeometry(), file("dialog_stop_question_" + theme));
                shoot_main("stop_question_window_" + theme);
            }
        });
        steps->push_back([gui] {
            if (gui->stop_question) gui->stop_question->yes_btn->click();
        });
        // The click may return before the work has ended, so the next picture waits until no
        // operation is running.
        steps->push_back([gui, hold] { *hold = [gui] { return gui->operation_running(); }; });
        steps->push_back([shoot_main, theme, hold] {
            *hold = nullptr;
            shoot_main("stopped_" + theme);
        });
        steps->push_back([gui] {
            for (QObject* child : gui->children())
                if (auto* d = qobject_cast<QDialog*>(child)) d->close();
            gui->tabs->setCurrentIndex(0);
        });
        steps->push_back([shoot_main, theme] { shoot_main("main_" + theme); });
        // The focus outline where the keyboard went: the theme switch, then the log.
        steps->push_back([gui] {
            // Pictures are taken from the screen, so a toast still showing could cover the
            // outline.
            for (QObject* child : gui->children())
                if (auto* toast = qobject_cast<Toast*>(child)) toast->close();
            reach_with_tab(gui->theme_switch);
        });
        steps->push_back([shoot_main, theme] { shoot_main("keyboard_focus_switch_" + theme); });
        steps->push_back([gui] { reach_with_tab(gui->log); });
        steps->push_back([shoot_main, theme] { shoot_main("keyboard_focus_log_" + theme); });
        steps->push_back([gui] {
            // A click on the window's background ends keyboard use, and with it the outline.
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), gui->mapToGlobal(QPointF(2, 2)),
                              Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            // Delivered straight to the window, wherever the real pointer is.
            QApplication::sendEvent(gui, &press);
        });
        // A wrong password for a real private key: the error dialog that ends the operation.
        steps->push_back([gui, work] {
            gui->tabs->setCurrentIndex(2);
            gui->dec_file->setText(work->filePath("quarterly-report-final.pdf.crelt"));
            gui->dec_priv->setText(work->filePath("alice.key"));
            gui->dec_sender_pub->setText(work->filePath("bob_public.key"));
            gui->password_provider = [](const QString&, const QString&, bool) {
                return PasswordAnswer{QStringLiteral("not the password"), std::nullopt};
            };
            QTimer::singleShot(0, gui, [gui] { gui->decrypt_file(); });
        });
        // Set one tick after the start was posted. Set in the same step, it could find no
        // operation running yet and let the picture come too early.
        steps->push_back([gui, hold] { *hold = [gui] { return gui->operation_running(); }; });
        steps->push_back([gui, hold, file, theme] {
            *hold = nullptr;
            // The visibility test passes over error dialogs that were closed earlier but are still
            // children of the window.
            for (QObject* child : gui->children())
                if (auto* d = qobject_cast<ErrorModal*>(child); d && d->isVisible()) {
                    save_region(d->frameGeometry(), file("wrong_password_error_" + theme));
                    save_region(gui->frameGeometry(), file("wrong_password_window_" + theme));
                    d->close();
                }
        });
        // The log after the error dialog: the steps of the trace, then the hint line.
        steps->push_back([shoot_main, theme] { shoot_main("hint_in_log_" + theme); });
        steps->push_back([gui] { gui->tabs->setCurrentIndex(0); });
    };

    // The splash is on screen now.
    if (gui->splash) save_region(gui->splash->frameGeometry(), file("splash"));
    // Four empty steps use the ticks at 0.5, 1, 1.5 and 2 seconds, so the start window is pictured
    // at about 2.5 seconds.
    steps->push_back([] {});  // wait for the splash to end
    steps->push_back([] {});
    steps->push_back([] {});
    steps->push_back([] {});
    // The window as it first shows (on the Decrypt tab when the program was given a crelt file).
    steps->push_back([shoot_main] { shoot_main("start"); });
    // The theme word only goes into the file names. Nothing here sets the theme, so the names fit
    // only if the window starts dark.
    tab_steps("dark");
    dialog_steps("dark");
    steps->push_back([gui] { gui->theme_switch->click(); });
    tab_steps("light");
    dialog_steps("light");
    steps->push_back([gui] {
        // Reset just before close(), so code that reads the flag during closing finds false.
        gui->_did_any_action = false;
        gui->close();
    });

    auto index = std::make_shared<std::size_t>(0);
    auto timer = new QTimer(gui);
    timer->setInterval(500);
    // The index moves on before the step is called, so a tick that arrives inside a nested event
    // loop takes the next step instead of repeating this one.
    QObject::connect(timer, &QTimer::timeout, gui, [steps, index, timer, hold] {
        // An empty function must not be called, so it is tested first. While the condition holds,
        // the tick is dropped and the index stays.
        if (*hold && (*hold)()) return;
        if (*index >= steps->size()) {
            timer->stop();
            return;
        }
        (*steps)[(*index)++]();
    });
    // Comes before the first tick. If the splash is still up, this picture replaces the earlier
    // splash.png; otherwise the earlier one stays.
    QTimer::singleShot(300, gui, [gui, file] {
        if (gui->splash) save_region(gui->splash->frameGeometry(), file("splash"));
    });
    timer->start();
}

}  // namespace orrelin::gui
