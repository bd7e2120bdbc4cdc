// Palettes, toasts and dialogs, the password prompt's answers, and the failure texts.
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>

#include "core/base/types.hpp"
#include "core/hints.hpp"
#include "gui/errors.hpp"
#include "gui/fingerprint_dialog.hpp"
#include "gui/keyboard.hpp"
#include "gui/platform.hpp"
#include "gui_fixture.hpp"

using namespace orrelin;
using namespace orrelin::gui;
using namespace orrelin::gui::testing;

// Exercises the window's toasts, dialogs and text helpers through Qt Test, comparing real widget
// geometry, colours and strings with fixed values. The runner calls init() before and cleanup()
// after every test and every data row, so each one gets a new main window in `gui` and shares no
// dialog with the one before. A slot whose name ends in _data fills the table that its namesake
// reads back with QFETCH, and the column names must match between the two. The expected positions
// depend on the window standing at 100,50 with a size of 990 x 800.
class DialogsTest : public QObject {
    Q_OBJECT
    OrrelinGUI* gui = nullptr;

private slots:
    // Runs once, before the first window exists. The colours checked further down are those of the
    // dark palette, so dark mode has to be on before any widget is built.
    void initTestCase() {
        quiet_platform_warnings();
        set_appearance_mode(true);
    }
    void init() { gui = shown_window(); }
    // A failed QCOMPARE or QVERIFY returns from its test at once and can leave dialogs open. They
    // are closed here while their parent window still exists, and only then is the window deleted.
    void cleanup() {
        close_all_dialogs(gui);
        delete gui;
    }

    // Palettes are compared by address, so get_theme() has to hand out the shared DARK and LIGHT
    // objects and not equal copies. Without an argument it gives the palette in force, here the
    // dark one chosen in initTestCase().
    void palettes_and_kinds() {
        QCOMPARE(&ThemeManager::get_theme(), &ThemeManager::DARK);
        QCOMPARE(&ThemeManager::get_theme("dark"), &ThemeManager::DARK);
        // Only the exact lower-case "dark" selects the dark palette. Other spellings and the empty
        // string fall back to the light one without an error.
        for (const char* other : {"light", "Dark", "", "DARK"})
            QCOMPARE(&ThemeManager::get_theme(other), &ThemeManager::LIGHT);
        QCOMPARE(ThemeManager::DARK.get("btn_primary"), QString("#3b82f6"));
        QCOMPARE(ThemeManager::LIGHT.get("success"), QString("#10b981"));
        QCOMPARE(ThemeManager::DARK.get("toast_bg"), QString("#0b1220"));
        // Unknown button kinds look like primary ones; neutral buttons do not change on hover.
        const auto odd = button_colours(ThemeManager::DARK, "sparkly");
        QCOMPARE(odd.fill, QString("#3b82f6"));
        QCOMPARE(odd.text, QString("white"));
        QCOMPARE(odd.border_width, 0);
        const auto neutral = button_colours(ThemeManager::LIGHT, "neutral");
        QCOMPARE(neutral.fill, neutral.hover);
        const auto border = button_colours(ThemeManager::LIGHT, "border");
        QCOMPARE(border.fill, QString("#e2e8f0"));
        QCOMPARE(border.text, QString("#0f172a"));
        QCOMPARE(border.border_width, 1);
        // An unknown status kind also gets a colour instead of failing.
        QCOMPARE(status_colour(ThemeManager::DARK, "whatever"), QString("#a5b4cf"));
        // Fonts: sizes and weights bind even where the families are missing.
        const QFont logo = make_font(OrrelinGUI::FONTS.logo);
        QCOMPARE(logo.pixelSize(), 20);
        QVERIFY(logo.bold());
        // Six narrow and six wide letters take the same width only in a fixed-pitch font, so this
        // holds whichever family the machine really supplies.
        const QFontMetrics mono(make_font(OrrelinGUI::FONTS.mono));
        QCOMPARE(mono.horizontalAdvance("iiiiii"), mono.horizontalAdvance("MMMMMM"));
        QCOMPARE(make_font(OrrelinGUI::FONTS.small).pixelSize(), 10);
    }

    // The toast keeps 24 pixels from the window's top and right edges: x is 100 + 990 - 380 - 24 =
    // 686 and y is 50 + 24 = 74.
    void toast_sits_in_the_top_right_corner() {
        QCOMPARE(gui->geometry(), QRect(100, 50, 990, 800));
        auto* toast = new Toast(gui, "Hello", "World", "warn");
        QCOMPARE(toast->frameGeometry(), QRect(686, 74, 380, 116));
        QVERIFY(toast->isVisible());
        QVERIFY(is_stay_on_top(toast));
        // The point 190,58 is the middle of the 380 x 116 toast, so it must show the background
        // colour, clear of text and accent.
        QCOMPARE(pixel(toast, 190, 58), QString(ThemeManager::DARK.toast_bg));
        QCOMPARE(toast->accent, QString("#f59e0b"));
        // An unknown kind gets the grey accent. This toast is a temporary and is gone at the end
        // of the statement.
        QCOMPARE(Toast(gui, "a", "b", "odd").accent, QString("#64748b"));
        // QPointer turns null when the object is destroyed, so this shows that the toast deletes
        // itself and does not merely hide. The limit of 4000 ms leaves 1400 ms beyond its lifetime
        // for a slow machine.
        QPointer<Toast> gone = toast;
        QTRY_VERIFY_WITH_TIMEOUT(!gone, 4000);  // 2600 ms lifetime
    }

