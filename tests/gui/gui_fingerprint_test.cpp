// Fingerprints in the desktop application: the log lines and the dialog show the core's digits, and
// the dialog's QR code decodes, with an independent decoder, to the fingerprint's QR text.
#include <QClipboard>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <deque>

#include "core/fingerprint.hpp"
#include "core/hints.hpp"
#include "core/keys.hpp"
#include "gui/fingerprint_dialog.hpp"
#include "gui_fixture.hpp"

using namespace orrelin;
using namespace orrelin::gui;
using namespace orrelin::gui::testing;

namespace {

// The known answer for the fixture, computed by Python's hashlib, not by our code.
const QString kFixture = QStringLiteral(ORRELIN_CORE_FIXTURES "/fingerprint_public.key");
// Eight groups of five digits with single spaces between them, as the log and the clipboard show
// them. The other forms are derived from this one: the dialog's line breaks become spaces, and the
// QR text drops the spaces.
const QString kKnown = QStringLiteral("01263 08091 39967 41233 60539 49372 42476 39262");

// Goes through the core alone, so a test can first check the core against kKnown and then trust a
// mismatch in the window to be the window's own.
QString core_fingerprint(const QString& path, std::optional<std::string_view> password = std::nullopt) {
    return QString::fromStdString(key_fingerprint(load_keypair_from_file(path.toStdString(), password)));
}

}  // namespace

// Qt Test calls init and cleanup around each data row as well as each plain test, so a row starts
// with a new window and empty queues. Files in dir stay until the test object goes.
class FingerprintTest : public QObject {
    Q_OBJECT
    QPointer<OrrelinGUI> gui;
    QTemporaryDir dir;
    // Replies for the password prompt, taken from the front. An empty queue yields a default
    // PasswordAnswer.
    std::deque<PasswordAnswer> answers;
    QStringList prompts;

    // The fingerprint dialog that the shortcut opens on `entry`, or null.
    FingerprintModal* open_with_shortcut(PathEntry* entry) {
        // The entry takes the focus first, so that a shortcut bound to the focused widget matches
        // too.
        entry->setFocus();
        QTest::keySequence(entry, PathEntry::fingerprint_keys());
        const auto open = open_windows<FingerprintModal>(gui);
        // Nothing waits here: the dialog must be visible when keySequence returns. A null result
        // is how tests see that none was opened.
        return open.isEmpty() ? nullptr : open.first();
    }

private slots:
    void initTestCase() {
        quiet_platform_warnings();
        // True is the dark appearance; the "light" row reaches the other one through the switch.
        set_appearance_mode(true);
        QVERIFY(dir.isValid());
        QVERIFY(QFile::exists(kFixture));
    }
    void init() {
        gui = shown_window();
        answers.clear();
        prompts.clear();
        gui->password_provider = [this](const QString& title, const QString& prompt, bool) {
            // Recorded before an answer is looked up, so a request that finds the queue empty is
            // counted too.
            prompts << title + " | " + prompt;
            PasswordAnswer a;
            if (!answers.empty()) {
                a = answers.front();
                answers.pop_front();
            }
            return a;
        };
        QVERIFY(QTest::qWaitForWindowActive(gui));
    }
    void cleanup() {
        // The QPointer is null if the window has already been deleted.
        if (!gui) return;
        close_all_dialogs(gui);
        delete gui.data();
    }

    void log_and_dialog_show_the_core_digits_data() {
        QTest::addColumn<bool>("light");
        QTest::newRow("dark") << false;
        QTest::newRow("light") << true;
    }
    void log_and_dialog_show_the_core_digits() {
        QFETCH(bool, light);
        if (light) gui->theme_switch->click();
        QCOMPARE(core_fingerprint(kFixture), kKnown);
        // Chosen with Browse in a public key slot: its fingerprint in the log.
        gui->file_chooser = [](const FileRequest&) { return kFixture; };
        gui->tabs->setCurrentIndex(1);
        gui->_browse_enc_key();
        QCOMPARE(log_lines(gui).last(), "ENCRYPT: Fingerprint of fingerprint_public.key: " + kKnown);

        // Typed in: once the typing is done, and once only.
        gui->tabs->setCurrentIndex(2);
        gui->dec_sender_pub->setText(kFixture);
        // setText stands for the typing and this signal for its end. A line edit can emit it twice
        // for one input, on Return and when the focus leaves, hence the second emit and the single
        // log line expected.
        emit gui->dec_sender_pub->editingFinished();
        emit gui->dec_sender_pub->editingFinished();
        QCOMPARE(log_lines(gui).filter("DECRYPT: Fingerprint of fingerprint_public.key: " + kKnown).size(),
                 1);
        gui->tabs->setCurrentIndex(1);

        // The context menu offers it, with its shortcut, which opens the dialog.
        QMenu* menu = gui->enc_pub->make_context_menu();
        QAction* action = menu->findChild<QAction*>("fingerprint_action");
        QVERIFY(action);
        QCOMPARE(action->text(), QString("Fingerprint…"));
        QCOMPARE(action->shortcut(), PathEntry::fingerprint_keys());
        delete menu;
        FingerprintModal* dialog = open_with_shortcut(gui->enc_pub);
        QVERIFY(dialog);
        QCOMPARE(dialog->file_label->accessibleName(), QString("fingerprint_public.key"));
        // Line breaks may fall only between groups; one inside a group would leave a stray space
        // here.
        QCOMPARE(dialog->digits_label->text().replace('\n', ' '), kKnown);
        QCOMPARE(dialog->property("fill").toString(), light ? QString("#e2e8f0") : QString("#070b12"));
        QCOMPARE(dialog->digits_label->property("fg").toString(),
                 light ? QString("#0f172a") : QString("#eaf1ff"));
        // The last line before this was the DECRYPT one, so an ENCRYPT line at the end shows that
        // opening the dialog logged the fingerprint again.
        QCOMPARE(log_lines(gui).last(), "ENCRYPT: Fingerprint of fingerprint_public.key: " + kKnown);
        dialog->copy_btn->click();
        QCOMPARE(QApplication::clipboard()->text(), kKnown);
        // The focus arrives through the event loop, so it is awaited before Return is sent to
        // close the dialog.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(dialog->ok_btn));
        QTest::keyClick(dialog, Qt::Key_Return);
        QTRY_VERIFY(open_windows<FingerprintModal>(gui).isEmpty());
    }

