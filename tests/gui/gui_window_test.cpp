// The main window: start-up state, the log, the status, the busy state, theme switching, closing.
#include <QAccessible>
#include <QElapsedTimer>
#include <QProcess>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>

#include "gui/keyboard.hpp"
#include "gui_fixture.hpp"

using namespace orrelin::gui;
using namespace orrelin::gui::testing;

// The entry through which Qt's platform plugins hand over a window manager's close request (Qt's
// QPA interface; its headers are not installed, the symbol is exported).
class QWindowSystemInterface {
public:
    // Named only as a template argument, so a declaration is enough and no definition has to
    // follow.
    class SynchronousDelivery;
    // The linker finds the exported Qt function by its mangled name, so the class name, the nested
    // tag's name, the template form, the parameter and the return type all have to match Qt's own.
    // A different spelling here compiles and then fails to link.
    template <typename Delivery>
    static bool handleCloseEvent(QWindow* window);
};

namespace {

// Closes `window` as the window manager's close button does.
void window_manager_close(QWidget* window) {
    // Synchronous delivery means the close event is handled before this call returns. When closing
    // opens the thank-you dialog, its nested wait runs inside this call, so a test has to schedule
    // its answers before calling. windowHandle() is null until the widget has a native window, so
    // the window must have been shown.
    QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
        window->windowHandle());
}

// Where each tab's action button sits in the window.
QList<QPoint> action_button_places(OrrelinGUI* gui) {
    // Each button lies on its own tab page, so the tab is brought to the front and pending layout
    // events are run before the position is read. The result has one point per tab, in tab order,
    // and two such lists compare equal when nothing has moved.
    QList<QPoint> out;
    const int current = gui->tabs->currentIndex();
    for (int i = 0; i < gui->tabs->count(); ++i) {
        gui->tabs->setCurrentIndex(i);
        QApplication::processEvents();
        // The list is in tab order and is indexed by the tab number: a fifth tab needs a fifth
        // button here, or the index runs past the end.
        QPushButton* b = QList<QPushButton*>{gui->btn_keys, gui->btn_enc, gui->btn_dec, gui->btn_info}[i];
        out << b->mapTo(gui, QPoint(0, 0));
    }
    // Puts back the tab the caller had open. The focus is not put back, and switching tabs moves
    // it.
    gui->tabs->setCurrentIndex(current);
    QApplication::processEvents();
    return out;
}

// Starting at the first link, presses Tab until the focus comes back round; `at_each` runs on each
// control while it has the focus. Returns the controls in the order reached.
QList<QWidget*> tab_round(OrrelinGUI* gui, const std::function<void(QWidget*)>& at_each = {}) {
    // The reason given is Tab, as if the keyboard had brought the focus here; the outline test
    // relies on that for this first control, which no key press reaches.
    gui->linkedin_link->setFocus(Qt::TabFocusReason);
    QList<QWidget*> visited;
    // The bound ends the walk if the focus never meets a control seen before. On the Encrypt tab a
    // full round is 19 controls, so 40 leaves ample room.
    for (int i = 0; i < 40; ++i) {
        QWidget* w = QApplication::focusWidget();
        // Stops at a control seen before, not just at the first one. A control that swallows Tab
        // therefore ends the walk as well, and the shorter list shows up in the caller's
        // comparison.
        if (visited.contains(w)) break;
        visited << w;
        if (at_each) at_each(w);
        QTest::keyClick(w, Qt::Key_Tab);
    }
    return visited;
}

// WSL, with a PATH of one empty folder (no bash, wslview or cmd.exe), until destroyed.
struct WslWithoutOpeners {
    // The folder lives as long as this object. A test can put a fake program into it to make that
    // one opener available.
    QTemporaryDir bin;
    // A member initialiser runs before the constructor's body, so this holds the PATH from before
    // the body replaces it; the destructor puts it back.
    QByteArray path = qgetenv("PATH");
    WslWithoutOpeners() {
        // WSL sets this variable in its sessions; setting it makes the application take its WSL
        // way of opening links on any Linux machine.
        qputenv("WSL_DISTRO_NAME", "Test");
        qputenv("PATH", bin.path().toLocal8Bit());
    }
    ~WslWithoutOpeners() {
        qputenv("PATH", path);
        qunsetenv("WSL_DISTRO_NAME");
    }
};

}  // namespace

// Each test function, and each row of a data-driven one, gets a window of its own from init().
// `gui` is a QPointer and turns null when the window is destroyed, which is how the closing tests
// see that the window has really gone and how cleanup() knows there is nothing left to delete.
class WindowTest : public QObject {
    Q_OBJECT
    QPointer<OrrelinGUI> gui;

private slots:
    // Runs once, before the first window is made, so the appearance mode is already set when
    // init() builds one.
    void initTestCase() {
        quiet_platform_warnings();
        set_appearance_mode(true);
    }
    // shown_window() hands over a window that cleanup() deletes unless the test has already closed
    // it.
    void init() { gui = shown_window(); }
    void cleanup() {
        // A test that closed the window leaves a null pointer here. Otherwise the dialogs are
        // closed first, while their parent still exists, and then the window is deleted.
        if (!gui) return;
        close_all_dialogs(gui);
        delete gui.data();
    }

    // Builds its own window rather than using the one from init(), because the splash phase has to
    // be watched from the moment of construction.
    void starts_with_splash_then_window() {
        QElapsedTimer since_start;
        since_start.start();
        auto* fresh = new OrrelinGUI;
        QVERIFY(!fresh->isVisible());
        QVERIFY(fresh->splash);
        QCOMPARE(fresh->splash->size(), QSize(420, 160));
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // Half the splash's 420 by 160 is taken from the screen's centre. On a 1920 by 1080 screen
        // the corner is at 960 - 210 = 750 and 540 - 80 = 460.
        QCOMPARE(fresh->splash->frameGeometry().topLeft(),
                 QPoint(screen.width() / 2 - 210, screen.height() / 2 - 80));
        QVERIFY(fresh->splash->isVisible());
        QTest::qWait(1000);
        // The wait of 1000 ms can overrun. The window is required to be hidden only while less
        // than 1400 ms have passed since before the constructor ran; later than that it may
        // rightly be up, and the check is left out.
        if (since_start.elapsed() < 1400) QVERIFY(!fresh->isVisible());  // a loaded machine may be late
        QTRY_VERIFY_WITH_TIMEOUT(fresh->isVisible(), 2000);
        QVERIFY(!fresh->splash);
        QCOMPARE(fresh->windowTitle(), QString("Orrelin: Post-Quantum Encryption"));
        QCOMPARE(fresh->size(), QSize(990, 800));
        // Asks for a smaller size and expects the old one back: the window holds 990 by 800 on a
        // screen with room for it. The size may be corrected a little later, hence the retrying
        // comparison.
        fresh->resize(700, 600);
        QTRY_COMPARE(fresh->size(), QSize(990, 800));
        QCOMPARE(fresh->tabs->count(), 4);
        QCOMPARE(fresh->tabs->currentIndex(), 0);
        QCOMPARE(fresh->tabs->tabText(3), QString("Info"));
        delete fresh;
    }