    // Measures the single-entry dialog first and keeps its height h, from which the expected
    // height of the two-entry form is then worked out.
    void password_dialog_is_centred() {
        auto* dialog = new PasswordModal(gui, "Encrypt File", "Enter your password.");
        // 500 wide and as high as the content needs (more than 300), centred over the window.
        const int h = dialog->height();
        QVERIFY(h > 300);
        QCOMPARE(dialog->width(), 500);
        // The window's middle is at 100 + 495 and 50 + 400, and half the dialog's size is taken
        // off each. This gives x = 345, while y depends on the measured height; h / 2 rounds down
        // when h is odd.
        QCOMPARE(dialog->frameGeometry().topLeft(), QPoint(100 + 495 - 250, 50 + 400 - h / 2));
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        // It holds the application's input: a click on the window's help button opens nothing.
        QTest::mouseClick(gui->help_btn, Qt::LeftButton);
        QVERIFY(open_windows<HelpModal>(gui).isEmpty());
        // Focus arrives through the event loop, so the comparison is repeated until the entry has
        // it.
        QTRY_COMPARE(QApplication::focusWidget(), dialog->entry);
        dialog->_cancel();
        delete dialog;
        auto* twice = new PasswordModal(gui, "Generate Keys", "Create...", true);
        QCOMPARE(twice->size(), QSize(500, h + 44 + 10));  // one more entry and its gap
        QVERIFY(twice->entry2 != nullptr);
        // The show/hide button sits in the middle, whichever text it shows.
        for (int i = 0; i < 2; ++i) {
            // The first pass measures the button with its "show" text and the click at the end of
            // the pass switches it to "hide" for the second. Events are processed first so that
            // the layout has settled for the new text width.
            QApplication::processEvents();
            const QRect b = twice->show_btn->geometry();
            const int card_middle = twice->show_btn->parentWidget()->width() / 2;
            // One pixel of tolerance covers the rounding in QRect::center() and in the halved card
            // width.
            QVERIFY2(std::abs(b.center().x() - card_middle) <= 1,
                     qPrintable(QString::number(b.center().x())));
            twice->show_btn->click();
        }
        twice->_cancel();
        delete twice;
    }

    // Walks down the card from badge to buttons and checks each vertical gap, once with one entry
    // and once with two. A change to a spacing or a control's height in the dialog has to be
    // repeated here.
    void password_dialog_keeps_every_size_and_gap() {
        // The sizes and gaps of the password dialog, measured between the controls as drawn.
        for (bool confirm : {false, true}) {
            auto* d = new PasswordModal(gui, "Generate Keys",
                                        "Create a strong password for your private key.", confirm);
            QApplication::processEvents();
            QWidget* card = d->entry->parentWidget();
            // Brings every control into the card's coordinates, so that gaps can be read off
            // directly even for controls nested in an inner row.
            auto rect = [&](QWidget* w) { return QRect(w->mapTo(card, QPoint(0, 0)), w->size()); };
            QWidget* badge = nullptr;
            QLabel* title = nullptr;
            QLabel* prompt = nullptr;
            QLabel* tip = nullptr;
            // The badge and labels are found by what can be seen of them: a 56 x 56 size or the
            // start of their text. Changing the wording or the badge size makes the lookup fail at
            // the QVERIFY below, before a null pointer is used.
            for (QWidget* w : card->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (w->width() == 56 && w->height() == 56) badge = w;
                if (auto* l = qobject_cast<QLabel*>(w)) {
                    if (l->text() == "Generate Keys") title = l;
                    if (l->text().startsWith("Create a strong")) prompt = l;
                    if (l->text().startsWith("Tip:")) tip = l;
                }
            }
            QVERIFY(badge && title && prompt && tip);
            // The tip follows whichever entry comes last, so its gap is measured from the second
            // entry when there is one.
            QLineEdit* last_entry = confirm ? d->entry2 : d->entry;
            // The card fills the dialog except for a margin of 20 pixels on each side.
            QCOMPARE(QRect(card->mapTo(d, QPoint(0, 0)), card->size()), d->rect().adjusted(20, 20, -20, -20));
            const QRect inner = card->contentsRect();  // inside the card's 1-pixel outline
            QCOMPARE(rect(badge).top() - inner.top(), 20);
            // QRect::bottom() is the last row inside the rectangle, hence the extra - 1 in gaps
            // between neighbours. A badge with top 21 and height 56 has bottom 76; with the title
            // at 93 the gap is 93 - 76 - 1 = 16. Where two tops or two bottoms are compared, no
            // correction is needed.
            QCOMPARE(rect(title).top() - rect(badge).bottom() - 1, 16);
            QCOMPARE(rect(prompt).top() - rect(title).bottom() - 1, 8);
            QCOMPARE(rect(d->entry).top() - rect(prompt).bottom() - 1, 16);
            if (confirm) QCOMPARE(rect(d->entry2).top() - rect(d->entry).bottom() - 1, 10);
            QCOMPARE(rect(tip).top() - rect(last_entry).bottom() - 1, 10);
            QCOMPARE(rect(d->show_btn).top() - rect(tip).bottom() - 1, 10);
            QCOMPARE(rect(d->cancel_btn).top() - rect(d->show_btn).bottom() - 1, 16);
            QCOMPARE(inner.bottom() - rect(d->cancel_btn).bottom(), 20);
            QCOMPARE(d->entry->height(), 44);
            QCOMPARE(d->show_btn->height(), 36);
            QCOMPARE(d->cancel_btn->height(), 44);
            QCOMPARE(rect(d->entry).left() - inner.left(), 24);
            QCOMPARE(inner.right() - rect(d->entry).right(), 24);
            QCOMPARE(rect(d->continue_btn).left() - rect(d->cancel_btn).right() - 1, 16);  // 8 + 8
            // The prompt shows whole: nothing drawn over it, no line cut.
            QVERIFY(prompt->height() >= prompt->sizeHint().height());
            d->_cancel();
            delete d;
        }
    }