    void qr_code_decodes_to_the_fingerprint() {
        if (!QrCodeView::available()) QSKIP("this build draws no QR codes");
        const QString zbarimg = QStandardPaths::findExecutable("zbarimg");
        if (zbarimg.isEmpty())
            QSKIP("zbarimg (Debian's zbar-tools) is not installed: the QR code is not decoded");
        gui->tabs->setCurrentIndex(2);
        gui->dec_sender_pub->setText(kFixture);
        FingerprintModal* dialog = open_with_shortcut(gui->dec_sender_pub);
        QVERIFY(dialog && dialog->qr);
        const QString png = dir.filePath("qr.png");
        QVERIFY(dialog->qr->grab().save(png));
        QProcess decode;
        // With --raw the decoder prints the payload without the symbol type in front, and -q
        // silences its statistics.
        decode.start(zbarimg, {"--raw", "-q", png});
        QVERIFY(decode.waitForFinished(20000));
        QCOMPARE(decode.exitCode(), 0);
        // The decoder ends its output with a line break, which is not part of the code.
        const QString decoded = QString::fromUtf8(decode.readAllStandardOutput()).trimmed();
        // The payload is the prefix and the 40 digits run together: orrelin-fp:1:0126308091 and so
        // on. The next check ties the same text to the core's function.
        QCOMPARE(decoded, "orrelin-fp:1:" + QString(kKnown).remove(' '));
        QCOMPARE(decoded, QString::fromStdString(fingerprint_qr_text(kKnown.toStdString())));
    }

    void sealed_private_key_asks_for_its_password() {
        const QString key = dir.filePath("own.key");
        const HybridKeypair kp = generate_hybrid_keypair();
        save_keypair_to_file(kp, key.toStdString(), std::string_view("right"));
        // Taken from the keypair in memory, before any password is involved, so it is independent
        // of how the file is opened later.
        const QString expected = QString::fromStdString(key_fingerprint(kp));
        gui->tabs->setCurrentIndex(2);
        gui->dec_priv->setText(key);
        // A wrong password: the hint line, no dialog.
        answers = {PasswordAnswer{QString("wrong"), std::nullopt}};
        QVERIFY(!open_with_shortcut(gui->dec_priv));
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(log_lines(gui).last(),
                 "DECRYPT: " + QString::fromStdString(hints::wrong_password("own.key")));
        // The right one: the fingerprint of its own public keys.
        answers = {PasswordAnswer{QString("right"), std::nullopt}};
        FingerprintModal* dialog = open_with_shortcut(gui->dec_priv);
        QVERIFY(dialog);
        QCOMPARE(dialog->fingerprint, expected);
        QCOMPARE(log_lines(gui).last(), "DECRYPT: Fingerprint of own.key: " + expected);
        QVERIFY(prompts.last().startsWith("Key Fingerprint | "));
    }

    void files_without_a_fingerprint_say_why() {
        const QString crelt = dir.filePath("letter.crelt");
        QFile f(crelt);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{\"format_version\": 2, \"encrypted_data\": \"\"}");
        f.close();
        gui->file_chooser = [&](const FileRequest&) { return crelt; };
        gui->tabs->setCurrentIndex(2);
        // Browse logs why there is no fingerprint, in the words of the slot's hint; the shortcut
        // below gives a shorter sentence and opens no dialog.
        gui->_browse_dec_sender_pub_key();
        QCOMPARE(log_lines(gui).last(),
                 "DECRYPT: No fingerprint for letter.crelt: " +
                     QString::fromStdString(*hints::wrong_file(hints::Slot::OtherPublicKey,
                                                               FileLook::CreltFile, "letter.crelt")));
        QVERIFY(!open_with_shortcut(gui->dec_sender_pub));
        QCOMPARE(log_lines(gui).last(),
                 QString("DECRYPT: 'letter.crelt' is not a key file, so it has no fingerprint."));
        // A public key file with a key of the wrong size: the core's reason.
        const QString broken = dir.filePath("broken_public.key");
        HybridKeypair pub = public_only(generate_hybrid_keypair());
        // Saving has to accept the shortened key, because the test wants the loading to reject it
        // with InvalidValue.
        pub.signing_public_key.resize(31);
        save_keypair_to_file(pub, broken.toStdString(), std::nullopt);
        gui->file_chooser = [&](const FileRequest&) { return broken; };
        gui->_browse_enc_key();
        QVERIFY2(
            log_lines(gui).last().startsWith("ENCRYPT: No fingerprint for broken_public.key: InvalidValue"),
            qPrintable(log_lines(gui).last()));
        // No key file chosen at all.
        gui->tabs->setCurrentIndex(0);
        gui->keys_save->clear();
        QVERIFY(!open_with_shortcut(gui->keys_save));
        QVERIFY(toast_texts(gui).contains("Fingerprint | Please select a key file first."));
    }
};

QTEST_MAIN(FingerprintTest)
#include "gui_fingerprint_test.moc"