    void log_and_status_after_start() {
        QCOMPARE(log_lines(gui), QStringList{"SYSTEM: Orrelin GUI initialized."});
        // log_lines() gives the text without the time stamp, so the raw text is matched too: one
        // stamped line, closed by a newline, and nothing before or after it.
        QVERIFY(QRegularExpression("^\\[\\d\\d:\\d\\d:\\d\\d\\] SYSTEM: Orrelin GUI initialized\\.\\n$")
                    .match(gui->log->toPlainText())
                    .hasMatch());
        QCOMPARE(gui->status_label->text(), QString("Ready: choose an action."));
        QCOMPARE(text_colour(gui->status_label), QString("#a5b4cf"));
        QVERIFY(gui->log->isReadOnly());
    }

    void log_multiline_and_clear() {
        gui->_log("KEYS", "first\nsecond");
        // mid(1) leaves out the start-up line. Only the first line of a message carries the stamp
        // and the tag; the raw text checked next shows that the second line stands bare.
        QCOMPARE(log_lines(gui).mid(1), (QStringList{"KEYS: first", "second"}));
        QVERIFY(gui->log->toPlainText().contains("\nsecond\n"));
        QVERIFY(QTest::qWaitForWindowActive(gui));
        QTest::keyClick(gui, Qt::Key_L, Qt::ControlModifier);
        // Clearing writes its own line afterwards, so the log is never left empty. Clearing a
        // second time, with the button, still leaves one line: the earlier notice is cleared with
        // the rest.
        QCOMPARE(log_lines(gui), QStringList{"SYSTEM: Activity log cleared."});
        QCOMPARE(toast_texts(gui), QStringList{"Log Cleared | Activity log has been cleared."});
        gui->log_clear_btn->click();
        QCOMPARE(log_lines(gui), QStringList{"SYSTEM: Activity log cleared."});
    }

    void typing_into_the_log_does_nothing() {
        gui->log->setFocus();
        // The keys are sent straight to the log, so the test does not depend on the window being
        // active.
        QTest::keyClicks(gui->log, "typed");
        QVERIFY(!gui->log->toPlainText().contains("typed"));
    }