    // The heights fit 320 + 18 per line, held between 360 and 540. Two lines would give 356 and
    // are raised to 360, three give 374, twelve give 536, and thirteen would give 554 and are cut
    // to 540. The cases sit on both sides of each limit.
    void success_modal_height_follows_the_lines() {
        struct Case {
            int lines;
            int height;
        } cases[] = {{1, 360}, {2, 360}, {3, 374}, {4, 392}, {12, 536}, {13, 540}, {40, 540}};
        for (const Case& c : cases) {
            QStringList lines;
            for (int i = 0; i < c.lines; ++i) lines << QString("line %1").arg(i);
            auto* modal = new SuccessModal(gui, "Done", lines.join('\n'));
            QCOMPARE(modal->size(), QSize(600, c.height));
            QCOMPARE(modal->frameGeometry().topLeft(), QPoint(100 + 495 - 300, 50 + 400 - c.height / 2));
            modal->close();
        }
        // A size that is passed in replaces the one derived from the text: thirty lines would
        // otherwise reach the 540 limit, but the height stays at 479.
        auto* sized =
            new SuccessModal(gui, "Info", QString("x\n").repeated(30), "i", "neutral", QSize(640, 479));
        QCOMPARE(sized->size(), QSize(640, 479));
        QVERIFY(is_stay_on_top(sized));
        QCOMPARE(sized->colour, QString("#64748b"));
        // With no footer text the label is still there and visible, only empty, so it keeps its
        // place in the layout.
        QVERIFY(sized->footer_label->text().isEmpty());
        QVERIFY(sized->footer_label->isVisible());
        sized->close();
        // An unknown kind takes the success colour here, unlike a toast, which falls back to grey.
        auto* odd = new SuccessModal(gui, "Done", "msg", "✓", "unknown-kind");
        QCOMPARE(odd->colour, QString(ThemeManager::DARK.success));
        odd->close();
    }

    // The details box asks for at least 250 pixels on its own and for 210 when a friendly sentence
    // stands above it.
    void error_modal_box_height() {
        auto* without = new ErrorModal(gui, "Failed", "details");
        // 680 wide; 460 high, or more where the box, the gaps and the button need it.
        QCOMPARE(without->width(), 680);
        QVERIFY(without->height() >= 460);
        QVERIFY(without->friendly_label == nullptr);
        QCOMPARE(without->details->minimumHeight(), 250);
        QVERIFY(without->details->height() >= 250);
        QVERIFY(without->details->isReadOnly());
        QCOMPARE(without->details->toPlainText(), QString("details"));
        without->close();
        // QString() gives an optional that holds an empty string, which is not the same as no
        // optional. Both have to count as "no sentence": no label is made and the box keeps its
        // larger minimum.
        auto* empty = new ErrorModal(gui, "Failed", "details", QString());
        QVERIFY(empty->friendly_label == nullptr);
        QCOMPARE(empty->details->minimumHeight(), 250);
        empty->close();
        auto* with = new ErrorModal(gui, "Failed", "details", QString("Explanation."));
        QVERIFY(with->friendly_label != nullptr);
        QCOMPARE(with->friendly_label->text(), QString("Explanation."));
        // The sentence takes its room from the box's minimum, which drops by 40 pixels.
        QCOMPARE(with->details->minimumHeight(), 210);
        QVERIFY(with->details->height() >= 210);
        // Nothing overlaps: the box ends above the OK button.
        QVERIFY(with->details->mapTo(with, QPoint(0, with->details->height())).y() <=
                with->ok_btn->mapTo(with, QPoint(0, 0)).y());
        with->close();
    }

    // The rows grow from no extra text to a sentence and a hint with long file names, so that
    // wrapped labels push the dialog beyond its base height in at least the larger cases.
    void error_dialog_keeps_every_gap_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("friendly");  // empty: none
        QTest::addColumn<QString>("hint");      // empty: none
        QTest::newRow("mismatch") << "Password Mismatch"
                                  << ""
                                  << "";
        QTest::newRow("friendly sentence")
            << "Decryption Failed"
            << "Incorrect password. Please verify you're using the correct password for this private key."
            << "";
        QTest::newRow("friendly sentence and hint")
            << "Decryption Failed"
            << "Incorrect password. Please verify you're using the correct password for this private key."
            << QString::fromStdString(hints::wrong_password("bob.key"));
        QTest::newRow("long hint") << "Decryption Failed"
                                   << "An error occurred: InvalidValue. See details below."
                                   << QString::fromStdString(hints::signatures_do_not_hold(
                                          "quarterly-report-final-version-2027.pdf.crelt",
                                          "a-sender-with-a-long-name_public.key"));
    }
    void error_dialog_keeps_every_gap() {
        // The Part's gaps and heights hold; where they need more than 460 pixels the dialog grows.
        QFETCH(QString, title);
        QFETCH(QString, friendly);
        QFETCH(QString, hint);
        // The table's empty strings become nullopt here, so that the dialog is built as a caller
        // without a sentence or hint would build it.
        auto* d = new ErrorModal(gui, title, "InvalidToken: InvalidToken()\n\nTraceback:\n  decrypt file\n",
                                 friendly.isEmpty() ? std::nullopt : std::optional(friendly),
                                 hint.isEmpty() ? std::nullopt : std::optional(hint));
        QApplication::processEvents();
        QCOMPARE(d->width(), 680);
        QVERIFY(d->height() >= 460);
        QWidget* card = d->ok_btn->parentWidget();
        auto rect = [&](QWidget* w) { return QRect(w->mapTo(card, QPoint(0, 0)), w->size()); };
        QWidget* badge = nullptr;
        QLabel* tip = nullptr;
        for (QWidget* w : card->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // This dialog's badge is 64 pixels square, against 56 in the password dialog and 48 in
            // the guide; the size is what tells it from the other children.
            if (w->width() == 64 && w->height() == 64) badge = w;
            if (auto* l = qobject_cast<QLabel*>(w); l && l->text().startsWith("Tip:")) tip = l;
        }
        QVERIFY(badge && tip);
        QCOMPARE(QRect(card->mapTo(d, QPoint(0, 0)), card->size()), d->rect().adjusted(20, 20, -20, -20));
        const QRect inner = card->contentsRect();
        QCOMPARE(rect(badge).top() - inner.top(), 20);
        QCOMPARE(rect(d->title_label).top() - rect(badge).bottom() - 1, 12);  // the title clear of the badge
        // `above` is the lowest control checked so far. The sentence and the hint are optional, so
        // each gap is measured from this pointer and the chain holds for all four rows: title,
        // sentence if given, details, hint if given, tip.
        QWidget* above = d->title_label;
        if (!friendly.isEmpty()) {
            QVERIFY(d->friendly_label);
            QCOMPARE(rect(d->friendly_label).top() - rect(above).bottom() - 1, 10);
            above = d->friendly_label;
        }
        QCOMPARE(rect(d->details).top() - rect(above).bottom() - 1, 10);
        QVERIFY(d->details->height() >= (friendly.isEmpty() ? 250 : 210));
        above = d->details;
        // The hint label exists exactly when a hint was passed; an empty label would add a second
        // gap.
        QCOMPARE(d->hint_label != nullptr, !hint.isEmpty());
        if (d->hint_label) {
            // Below the Part's text, whole.
            QCOMPARE(d->hint_label->accessibleName(), hint);
            QCOMPARE(rect(d->hint_label).top() - rect(above).bottom() - 1, 10);
            // heightForWidth() is the height the wrapped text needs at the label's real width. A
            // smaller label would cut off its last line.
            QVERIFY(d->hint_label->height() >= d->hint_label->heightForWidth(d->hint_label->width()));
            above = d->hint_label;
        }
        QCOMPARE(rect(tip).top() - rect(above).bottom() - 1, 10);
        QVERIFY(tip->height() >= tip->sizeHint().height());
        QCOMPARE(rect(d->ok_btn).top() - rect(tip).bottom() - 1, 10);
        // The button's focus outline stays clear of the tip line.
        QVERIFY(rect(tip).bottom() < rect(d->ok_btn).top() - FocusOutline::kGap);
        QCOMPARE(d->ok_btn->height(), 44);
        QCOMPARE(inner.bottom() - rect(d->ok_btn).bottom(), 18);
        if (d->friendly_label)
            QVERIFY(d->friendly_label->height() >=
                    d->friendly_label->heightForWidth(d->friendly_label->width()));
        d->close();
    }

    // Combines four screen areas with ten dialog kinds into forty rows. 1024 x 768 at scale 1.5
    // comes to 683 x 512 logical pixels, rounded.
    void dialogs_fit_a_small_screen_data() {
        QTest::addColumn<QRect>("area");  // the screen's free area
        QTest::addColumn<QString>("kind");
        const std::pair<const char*, QRect> areas[] = {
            {"1024x768", QRect(0, 0, 1024, 768)},
            {"1024x768 with a panel", QRect(0, 32, 1024, 736)},
            {"1024x768 at scale 1.5", QRect(0, 0, 683, 512)},
            {"683 x 512 inside the frame", QRect(0, 0, 687, 516)},  // the frame here adds 4 x 4
        };
        for (const auto& [name, area] : areas)
            for (const char* kind : {"guide", "error", "error with hint", "password", "password twice",
                                     "info", "keys", "thanks", "question", "fingerprint"})
                QTest::newRow(qPrintable(QString("%1, %2").arg(name, kind))) << area << QString(kind);
    }
    void dialogs_fit_a_small_screen() {
        QFETCH(QRect, area);
        QFETCH(QString, kind);
        // Builds the dialog for the row's kind. It is called twice, before and after the screen
        // area is replaced, so both dialogs come from the same arguments. "thanks" has no branch
        // of its own and takes the last return, as would a misspelt kind.
        auto make = [&]() -> ModalBase* {
            if (kind == "guide") return new HelpModal(gui);
            if (kind == "error") return new ErrorModal(gui, "Password Mismatch", "The passwords differ.");
            if (kind == "error with hint")
                return new ErrorModal(gui, "Decryption Failed", "InvalidToken: InvalidToken()",
                                      QString("Incorrect password."),
                                      QString::fromStdString(hints::wrong_password("bob.key")));
            if (kind == "password")
                return new PasswordModal(gui, "Decrypt File", "Enter your private key password.");
            if (kind == "password twice")
                return new PasswordModal(gui, "Generate Keys",
                                         "Create a strong password for your private key.", true);
            if (kind == "info")
                return new SuccessModal(gui, "Crelt Information", QString("line\n").repeated(16), "i",
                                        "neutral", QSize(640, 479));
            if (kind == "keys")
                return new SuccessModal(gui, "Keypair Generated", "Private: a.key", "✓", "success",
                                        QSize(620, 380), "Thank you for using Orrelin; Ulvaresk");
            if (kind == "question") return gui->_replace_key_question("/home/alice/keys/alice.key");
            if (kind == "fingerprint")
                return new FingerprintModal(gui, "bob_public.key",
                                            "12345 67890 12345 67890 12345 67890 12345 67890");
            return new SuccessModal(gui, "Thank you!", "Thank you for using Orrelin; Ulvaresk", "✓",
                                    "neutral", QSize(380, 380));
        };
        ModalBase* full = make();  // on the test's desktop screen: the dialog's own size
        const QSize natural = full->size();
        full->close();
        delete full;
        // From here on the window reports the row's area as the free screen. The override needs no
        // reset, because cleanup() deletes this window after the row. The lambda holds its own
        // copy of the area.
        gui->available_area = [area] { return area; };
        ModalBase* d = make();
        QApplication::processEvents();
        // The frame counts too: the whole window including its border must lie inside the free
        // area, not only the client part.
        QVERIFY2(area.contains(d->frameGeometry()),
                 qPrintable(QString("%1,%2 %3x%4").arg(d->x()).arg(d->y()).arg(d->width()).arg(d->height())));
        const QSize room = area.size() - gui->frame_extra();  // for the client area, inside a frame
        // Either the dialog keeps its natural size exactly, or it stays within the room and is
        // smaller in at least one direction. The 620 x 720 guide fits the 1020 x 764 that 1024 x
        // 768 leaves inside a 4 x 4 frame, but in 683 x 512 only its width fits, so its height
        // must shrink.
        if (natural.width() <= room.width() && natural.height() <= room.height()) {
            QCOMPARE(d->size(), natural);  // the Part's size where the screen allows it
        } else {
            QVERIFY(d->width() <= room.width() && d->height() <= room.height());
            QVERIFY(d->width() < natural.width() || d->height() < natural.height());
            // Nothing squeezed: the content keeps its whole height and scrolls, and does not
            // scroll sideways where the screen is wide enough for the dialog.
            if (kind != "guide") QCOMPARE(d->scroll_area()->widget()->height(), natural.height());
            if (natural.width() <= room.width()) {
                QVERIFY(!d->scroll_area()->horizontalScrollBar()->isVisible());
                const int bar = d->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
                // A vertical scroll bar may take its own thickness from the content's width, but
                // no more than that.
                QVERIFY(d->scroll_area()->widget()->width() >= natural.width() - bar);
            }
        }
        if (kind == "guide") {
            // The guide's sections scroll inside it: its button is in view at once.
            QPushButton* ok = static_cast<HelpModal*>(d)->ok_btn;
            // Checked before anything is scrolled, since the button has to be in view when the
            // guide opens.
            QVERIFY(d->rect().contains(QRect(ok->mapTo(d, QPoint(0, 0)), ok->size())));
            QVERIFY(!d->scroll_area()->verticalScrollBar()->isVisible());
            // Its gaps hold: under the header, around the tip line and under the button.
            QWidget* card = ok->parentWidget();
            const QRect inner = card->contentsRect();
            auto rect = [&](QWidget* w) { return QRect(w->mapTo(card, QPoint(0, 0)), w->size()); };
            QLabel* tip = nullptr;
            QWidget* badge = nullptr;
            for (QWidget* w : card->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (auto* l = qobject_cast<QLabel*>(w); l && l->text().startsWith("Tip:")) tip = l;
                if (w->width() == 48 && w->height() == 48) badge = w;
            }
            QVERIFY(tip && badge);
            QCOMPARE(rect(badge).top() - inner.top(), 20);
            QCOMPARE(rect(ok).top() - rect(tip).bottom() - 1, 8);
            QCOMPARE(inner.bottom() - rect(ok).bottom(), 20);
            // The sections are found by their object name, so that name is part of what this test
            // relies on. They may scroll but not be pressed below their minimum height.
            auto* sections = d->findChild<QWidget*>("help_content");
            QVERIFY(sections && sections->height() >= sections->minimumHeight());
        }
        // The last button can be brought into view and pressed.
        QList<QPushButton*> buttons = d->findChildren<QPushButton*>();
        QPushButton* last = nullptr;
        // Picks the button with the lowest position. Because of >=, the later child wins among
        // buttons in one row.
        for (QPushButton* b : buttons)
            if (!last || b->mapTo(d, QPoint(0, 0)).y() >= last->mapTo(d, QPoint(0, 0)).y()) last = b;
        QVERIFY(last);
        // Scrolls only as far as needed, with no margin. Events are processed before the position
        // is read again, so that it is the position after scrolling.
        d->scroll_area()->ensureWidgetVisible(last, 0, 0);
        QApplication::processEvents();
        const QRect shown(last->mapTo(d, QPoint(0, 0)), last->size());
        QVERIFY2(d->rect().contains(shown), qPrintable(last->text()));
        d->close();
        delete d;
    }

    // 1500 letters without a space offer no word boundary, so wrapping at words alone would leave
    // one very wide line. A horizontal scroll range of 0 shows that the box breaks inside the
    // token.
    void error_details_wrap_long_tokens() {
        const QString token = QString(1500, 'Z');
        auto* error = new ErrorModal(gui, "Failed", "OSError: " + token, QString("Why."));
        QApplication::processEvents();
        QCOMPARE(error->details->horizontalScrollBar()->maximum(), 0);
        // Wrapping is a matter of display only: the text that a user copies must contain no added
        // line breaks.
        QCOMPARE(error->details->toPlainText(), "OSError: " + token);
        QVERIFY(error->details->document()->size().height() > 5);  // several lines
        error->close();
    }

    // An invalid QVariant stands for "no answer" and a valid empty one for an empty password. The
    // difference matters: blank input confirmed with Continue gives a present, empty value, while
    // Cancel, Escape and closing the window give none, even if something was typed.
    void password_answers_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("typed2");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QVariant>("confirm_value");
        const QVariant absent;
        QTest::newRow("continue trims") << "continue" << false << "  secret \t"
                                        << "" << QVariant("secret") << absent;
        QTest::newRow("return = continue") << "return" << false << "pw"
                                           << "" << QVariant("pw") << absent;
        QTest::newRow("blank gives empty") << "continue" << false << "   "
                                           << "" << QVariant("") << absent;
        QTest::newRow("cancel") << "cancel" << false << "pw"
                                << "" << absent << absent;
        QTest::newRow("escape") << "escape" << false << "pw"
                                << "" << absent << absent;
        QTest::newRow("close control") << "close" << false << "pw"
                                       << "" << absent << absent;
        // The two entries are trimmed separately and both are reported although they differ, so
        // the comparison is left to the caller.
        QTest::newRow("confirm both") << "continue" << true << " a "
                                      << "b  " << QVariant("a") << QVariant("b");
        QTest::newRow("confirm return") << "return" << true << "a"
                                        << "a" << QVariant("a") << QVariant("a");
        QTest::newRow("confirm escape") << "escape" << true << "a"
                                        << "a" << absent << absent;
    }
    void password_answers() {
        QFETCH(QString, how);
        QFETCH(bool, confirm);
        QFETCH(QString, typed);
        QFETCH(QString, typed2);
        QFETCH(QVariant, value);
        QFETCH(QVariant, confirm_value);
        // The answer has to be scheduled before _ask_password() is called, because that call
        // returns only when the dialog has been answered. The captures by reference stay valid,
        // since this function is still waiting while the lambda runs.
        soon(
            [&] {
                auto dialogs = open_windows<PasswordModal>(gui);
                QCOMPARE(dialogs.size(), 1);
                PasswordModal* d = dialogs.first();
                QTest::keyClicks(d->entry, typed);
                // Without confirmation there is no second entry and the pointer is null.
                if (d->entry2) QTest::keyClicks(d->entry2, typed2);
                QVERIFY(QTest::qWaitForWindowActive(d));
                if (how == "continue") d->continue_btn->click();
                if (how == "cancel") d->cancel_btn->click();
                // The key goes to the first entry even when there are two, so Return there already
                // confirms the dialog.
                if (how == "return") QTest::keyClick(d->entry, Qt::Key_Return);
                if (how == "escape") QTest::keyClick(d->entry, Qt::Key_Escape);
                if (how == "close") d->close();
            },
            50);
        const PasswordAnswer answer = gui->_ask_password("T", "P", confirm);
        // isValid() carries the table's "absent" over to has_value(). The text is compared only
        // when there is one, so an empty optional is never dereferenced.
        QCOMPARE(answer.value.has_value(), value.isValid());
        if (value.isValid()) QCOMPARE(*answer.value, value.toString());
        QCOMPARE(answer.confirm_value.has_value(), confirm_value.isValid());
        if (confirm_value.isValid()) QCOMPARE(*answer.confirm_value, confirm_value.toString());
        // The dialog may disappear only in a later turn of the event loop, hence the retry.
        QTRY_VERIFY(open_windows<PasswordModal>(gui).isEmpty());
    }

    void show_hide_switches_the_entries() {
        auto* single = new PasswordModal(gui, "T", "P", false);
        QCOMPARE(single->entry->echoMode(), QLineEdit::Password);
        QCOMPARE(single->show_btn->text(), QString("[SHOW] Show Password"));
        single->show_btn->click();
        QCOMPARE(single->entry->echoMode(), QLineEdit::Normal);
        QCOMPARE(single->show_btn->text(), QString("[HIDE] Hide Password"));
        single->_ok();
        // Without a second entry the confirmation stays absent after OK, instead of becoming an
        // empty string.
        QVERIFY(!single->confirm_value.has_value());
        delete single;
        // One button governs both entries, so a second click has to hide both again.
        auto* pair = new PasswordModal(gui, "T", "P", true);
        pair->show_btn->click();
        QCOMPARE(pair->entry2->echoMode(), QLineEdit::Normal);
        pair->show_btn->click();
        QCOMPARE(pair->entry->echoMode(), QLineEdit::Password);
        QCOMPARE(pair->entry2->echoMode(), QLineEdit::Password);
        pair->_cancel();
        delete pair;
    }

    void escape_and_return_close_the_other_dialogs() {
        QPointer<HelpModal> help = new HelpModal(gui);
        QCOMPARE(help->size(), QSize(620, 720));
        // Active for the widgets too, not only for the window system: the keys are the dialog's.
        QTRY_COMPARE(QApplication::activeWindow(), help.data());
        QTest::keyClick(help, Qt::Key_Escape);
        QTRY_VERIFY(!help);
        QPointer<ErrorModal> error = new ErrorModal(gui, "Failed", "details", QString("Why."));
        QVERIFY(QTest::qWaitForWindowActive(error));
        // The key is sent to the read-only details box, not to the dialog. A text box could keep
        // Return for itself, so this shows that the dialog closes even while the box is the
        // target.
        QTest::keyClick(error->details, Qt::Key_Return);
        QTRY_VERIFY(!error);
    }

    // Five kinds have a sentence of their own; the last three rows show the general form, which
    // puts the kind's name into the text.
    void friendly_sentences_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("token")
            << "InvalidToken"
            << "Incorrect password. Please verify you're using the correct password for this "
               "private key.";
        QTest::newRow("missing file") << "FileNotFound"
                                      << "File not found. Please check the file path and try again.";
        QTest::newRow("access") << "PermissionDenied"
                                << "Permission denied. Check if you have read/write access to the file.";
        QTest::newRow("json")
            << "MalformedJson"
            << "Invalid file format. The selected file may be corrupted or not a valid crelt file.";
        QTest::newRow("field") << "MissingField"
                               << "Missing required data in file. The file may be incomplete or corrupted.";
        QTest::newRow("base64") << "Base64Error"
                                << "An error occurred: Base64Error. See details below.";
        QTest::newRow("pqc") << "PqcFailure"
                             << "An error occurred: PqcFailure. See details below.";
        QTest::newRow("value") << "InvalidValue"
                               << "An error occurred: InvalidValue. See details below.";
    }
    void friendly_sentences() {
        QFETCH(QString, kind);
        QFETCH(QString, sentence);
        QCOMPARE(user_friendly_error(kind), sentence);
        // Through a real error of that kind, where it is one of the core's kinds.
        for (int k = 0; k <= int(ErrorKind::OSError); ++k) {
            if (QString::fromLatin1(kind_name(ErrorKind(k)).data()) != kind) continue;
            // fail() throws, and std::current_exception() gives the exception only while it is
            // being handled, so the check has to stand inside the catch block.
            try {
                fail(ErrorKind(k), "x");
            } catch (...) {
                QCOMPARE(gui->_get_user_friendly_error(std::current_exception()), sentence);
            }
        }
    }

    // Spells out the whole detail text: a line with kind and message, the trail of steps, and the
    // kind again. An empty message shows as "InvalidToken()" in the first line and is dropped from
    // the last. The first step has no arrow, and some kinds add a final step of their own, such as
    // "check the Fernet token".
    void detail_text_traces_the_steps_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("expected");  // the whole detail text
        QTest::newRow("wrong password") << int(ErrorKind::InvalidToken) << ""
                                        << QStringList{"decrypt file", "open your private key 'bob.key'"}
                                        << "InvalidToken: InvalidToken()\n\nTraceback:\n  decrypt file\n  → "
                                           "open your private key 'bob.key'\n"
                                           "  → check the Fernet token\nInvalidToken\n";
        QTest::newRow("signatures")
            << int(ErrorKind::InvalidValue) << "Signature verification failed!"
            << QStringList{"decrypt file", "decrypt 'x.crelt' into 'x'"}
            << "InvalidValue: Signature verification failed!\n\nTraceback:\n  decrypt file\n"
               "  → decrypt 'x.crelt' into 'x'\n  → check signatures\nInvalidValue: Signature verification "
               "failed!\n";
        QTest::newRow("unwrap")
            << int(ErrorKind::AuthenticationFailed) << "" << QStringList{"decrypt file"}
            << "AuthenticationFailed: AuthenticationFailed()\n\nTraceback:\n  decrypt file\n"
               "  → unwrap the file key\nAuthenticationFailed\n";
        // The message loses its outer spaces and line break in both places where it appears, and
        // this kind adds no step.
        QTest::newRow("message trimmed, no step of its own")
            << int(ErrorKind::FileNotFound) << "  No such file: 'a.txt' \n"
            << QStringList{"encrypt file"}
            << "FileNotFound: No such file: 'a.txt'\n\nTraceback:\n  encrypt file\nFileNotFound: No such "
               "file: 'a.txt'\n";
        // With no steps given, the one belonging to the kind comes first and therefore has no
        // arrow.
        QTest::newRow("no steps") << int(ErrorKind::Base64Error) << "bad" << QStringList{}
                                  << "Base64Error: bad\n\nTraceback:\n  decode Base64\nBase64Error: bad\n";
        // A long trail keeps the operation and its innermost steps: 7 lines and the kind line.
        QTest::newRow("long trail")
            << int(ErrorKind::PqcFailure) << "x"
            << QStringList{"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"}
            << "PqcFailure: x\n\nTraceback:\n  s1\n  → s5\n  → s6\n  → s7\n  → s8\n  → s9\n"
               "  → run ML-KEM-768 or ML-DSA-65\nPqcFailure: x\n";
    }
    void detail_text_traces_the_steps() {
        QFETCH(int, kind);
        QFETCH(QString, message);
        QFETCH(QStringList, steps);
        QFETCH(QString, expected);
        QString details;
        // The core's signature failure carries its reason, which names the step.
        const bool signatures = QTest::currentDataTag() == QLatin1String("signatures");
        try {
            fail(ErrorKind(kind), message.toStdString(),
                 signatures ? Reason::SignaturesDoNotHold : Reason::None);
        } catch (...) {
            details = gui->_format_exception(std::current_exception(), steps);
        }
        QCOMPARE(details, expected);
        // Counts only what follows the "Traceback:" heading, without empty lines. The long trail
        // gives 7 step lines and 1 kind line, so 8 must be within kMaxTraceLines.
        const QStringList trace = details.section("Traceback:\n", 1).split('\n', Qt::SkipEmptyParts);
        QVERIFY(trace.size() <= kMaxTraceLines);
        // C++ scope marks and angle brackets would mean that internal type names had reached the
        // user's text.
        QVERIFY(!details.contains("::") && !details.contains('<'));
    }

    // An exception from outside the core has no kind, so its type name is used, without the
    // "std::" in front. It adds no step beyond the one passed in.
    void other_exceptions_are_named_by_their_type() {
        QString details;
        try {
            throw std::out_of_range("index 7");
        } catch (...) {
            details = gui->_format_exception(std::current_exception(), {"read crelt info"});
        }
        QCOMPARE(details,
                 QString("out_of_range: index 7\n\nTraceback:\n  read crelt info\nout_of_range: index 7\n"));
    }

    // A non-empty distribution name is enough by itself, even beside a plain kernel text or with
    // no file. An empty name counts as not set, and then the version text decides: "microsoft" in
    // any mix of cases means WSL. A missing file means no.
    void wsl_detection_data() {
        QTest::addColumn<QVariant>("distro");
        QTest::addColumn<QVariant>("version");  // absent: no such file
        QTest::addColumn<bool>("wsl");
        const QVariant none;
        QTest::newRow("distro set") << QVariant("Ubuntu") << QVariant("Linux version 6.1") << true;
        QTest::newRow("distro set, no file") << QVariant("Debian") << none << true;
        QTest::newRow("empty distro, plain linux")
            << QVariant("") << QVariant("Linux version 6.1 (gcc)") << false;
        QTest::newRow("empty distro, WSL kernel")
            << QVariant("") << QVariant("Linux version 5.15.90.1-microsoft-standard-WSL2") << true;
        QTest::newRow("mixed case") << none << QVariant("Linux 4.4.0-19041-MicroSoft") << true;
        QTest::newRow("no file") << none << none << false;
    }
    void wsl_detection() {
        QFETCH(QVariant, distro);
        QFETCH(QVariant, version);
        QFETCH(bool, wsl);
        QTemporaryDir dir;
        const std::string path = (dir.path() + "/version").toStdString();
        // For an absent version nothing is written, so the path names a file that does not exist.
        // The stream is a temporary, closed at the end of the statement, so the text is on file
        // before is_wsl() reads it.
        if (version.isValid()) std::ofstream(path) << version.toString().toStdString();
        std::optional<std::string> env;
        // An unset variable is passed as nullopt and an empty one as an empty string. Both values
        // are handed in, so the result does not depend on the machine running the test.
        if (distro.isValid()) env = distro.toString().toStdString();
        QCOMPARE(platform::is_wsl(env, path), wsl);
    }
};

// Creates the QApplication that the widgets need and runs the slots. The .moc include below is
// needed because a class with Q_OBJECT is defined in a source file here, not in a header.
QTEST_MAIN(DialogsTest)
#include "gui_dialogs_test.moc"