    void help_from_every_shortcut() {
        QVERIFY(QTest::qWaitForWindowActive(gui));
        for (auto key : {QKeyCombination(Qt::Key_F1), QKeyCombination(Qt::ControlModifier, Qt::Key_H)}) {
            QTest::keyClick(gui, key.key(), key.keyboardModifiers());
            QCOMPARE(open_windows<HelpModal>(gui).size(), 1);
            close_all_dialogs(gui);
            // The help dialog took the activation. Shortcuts work in the active window, so the
            // next key is sent only after the window has it back.
            gui->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(gui));
        }
        gui->help_btn->click();
        QCOMPARE(open_windows<HelpModal>(gui).size(), 1);
    }

    void status_colours_by_kind_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("colour");
        QTest::newRow("neutral") << "neutral"
                                 << "#a5b4cf";
        QTest::newRow("success") << "success"
                                 << "#22c55e";
        QTest::newRow("warn") << "warn"
                              << "#f59e0b";
        QTest::newRow("danger") << "danger"
                                << "#ef4444";
        // A kind that is not known falls back to the neutral colour rather than leaving the
        // previous one in place.
        QTest::newRow("other") << "purple"
                               << "#a5b4cf";
    }
    void status_colours_by_kind() {
        QFETCH(QString, kind);
        QFETCH(QString, colour);
        gui->_set_status("Some text", kind);
        QCOMPARE(gui->status_label->text(), QString("Some text"));
        QCOMPARE(text_colour(gui->status_label), colour);
    }

    void busy_on_and_off() {
        // Taken before the progress bar appears, and compared while it shows and again after it
        // has gone, so a layout that gives the bar no reserved place fails.
        const QRect status_place = gui->status_label->geometry();
        gui->_busy(true, "Working hard…");
        QApplication::processEvents();
        for (QPushButton* b : {gui->btn_keys, gui->btn_enc, gui->btn_dec, gui->btn_info})
            QVERIFY(!b->isEnabled());
        QVERIFY(gui->progress->isVisible());
        QCOMPARE(gui->progress->maximum(), 0);  // indeterminate
        QCOMPARE(gui->status_label->text(), QString("Working hard…"));
        QCOMPARE(gui->status_label->geometry(), status_place);
        // The outcome is set while the window is still busy, which shows that leaving the busy
        // state enables the buttons and hides the bar but does not overwrite the status text.
        gui->_set_status("Success: done.", "success");
        gui->_busy(false);
        QApplication::processEvents();
        for (QPushButton* b : {gui->btn_keys, gui->btn_enc, gui->btn_dec, gui->btn_info})
            QVERIFY(b->isEnabled());
        QVERIFY(!gui->progress->isVisible());
        QCOMPARE(gui->status_label->text(), QString("Success: done."));
        QCOMPARE(gui->status_label->geometry(), status_place);  // the bar keeps its place
        // Without a text of its own, entering the busy state shows the standard wording.
        gui->_busy(true);
        QCOMPARE(gui->status_label->text(), QString("Working…"));
        gui->_busy(false);
        gui->_busy(false);  // leaving twice only hides the hidden bar
        QVERIFY(!gui->progress->isVisible());
    }

    void switch_to_light_and_back() {
        // The themed lists hold the widgets that a theme switch recolours; one from each list
        // stands for its kind.
        QWidget* browse = gui->_themed_secondary_buttons.front();
        QLabel* path_label = gui->_themed_path_labels.front();
        QFrame* card = gui->_themed_cards.front();
        // Before the first switch this button has the application palette's text colour. After
        // switching to light and back it has an explicit colour, so the final dark state is not
        // compared with this value.
        const QString default_button_text = text_colour(browse);
        QCOMPARE(default_button_text, QApplication::palette().color(QPalette::ButtonText).name());
        QCOMPARE(pixel(card, card->width() / 2, 5), QString("#0b1220"));
        QCOMPARE(text_colour(path_label), QString("#eaf1ff"));
        // Gives the status a coloured kind before the switch, so that the muted colour expected
        // afterwards is seen to come from the switch.
        gui->_set_status("Success: keypair generated.", "success");

        gui->theme_switch->click();
        QApplication::processEvents();
        QCOMPARE(gui->theme_mode, QString("light"));
        // Compares addresses: the window points at one of the ThemeManager's shared palettes and
        // holds no copy.
        QCOMPARE(gui->current_theme, &ThemeManager::LIGHT);
        QCOMPARE(gui->theme_switch->text(), QString("Dark mode"));
        QCOMPARE(pixel(gui, 5, 5), QString("#e2e8f0"));
        QCOMPARE(pixel(card, card->width() / 2, 5), QString("#ffffff"));
        QCOMPARE(text_colour(path_label), QString("#0f172a"));
        QCOMPARE(text_colour(gui->_themed_tab_headers.front().second), QString("#475569"));
        QCOMPARE(text_colour(gui->keys_public_hint), QString("#64748b"));
        QCOMPARE(text_colour(browse), QString("#0f172a"));
        QCOMPARE(text_colour(gui->help_btn), QString("#0f172a"));
        QCOMPARE(text_colour(gui->btn_info), QString("#0f172a"));
        QCOMPARE(text_colour(gui->btn_keys), QString("#ffffff"));
        QCOMPARE(text_colour(gui->_themed_tab_buttons), QString("#0f172a"));
        QCOMPARE(gui->status_label->text(), QString("Success: keypair generated."));
        QCOMPARE(text_colour(gui->status_label), QString("#475569"));  // muted, whatever its kind was
        // The application's own palette turns light as well, which matters for anything that takes
        // its colours from it and not from a style of its own.
        QCOMPARE(QApplication::palette().color(QPalette::Window).lightness() > 128, true);
        // The switch muted the old text but did not disable the kinds: the next status is coloured
        // again, with the light palette's green in place of the dark one's #22c55e.
        gui->_set_status("Next", "success");
        QCOMPARE(text_colour(gui->status_label), QString("#10b981"));
        // A toast made now takes the light palette.
        auto* toast = new Toast(gui, "t", "m");
        QCOMPARE(pixel(toast, 190, 58), QString("#ffffff"));

        // Back to dark with the toast still open, so that the last check can tell a toast that
        // keeps its colours from one that follows the theme.
        gui->theme_switch->click();
        QApplication::processEvents();
        QCOMPARE(gui->theme_mode, QString("dark"));
        QCOMPARE(gui->theme_switch->text(), QString("Light mode"));
        QCOMPARE(pixel(card, card->width() / 2, 5), QString("#0b1220"));
        QCOMPARE(text_colour(path_label), QString("#eaf1ff"));
        QCOMPARE(text_colour(browse), QString("#eaf1ff"));  // text colour set now, not the default
        QCOMPARE(text_colour(gui->log_clear_btn), QString("#eaf1ff"));
        QCOMPARE(text_colour(gui->btn_info), QString("#eaf1ff"));
        QCOMPARE(text_colour(gui->btn_enc), QString("#ffffff"));
        QCOMPARE(text_colour(gui->status_label), QString("#a5b4cf"));
        QCOMPARE(pixel(toast, 190, 58), QString("#ffffff"));  // open toasts keep their colours
    }

    void switch_skips_a_destroyed_entry() {
        // The list keeps its entry, but the guarded pointer in it becomes null. The switch has to
        // pass over it and still reach the entries behind it, which is why the last card is looked
        // at and not the next one.
        delete gui->_themed_cards.front().data();
        gui->theme_switch->click();
        QFrame* last = gui->_themed_cards.back();
        QCOMPARE(pixel(last, last->width() / 2, 5), QString("#ffffff"));
        QCOMPARE(text_colour(gui->_themed_path_labels.back()), QString("#0f172a"));
        // Passes over the null entry once more on the way back to dark.
        gui->theme_switch->click();
    }

    void close_without_success_closes_at_once() {
        QVERIFY(!gui->_did_any_action);
        gui->close();
        QVERIFY(open_windows<SuccessModal>(gui).isEmpty());
        // The window is destroyed through the event loop, not inside close(), so the check retries
        // while events run until the pointer turns null.
        QTRY_VERIFY(!gui);
    }

    void close_after_success_thanks_once() {
        gui->_did_any_action = true;
        // Runs inside the thank-you dialog's nested wait.
        QStringList seen;
        bool visible = false;
        // Stays at -1 if the callback never gets as far as counting, so the final comparison with
        // 0 cannot pass by accident.
        int help_dialogs = -1;
        // Scheduled before the close request below, because that call does not return until the
        // dialog has been answered. The timer fires inside the dialog's own wait.
        soon(
            [&] {
                const auto dialogs = open_windows<SuccessModal>(gui);
                if (dialogs.size() != 1) return;
                SuccessModal* thanks = dialogs.first();
                // Zero-width spaces (U+200B) are invisible places for a line to break. They are
                // taken out so that the comparison sees the words alone.
                seen << thanks->title_label->text() << thanks->msg_label->text().remove(QChar(0x200b))
                     << thanks->colour;
                if (thanks->size() != QSize(380, 380)) seen << "wrong size";
                // The window must stay on screen behind the dialog and go only after it has been
                // answered.
                visible = gui->isVisible();
                // It holds the input: a click on the window's button does nothing.
                QTest::mouseClick(gui->help_btn, Qt::LeftButton);
                help_dialogs = open_windows<HelpModal>(gui).size();
                thanks->ok_btn->click();
            },
            100);
        window_manager_close(gui);
        QTRY_VERIFY(!gui);
        QCOMPARE(seen, (QStringList{"Thank you!", "Thank you for using Orrelin; Ulvaresk", "#64748b"}));
        QVERIFY(visible);
        QCOMPARE(help_dialogs, 0);
    }

    void second_close_request_while_thanking_destroys_the_window() {
        gui->_did_any_action = true;
        int dialogs_seen = 0;
        soon(
            [&] {
                // Counted before the second request, which takes the dialog down together with the
                // window.
                dialogs_seen = open_windows<SuccessModal>(gui).size();
                window_manager_close(gui);  // no second dialog: the window goes at once
            },
            100);
        // Starts the thank-you dialog and waits inside it. The callback's request arrives during
        // that wait, so the window's close handling is entered a second time while the first call
        // is still on the stack.
        window_manager_close(gui);
        QTRY_VERIFY_WITH_TIMEOUT(!gui, 5000);
        QCOMPARE(dialogs_seen, 1);
    }

    // Each row opens one dialog and says whether an operation succeeded before. With success the
    // thank-you must follow the first dialog; without it the window must go straight after.
    void close_request_while_a_dialog_is_open_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<bool>("success");  // an operation succeeded before: the thank-you is due
        QTest::newRow("result dialog, thanks due") << "result" << true;
        QTest::newRow("error dialog") << "error" << false;
        QTest::newRow("error dialog, thanks due") << "error" << true;
        QTest::newRow("password dialog") << "password" << false;
        QTest::newRow("password dialog, thanks due") << "password" << true;
        QTest::newRow("guide") << "help" << false;
    }
    void close_request_while_a_dialog_is_open() {
        // The request is not lost: it runs the close sequence, once the dialog it waits for is gone.
        QFETCH(QString, dialog);
        QFETCH(bool, success);
        gui->_did_any_action = success;
        QStringList seen;  // the dialogs on screen, in order
        QTimer watch;
        // Polls every 5 ms. Timers also fire inside a dialog's nested wait, so the record stays
        // complete while the code below is blocked in run_operation().
        connect(&watch, &QTimer::timeout, this, [&] {
            if (!gui) return;
            // The last branch takes whatever is neither a password, an error nor a help dialog to
            // be a SuccessModal and casts without a check. Another dialog type opened in this test
            // needs a branch before it.
            for (ModalBase* m : open_windows<ModalBase>(gui)) {
                const QString name = qobject_cast<PasswordModal*>(m) ? "password"
                                     : qobject_cast<ErrorModal*>(m)  ? "error"
                                     : qobject_cast<HelpModal*>(m)
                                         ? "help"
                                         : static_cast<SuccessModal*>(m)->title_label->text();
                // A dialog stays open for many ticks, so a name is noted only when it differs from
                // the last one. Two dialogs of the same name in a row would count as one.
                if (seen.isEmpty() || seen.last() != name) seen << name;
            }
        });
        watch.start(5);
        // The window manager's close button, while the dialog is open; then the user answers
        // whatever dialog is left open.
        soon([&] { window_manager_close(gui); }, 100);
        // Comes 200 ms after the close request, so it meets whatever that request left open. The
        // window may be gone by then, which the null check allows for.
        soon(
            [&] {
                if (!gui) return;
                for (ModalBase* m : open_windows<ModalBase>(gui)) m->close();
            },
            300);
        // Answers the thank-you dialog if it is open by now; in the rows where no thanks are due
        // it finds nothing to do.
        soon(
            [&] {
                if (!gui) return;
                for (SuccessModal* m : open_windows<SuccessModal>(gui))
                    if (m->title_label->text() == "Thank you!") m->ok_btn->click();
            },
            500);
        if (dialog == "result")
            new SuccessModal(gui, "Crelt Information", "File: x.crelt", "i", "neutral", QSize(640, 479));
        if (dialog == "error") new ErrorModal(gui, "Decryption Failed", "details", QString("Why."));
        if (dialog == "help") gui->_show_help();
        if (dialog == "password") {
            // The password dialog is reached through a real operation, because that is the case
            // where a call of the window is still on the stack when the request comes. The steps
            // can be empty, since the row ends with a cancelled password.
            Operation op;
            op.tag = "DECRYPT";
            op.toast_title = "Decrypt";
            op.password = PasswordRequest{"Decrypt File", "Enter your private key password.", false,
                                          "Cancelled; no password."};
            op.before = [] {};
            op.work = [](std::string_view, const orrelin::Progress&) {};
            op.succeeded = [] {};
            // Blocks until the dialog has closed. The window must outlive this call, which still
            // uses it to log the cancellation; destroying it from the nested wait would leave the
            // call working on a deleted object.
            gui->run_operation(op);  // returns when the dialog has gone
            QVERIFY(gui);            // still there: the frame ended first
            QCOMPARE(log_lines(gui).last(), QString("DECRYPT: Cancelled; no password."));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!gui, 5000);
        watch.stop();
        // The watcher records a SuccessModal under its title, so the result row expects "Crelt
        // Information" where the other rows expect their own short name.
        const QString first = dialog == "result" ? "Crelt Information" : dialog;
        // The order counts too. "password dialog, thanks due" must give password and then "Thank
        // you!", while "guide" gives help alone.
        QCOMPARE(seen, success ? (QStringList{first, "Thank you!"}) : QStringList{first});
    }

    void theme_switch_and_previews_do_not_move_the_form() {
        // The reference for all three comparisons below, taken in the starting theme with no path
        // chosen.
        const QList<QPoint> before = action_button_places(gui);
        gui->theme_switch->click();
        QApplication::processEvents();
        QCOMPARE(action_button_places(gui), before);
        gui->theme_switch->click();
        QApplication::processEvents();
        QCOMPARE(action_button_places(gui), before);
        // First previews, a long path among them.
        QString long_path = "/home/alice";
        while (long_path.size() < 300) long_path += "/a-rather-long-folder-name";
        // The loop above adds 26 characters at a time to the 11 of /home/alice and stops after
        // twelve rounds, at 323. A preview that widened or wrapped its label for such a path would
        // push the buttons away.
        gui->_take_path(gui->keys_save, long_path + "/alice.key");
        gui->_take_path(gui->enc_file, long_path + "/report.pdf");
        gui->_take_path(gui->dec_file, "/data/msg.crelt");
        QApplication::processEvents();
        QCOMPARE(action_button_places(gui), before);
    }

    void log_wraps_long_tokens() {
        // A run with no space or punctuation, so wrapping at word ends alone could not break it.
        // The path in the next entry has separators, but one part of 300 characters between them.
        gui->_log("SYSTEM", QString(600, 'x'));
        gui->_log("SYSTEM", "/" + QString(40, 'a') + "/" + QString(300, 'b') + ".crelt");
        QApplication::processEvents();
        // A maximum of 0 means that no text reaches beyond the visible width.
        QCOMPARE(gui->log->horizontalScrollBar()->maximum(), 0);
        // Wrapped, not cut: the text is all there and takes several lines.
        QVERIFY(gui->log->toPlainText().contains(QString(600, 'x')));
        QVERIFY(gui->log->document()->size().height() > 8);
    }

    void tab_reaches_every_control_in_reading_order_with_a_name() {
        QVERIFY(QTest::qWaitForWindowActive(gui));
        gui->tabs->setCurrentIndex(1);  // the Encrypt form
        const QList<QWidget*> visited = tab_round(gui);
        QList<QWidget*> expected = {gui->linkedin_link, gui->github_link,   gui->theme_switch,
                                    gui->help_btn,      gui->log_clear_btn, gui->log,
                                    gui->docs_link,     gui->package_link,  gui->tabs->tabBar()};
        // Row 0 belongs to the Keys tab, so the Encrypt tab has rows 1 to 3. The buttons are
        // listed in pairs: row 3 has its Browse at index 6 and its Clear at 7.
        for (std::size_t row : {1, 2, 3}) {  // the Encrypt tab's rows: entry, Browse, Clear each
            expected << gui->_themed_entries[row] << gui->_themed_secondary_buttons[2 * row]
                     << gui->_themed_secondary_buttons[2 * row + 1];
        }
        expected << gui->btn_enc;
        // Compares the whole round, so an extra stop fails the test just as a missing or misplaced
        // one does.
        QCOMPARE(visited, expected);
        const QStringList names = [&] {
            QStringList out;
            // A control without an accessible interface gives an empty name instead of being left
            // out, so the positions still match those in `visited`.
            for (QWidget* w : visited) {
                QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
                out << (a ? a->text(QAccessible::Name) : QString());
            }
            return out;
        }();
        // Entry 8, the tab bar, is compared with itself: its name is left open, and the other
        // eighteen are fixed.
        QCOMPARE(names, (QStringList{"LinkedIn profile", "GitHub profile", "Light mode", "Help",
                                     "Clear activity log", "Activity log", "About me", "Package index page",
                                     names[8], "File to encrypt", "Browse: File to encrypt",
                                     "Clear: File to encrypt", "Recipient public key",
                                     "Browse: Recipient public key", "Clear: Recipient public key",
                                     "Your private key (signing)", "Browse: Your private key (signing)",
                                     "Clear: Your private key (signing)", "Encrypt File"}));
        // A link is run from the keyboard as with the mouse.
        const WslWithoutOpeners wsl;  // nothing can open it: the failure shows it ran
        // With no opener on the PATH no browser is started, and the logged failure is the proof
        // that Return activated the link.
        gui->docs_link->setFocus(Qt::TabFocusReason);
        QTest::keyClick(gui->docs_link, Qt::Key_Return);
        QVERIFY(log_lines(gui).contains("SYSTEM: Failed to open URL:"));
    }

    // ---- small screens

    void fits_a_small_screen_data() {
        QTest::addColumn<QRect>("available");
        QTest::newRow("1024x768") << QRect(0, 0, 1024, 768);
        QTest::newRow("1366x768 with a panel") << QRect(0, 27, 1366, 741);
        QTest::newRow("narrow") << QRect(0, 0, 960, 900);
        QTest::newRow("desktop") << QRect(0, 0, 1920, 1080);
        QTest::newRow("just enough") << QRect(100, 50, 1000, 820);
    }
    void fits_a_small_screen() {
        QFETCH(QRect, available);
        const QList<QPoint> normal_places = action_button_places(gui);
        // What the window manager's frame adds to the window on each axis. It can be zero, so it
        // is measured and not assumed.
        const QSize frame = gui->frameGeometry().size() - gui->size();
        // Too small on either axis is enough. With no frame, 1024x768 counts as smaller because
        // 768 < 800, "narrow" because 960 < 990, and "just enough" with 1000 by 820 does not.
        const bool smaller =
            available.width() < 990 + frame.width() || available.height() < 800 + frame.height();
        QRect area = available;
        // The callback refers to `area` and does not copy it, so a later assignment to `area`
        // changes the screen the window sees.
        gui->available_area = [&area] { return area; };
        gui->_fit_to_current_screen();
        QApplication::processEvents();
        if (smaller) {
            // As large as the free area allows, frame included, and inside it.
            QTRY_VERIFY(gui->frameGeometry().width() == std::min(990 + frame.width(), available.width()));
            // Each axis is limited by itself. With no frame, the panel row's free area of 1366 by
            // 741 gives a window of 990 by 741: the normal width and a reduced height.
            QTRY_VERIFY(gui->frameGeometry().height() == std::min(800 + frame.height(), available.height()));
            // The size alone is not enough: the window must also be placed inside the free area,
            // which in the panel row starts at y 27.
            QVERIFY(available.contains(gui->frameGeometry()));
        } else {
            QCOMPARE(gui->size(), QSize(990, 800));
        }
        const QSize fitted = gui->size();
        gui->resize(990, 800);  // the size stays held
        QTRY_COMPARE(gui->size(), fitted);
        // The status bar, where results and errors appear, lies wholly inside the window.
        const QRect status(gui->statusbar->mapTo(gui, QPoint(0, 0)), gui->statusbar->size());
        QVERIFY2(gui->rect().contains(status),
                 qPrintable(QString("status bar at y %1..%2 in a window %3 high")
                                .arg(status.top())
                                .arg(status.bottom())
                                .arg(gui->height())));
        // A layout short of room could keep the status bar inside the window by squeezing it, so
        // its height is checked against what it asks for.
        QVERIFY(gui->statusbar->height() >= gui->statusbar->sizeHint().height());
        // A form taller than its page scrolls; where the window keeps its size nothing scrolls and
        // nothing moves.
        QCOMPARE(gui->fitted_to_screen(), smaller);
        gui->tabs->setCurrentIndex(1);  // the tallest form
        QApplication::processEvents();
        auto* page = qobject_cast<QScrollArea*>(gui->tabs->currentWidget());
        QVERIFY(page);
        // Depends on the height alone. "narrow" is a smaller screen too, but its 900 pixels leave
        // room for the full height when the frame is thin, and then there is nothing to scroll.
        if (fitted.height() < 800) {
            // The form keeps its natural spacing (it scrolls rather than squeezes) ...
            QVERIFY(page->widget()->height() >= page->widget()->sizeHint().height());
            // The scroll range is the part of the form that does not fit. A form of 520 in a
            // viewport of 460 gives 60; a form that fits gives 0, never a negative number.
            QCOMPARE(page->verticalScrollBar()->maximum(),
                     std::max(0, page->widget()->height() - page->viewport()->height()));
            // ... and Tab to its last control scrolls that into view.
            QVERIFY(QTest::qWaitForWindowActive(gui));
            // The Clear button of the Encrypt tab's last row, the stop just before the action
            // button.
            QWidget* last_clear = gui->_themed_secondary_buttons[7];
            last_clear->setFocus(Qt::TabFocusReason);
            QTest::keyClick(last_clear, Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(gui->btn_enc));
            // The button's place relative to the visible part of the page. Having the focus is not
            // enough: the page must have scrolled until the whole button shows.
            const QRect button(gui->btn_enc->mapTo(page->viewport(), QPoint(0, 0)), gui->btn_enc->size());
            QVERIFY(page->viewport()->rect().contains(button));
        }
        if (!smaller) {
            QCOMPARE(page->verticalScrollBar()->maximum(), 0);
            QCOMPARE(action_button_places(gui), normal_places);
        }
        // Back on a large screen: the window as it was.
        area = QRect(0, 0, 1920, 1080);
        // The area has changed behind the callback, so the window is told to fit itself again.
        gui->_fit_to_current_screen();
        QTRY_COMPARE(gui->size(), QSize(990, 800));
        QVERIFY(!gui->fitted_to_screen());
        QCOMPARE(action_button_places(gui), normal_places);
        // The callback refers to a local variable and must not stay in the window once this
        // function has returned, because cleanup() still works with that window.
        gui->available_area = nullptr;
    }

    // ---- keyboard

    void enter_in_a_path_entry_runs_the_tab_action_data() {
        // The indexes run through the tabs in order: Keys has 0, Encrypt 1 to 3, Decrypt 4 to 6
        // and Info 7.
        QTest::addColumn<int>("entry");  // index into the path entries, in build order
        QTest::addColumn<QString>("toast");
        QTest::newRow("keys") << 0 << "Keys | Please select an output path first.";
        QTest::newRow("file to encrypt") << 1 << "Encrypt | Please select a file to encrypt.";
        // Enter in the third field still complains about the first: it starts the tab's action,
        // which reports the first thing missing, not the field that has the focus.
        QTest::newRow("signing key") << 3 << "Encrypt | Please select a file to encrypt.";
        QTest::newRow("crelt file") << 4 << "Decrypt | Please select a crelt file.";
        QTest::newRow("sender key") << 6 << "Decrypt | Please select a crelt file.";
        QTest::newRow("info") << 7 << "Info | Please select a crelt file.";
    }
    void enter_in_a_path_entry_runs_the_tab_action() {
        QFETCH(int, entry);
        QFETCH(QString, toast);
        // Finds the tab by walking up from the entry to the scroll area that is its page. The page
        // has to be in front, since a hidden entry cannot take the focus.
        PathEntry* e = gui->_themed_entries[entry];
        for (QWidget* w = e; w; w = w->parentWidget())
            if (auto* page = qobject_cast<QScrollArea*>(w)) gui->tabs->setCurrentWidget(page);
        QVERIFY(QTest::qWaitForWindowActive(gui));
        e->setFocus();
        QTest::keyClick(e, Qt::Key_Return);
        QCOMPARE(toast_texts(gui), QStringList{toast});
        // Not while an operation runs: its button is disabled.
        gui->_busy(true);
        // The keypad's Enter is a different key from Return in Qt, so both are tried. While busy
        // the count stays at 1; once the window is idle again the same key raises it to 2.
        QTest::keyClick(e, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(toast_texts(gui).size(), 1);
        gui->_busy(false);
        QTest::keyClick(e, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(toast_texts(gui).size(), 2);
    }

    void return_in_the_password_dialog_is_continue_wherever_the_focus_is_data() {
        QTest::addColumn<QString>("focus");
        QTest::newRow("Cancel") << "cancel";
        QTest::newRow("Continue") << "continue";
        QTest::newRow("entry") << "entry";
        QTest::newRow("second entry") << "entry2";
        QTest::newRow("Show password") << "show";
    }
    void return_in_the_password_dialog_is_continue_wherever_the_focus_is() {
        QFETCH(QString, focus);
        bool still_open = false;
        bool shown = false;
        // Scheduled first, because _ask_password() below does not return until the dialog has
        // gone.
        soon(
            [&] {
                auto dialogs = open_windows<PasswordModal>(gui);
                if (dialogs.size() != 1) return;
                PasswordModal* d = dialogs.first();
                // The focus set below holds only in the active window: on a loaded machine the
                // dialog may still be on its way up.
                QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(d));
                // Typed with a space at each end, while the answer expected below is "pw": the
                // surrounding spaces are dropped. The second entry differs on purpose, since the
                // dialog hands both values back and leaves comparing them to its caller.
                QTest::keyClicks(d->entry, " pw ");
                QTest::keyClicks(d->entry2, "pw2");
                QWidget* target = focus == "cancel"     ? d->cancel_btn
                                  : focus == "continue" ? d->continue_btn
                                  : focus == "show"     ? static_cast<QWidget*>(d->show_btn)
                                  : focus == "entry2"   ? d->entry2
                                                        : d->entry;
                target->setFocus(Qt::TabFocusReason);
                QTest::keyClick(target, Qt::Key_Return);
                still_open = d->isVisible();
                shown = d->_show;
                // If Return did not close the dialog, Cancel does, so the call below returns and
                // the test fails on its checks instead of hanging.
                if (d->isVisible()) d->cancel_btn->click();
            },
            50);
        const PasswordAnswer got = gui->_ask_password("Generate Keys", "prompt", true);
        QVERIFY(!still_open);
        // A button that took Return as its own key press would have toggled the password's
        // visibility, or in Cancel's row given up the answer.
        QVERIFY(!shown);  // Return on the show/hide button does not toggle it
        QCOMPARE(got.value, std::optional<QString>("pw"));
        QCOMPARE(got.confirm_value, std::optional<QString>("pw2"));
    }

    void enter_on_the_window_buttons() {
        QVERIFY(QTest::qWaitForWindowActive(gui));
        // Outside a dialog, Qt's push buttons react to Space but not to Return by themselves, so
        // these checks cover behaviour that the application adds.
        gui->theme_switch->setFocus(Qt::TabFocusReason);
        QTest::keyClick(gui->theme_switch, Qt::Key_Return);
        QCOMPARE(gui->theme_mode, QString("light"));
        // Puts something into the log that the clearing must remove, so a button that did nothing
        // would be noticed.
        gui->_log("SYSTEM", "something");
        gui->log_clear_btn->setFocus(Qt::TabFocusReason);
        QTest::keyClick(gui->log_clear_btn, Qt::Key_Return);
        QCOMPARE(log_lines(gui), QStringList{"SYSTEM: Activity log cleared."});
        // Help comes last because its dialog takes the activation away from the window.
        gui->help_btn->setFocus(Qt::TabFocusReason);
        QTest::keyClick(gui->help_btn, Qt::Key_Return);
        QCOMPARE(open_windows<HelpModal>(gui).size(), 1);
    }

    void focus_outline_marks_every_control_reached_with_the_keyboard() {
        QVERIFY(QTest::qWaitForWindowActive(gui));
        gui->tabs->setCurrentIndex(1);
        // The callback runs on each control while it has the focus, before the next Tab. A failed
        // check in it leaves only the lambda: Qt Test records the failure, and the walk goes on to
        // the next control.
        const QList<QWidget*> visited = tab_round(gui, [&](QWidget* w) {
            QApplication::processEvents();
            FocusOutline* outline = KeyboardAids::visible_outline();
            QVERIFY2(outline && outline->target() == w, qPrintable(w->accessibleName()));
            // Drawn round the control, in the accent blue, on the window as the user sees it.
            const QRect control(w->mapTo(gui, QPoint(0, 0)), w->size());
            // The outline has to enclose the control completely, so that no edge of it is covered
            // or cut.
            QVERIFY(outline->geometry().contains(control));
            const QImage shot = gui->grab().toImage();
            // A point just left of the control, halfway down, where the outline's left side runs.
            // With a control starting at x 100 and a gap of 3 it would be x 98.
            const QPoint edge(control.left() - FocusOutline::kGap + 1, control.center().y());
            QCOMPARE(shot.pixelColor(edge).name(), QString("#3b82f6"));
        });
        QVERIFY(visited.contains(gui->theme_switch));
        QVERIFY(visited.contains(gui->log));
        QVERIFY(visited.contains(gui->tabs->tabBar()));
        // Nine stops outside the form, the tab bar among them, three in each of the three rows,
        // and the action button make 19. A walk that ended early would have checked too few
        // controls.
        QVERIFY(visited.size() >= 19);
        // A click, and a switch to another tab, take it away.
        QTest::mouseClick(gui->enc_file, Qt::LeftButton);
        QVERIFY(!KeyboardAids::visible_outline());
        // Brings the outline back with a keyboard focus, so that the tab switch below has
        // something to take away.
        gui->btn_enc->setFocus(Qt::TabFocusReason);
        QVERIFY(KeyboardAids::visible_outline());
        // On another tab it never stays round a hidden control.
        gui->tabs->setCurrentIndex(0);
        QApplication::processEvents();
        // Both results are accepted: no outline at all, or one that has moved with the focus to a
        // control on the new tab.
        if (FocusOutline* outline = KeyboardAids::visible_outline())
            QVERIFY(outline->target()->isVisible() && outline->target() == QApplication::focusWidget());
    }

    void each_tab_puts_the_focus_in_its_first_empty_field() {
        QVERIFY(QTest::qWaitForWindowActive(gui));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(gui->keys_save));  // at start
        // The first field is filled, so the search has to go on to the second one, the recipient's
        // key.
        gui->enc_file->setText("/data/report.pdf");
        gui->tabs->setCurrentIndex(1);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(gui->enc_pub));
        gui->enc_pub->setText("/keys/bob_public.key");
        gui->enc_sender_priv->setText("/keys/alice.key");
        // The field is chosen at the moment a tab comes to the front. Filling the fields moves
        // nothing, so the tab is left and opened again.
        gui->tabs->setCurrentIndex(0);
        gui->tabs->setCurrentIndex(1);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(gui->btn_enc));  // none empty
        // Ctrl+Tab round all four tabs, from wherever the focus is: never on a link, always in the
        // tab that shows, so that Return cannot open a browser.
        for (QWidget* start : {static_cast<QWidget*>(gui->enc_pub), static_cast<QWidget*>(gui->github_link),
                               static_cast<QWidget*>(gui->log)}) {
            // The starts cover a field in a tab, a link and the log, the last two outside the
            // tabs. Four steps bring the tabs back to where they began.
            start->setFocus(Qt::TabFocusReason);
            for (int i = 0; i < 4; ++i) {
                // The key goes to whatever has the focus now, as it would for a user, so each step
                // also depends on where the step before left it.
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
                QWidget* now = QApplication::focusWidget();
                QVERIFY(now && !qobject_cast<ClickLabel*>(now));
                QVERIFY2(gui->tabs->currentWidget()->isAncestorOf(now), qPrintable(now->accessibleName()));
            }
        }
    }

    void ctrl_tab_and_page_keys_switch_tabs_data() {
        QTest::addColumn<QString>("from");  // where the focus is
        QTest::addColumn<int>("key");
        // Keys and modifiers travel as plain integers and are turned back into Qt's types at the
        // key press.
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("expected");
        const int ctrl = Qt::ControlModifier;
        const int ctrl_shift = Qt::ControlModifier | Qt::ShiftModifier;
        QTest::newRow("Ctrl+Tab") << "entry" << int(Qt::Key_Tab) << ctrl << 0 << 1;
        // Past the last tab it goes on at the first: from 3 to 0. The Ctrl+PgUp row does the
        // opposite, from 0 to 3.
        QTest::newRow("Ctrl+Tab wraps") << "entry" << int(Qt::Key_Tab) << ctrl << 3 << 0;
        // Qt reports Tab with Shift held as a key of its own, Key_Backtab, so the test has to send
        // that one.
        QTest::newRow("Ctrl+Shift+Tab") << "entry" << int(Qt::Key_Backtab) << ctrl_shift << 1 << 0;
        QTest::newRow("Ctrl+PgDn") << "log" << int(Qt::Key_PageDown) << ctrl << 1 << 2;
        QTest::newRow("Ctrl+PgUp wraps") << "log" << int(Qt::Key_PageUp) << ctrl << 0 << 3;
        QTest::newRow("Ctrl+PgUp from the switch") << "switch" << int(Qt::Key_PageUp) << ctrl << 2 << 1;
    }
    void ctrl_tab_and_page_keys_switch_tabs() {
        QFETCH(QString, from);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, start);
        QFETCH(int, expected);
        QVERIFY(QTest::qWaitForWindowActive(gui));
        gui->tabs->setCurrentIndex(start);
        // The log and the theme switch lie outside the tabs, and the log is a text view with its
        // own use for the page keys. For "entry" it is the first path field of the starting tab.
        QWidget* focus = from == "log"      ? static_cast<QWidget*>(gui->log)
                         : from == "switch" ? static_cast<QWidget*>(gui->theme_switch)
                                            : QList<QWidget*>{gui->keys_save, gui->enc_file, gui->dec_file,
                                                              gui->info_file}[start];
        focus->setFocus();
        QTest::keyClick(focus, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(gui->tabs->currentIndex(), expected);
    }

    // ---- the toast

    void toast_lets_clicks_through_to_the_window() {
        gui->_toast("Encrypt", "Encryption successful.", "success");
        const auto toasts = open_windows<Toast>(gui);
        QCOMPARE(toasts.size(), 1);
        // The flags are read from the native window, because the window system acts on those and
        // not on the widget's attributes.
        QWindow* toast = toasts.first()->windowHandle();
        QVERIFY(toast);
        // The window system passes input on to the window under the toast (the offscreen platform
        // of these tests does not route clicks by window, so the flag it acts on is what is checked).
        QVERIFY(toast->flags().testFlag(Qt::WindowTransparentForInput));
        QVERIFY(toasts.first()->testAttribute(Qt::WA_TransparentForMouseEvents));
        QVERIFY(toast->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
    }

    void links_under_wsl() {
        // WSL without wslview: links go through cmd.exe; without cmd.exe either, the failure is reported.
        WslWithoutOpeners wsl;  // no bash, no wslview, no cmd.exe
        QTemporaryDir& bin = wsl.bin;
        // Set beforehand so that the check below shows that opening a link clears it, even when
        // the opening then fails.
        set_stay_on_top(gui, true);
        gui->_open_docs();
        QVERIFY(!is_stay_on_top(gui));
        QVERIFY(log_lines(gui).contains("SYSTEM: Failed to open URL:"));
        auto errors = open_windows<ErrorModal>(gui);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0]->title_label->text(), QString("Could Not Open Link"));
        QCOMPARE(errors[0]->friendly_label->text(), QString("Could not open:\nhttps://orrelin.dev"));
        QVERIFY(errors[0]->details->toPlainText().startsWith("OSError: could not start cmd.exe"));
        QVERIFY(errors[0]->details->toPlainText().size() <= 1500);
        // The failure is reported in the log and in a dialog; the status line keeps its text.
        QVERIFY(gui->status_label->text() == "Ready: choose an action.");
        close_all_dialogs(gui);

        const QString record = bin.filePath("args");
        QFile cmd(bin.filePath("cmd.exe"));
        QVERIFY(cmd.open(QIODevice::WriteOnly));
        cmd.write(QString("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '%1'\n")
                      .arg(record)
                      .toUtf8());
        cmd.close();
        // A program is found on the PATH only if it may be executed.
        cmd.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        gui->_open_package_page();
        // The script runs in a process of its own, so its output is waited for.
        QTRY_VERIFY(QFileInfo(record).size() > 0);
        QFile args(record);
        QVERIFY(args.open(QIODevice::ReadOnly));
        // The empty third argument stands where `start` takes a window title; without it, a quoted
        // address could be read as the title.
        QCOMPARE(QString(args.readAll()), QString("[/c][start][][https://pypi.org/project/orrelin-pqc/]"));
        QVERIFY(open_windows<ErrorModal>(gui).isEmpty());
    }

    void startup_lines_come_first() {
        // The real program, on the offscreen platform: two lines before anything else.
        QProcess app;
        app.setProcessEnvironment([] {
            auto env = QProcessEnvironment::systemEnvironment();
            env.insert("QT_QPA_PLATFORM", "offscreen");
            return env;
        }());
        app.start(QString(ORRELIN_GUI_BINARY), {});
        QVERIFY(app.waitForStarted());
        QByteArray out;
        // The output can arrive in pieces, so each retry adds what has come since the last one,
        // until two complete lines are there.
        QTRY_VERIFY_WITH_TIMEOUT((out += app.readAllStandardOutput()).count('\n') >= 2, 20000);
        // The program would go on running with its window open. It is ended and waited for, so
        // that no process is left when `app` is destroyed.
        app.kill();
        app.waitForFinished();
        const QList<QByteArray> lines = out.split('\n');
        QVERIFY2(lines[0].startsWith("Backend module: /"), out.constData());
        QVERIFY2(lines[0].endsWith("/orrelin-gui"), out.constData());
        QCOMPARE(lines[1], QByteArray("Signing algorithm: Ed25519+ML-DSA-65 (oqs)"));
    }

    void fatal_start_up_message_in_a_box_data() {
        QTest::addColumn<QStringList>("tools");  // name=exit status of each fake tool on PATH
        QTest::addColumn<QString>("shown_by");
        QTest::newRow("zenity") << QStringList{"zenity=0", "kdialog=0", "xmessage=0"} << "zenity";
        QTest::newRow("kdialog") << QStringList{"kdialog=0", "xmessage=0"} << "kdialog";
        QTest::newRow("xmessage") << QStringList{"xmessage=0"} << "xmessage";
        // A tool that is there but exits with an error does not count as having shown the message,
        // and the next one is tried.
        QTest::newRow("zenity fails") << QStringList{"zenity=3", "xmessage=0"} << "xmessage";
        QTest::newRow("none") << QStringList{} << "";
    }
    void fatal_start_up_message_in_a_box() {
#if !defined(NDEBUG)
        QSKIP("a development build shows no fatal box");
#else
        QFETCH(QStringList, tools);
        QFETCH(QString, shown_by);
        QTemporaryDir bin;
        // Each entry is split at the equals sign: "zenity=3" makes a script called zenity that
        // notes its arguments in zenity.args and exits with status 3.
        for (const QString& tool : tools) {
            const QString name = tool.section('=', 0, 0);
            QFile script(bin.filePath(name));
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write(
                QString("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '%1'\nexit %2\n")
                    .arg(bin.filePath(name + ".args"), tool.section('=', 1))
                    .toUtf8());
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QProcess app;
        auto env = QProcessEnvironment::systemEnvironment();
        // A display is set, as from a launcher, but the toolkit's platform part cannot be loaded.
        env.insert("QT_QPA_PLATFORM", "orrelin-missing-platform");
        env.insert("DISPLAY", ":97");
        env.remove("WAYLAND_DISPLAY");
        // The PATH holds nothing but the fake tools, so a real zenity on the machine cannot be
        // found. The scripts still run, because they name their shell by its full path and use
        // only what is built into it.
        env.insert("PATH", bin.path());
        app.setProcessEnvironment(env);
        app.start(QString(ORRELIN_GUI_BINARY), {});
        QVERIFY(app.waitForFinished(20000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        // The exit code and the message on standard error are the same in each row, even when no
        // tool could show a box.
        QCOMPARE(app.exitCode(), 1);
        const QString err = app.readAllStandardError();
        QVERIFY2(err.contains("Orrelin: Missing GUI Dependency: Orrelin could not start."), qPrintable(err));
        // A tool has run if its .args file exists. This also shows which tools were left alone
        // after one had succeeded.
        QStringList ran;
        for (const QString& tool : tools)
            if (QFile::exists(bin.filePath(tool.section('=', 0, 0) + ".args")))
                ran << tool.section('=', 0, 0);
        // In the failing row both names are expected, "zenity xmessage"; in the others just the
        // one that showed the message, even where more tools were on the PATH.
        QCOMPARE(ran.join(" "), tools.contains("zenity=3") ? "zenity " + shown_by : shown_by);
        if (shown_by.isEmpty()) return;
        QFile args(bin.filePath(shown_by + ".args"));
        QVERIFY(args.open(QIODevice::ReadOnly));
        const QString given = QString::fromUtf8(args.readAll());
        // The title and the text each have to open an argument of their own, which the bracket in
        // front of them shows.
        QVERIFY2(given.contains("[Orrelin: Missing GUI Dependency]"), qPrintable(given));
        QVERIFY2(given.contains("[Orrelin could not start.\n\nA required GUI component"), qPrintable(given));
#endif
    }

    void without_a_display_the_program_says_so_data() {
        QTest::addColumn<QString>("display");  // empty: not set
        QTest::newRow("none set") << "";
        QTest::newRow("set, nothing there") << ":97";
    }
    void without_a_display_the_program_says_so() {
        QFETCH(QString, display);
        QProcess app;
        auto env = QProcessEnvironment::systemEnvironment();
        // The environment of the test run may choose a platform that needs no display, such as
        // offscreen; inherited, it would let the program start normally.
        env.remove("QT_QPA_PLATFORM");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        // With the variable set but no server behind it, the program must still end with the same
        // message as with no variable at all.
        if (!display.isEmpty()) env.insert("DISPLAY", display);
        app.setProcessEnvironment(env);
        app.start(QString(ORRELIN_GUI_BINARY), {});
        QVERIFY(app.waitForFinished(20000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 1);
        const QString err = app.readAllStandardError();
        // Checks the end of the output, since the toolkit may write lines of its own before it.
        QVERIFY2(err.endsWith("cannot open a display: set DISPLAY or WAYLAND_DISPLAY\n"), qPrintable(err));
        // Not the dialog for a toolkit that cannot be loaded, and its advice.
        QVERIFY2(!err.contains("Missing GUI Dependency"), qPrintable(err));
        QVERIFY(app.readAllStandardOutput().isEmpty());  // ends before the start-up lines
    }
};

// Creates the application object that the widgets need, then runs the private slots as tests,
// taking the rows for each from the slot of the same name ending in _data.
QTEST_MAIN(WindowTest)
#include "gui_window_test.moc"
