// The tab forms and the four operations, on the real core and temporary files, with the password
// prompt and the file chooser replaced.
#include <QDir>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QMimeData>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include "core/fingerprint.hpp"
#include "core/hints.hpp"
#include "core/keys.hpp"
#include "gui/errors.hpp"
#include "gui_fixture.hpp"
#include "support/files.hpp"
#include "support/long_runs.hpp"

using namespace orrelin;
using namespace orrelin::gui;
using namespace orrelin::gui::testing;
using namespace std::chrono_literals;

namespace {

// Takes a std::string so that the content may hold any bytes, including ones that are not valid
// text. Several tests use it to replace a file that exists already.
void write_file(const QString& path, const std::string& data) {
    test_support::write_file(path.toStdString(), data);
}

// Gives back the whole content as bytes, which lets tests compare files for equality or cut them
// at a byte position.
std::string read_file(const QString& path) {
    return test_support::read_file(path.toStdString());
}

// An operation without form, password or steps around `work`, for the frame's own behaviour.
Operation bare_operation(
    const QString& busy_message, std::function<void(std::string_view, const Progress&)> work,
    std::function<void()> succeeded = [] {}) {
    Operation op;
    // The tag is the prefix of the operation's log lines, as in "ENCRYPT: ...". The operation is
    // an encryption in name only: its work is whatever the caller passes in.
    op.tag = "ENCRYPT";
    op.toast_title = "Encrypt";
    op.busy_message = busy_message;
    // An empty function object and not an unset one: calling an unset std::function throws
    // std::bad_function_call.
    op.before = [] {};
    op.work = std::move(work);
    op.succeeded = std::move(succeeded);
    op.failure_text = "Failed: ";
    op.error_title = "Failed";
    return op;
}

}  // namespace

// The operations are started by a plain call that returns when the work has ended, while timers
// and events go on being served inside it. Tests therefore check results on the next line, and
// anything that must happen during the work is set up as a timer before the call. Qt Test runs the
// functions in the order they are declared, with init and cleanup around each data row.
class OperationsTest : public QObject {
    Q_OBJECT
    QPointer<OrrelinGUI> gui;
    // One folder for the whole run, so files outlive the test that made them. A key name can be
    // generated here only once, since generating over an existing private key opens a question.
    // Tests with several rows, or with names used elsewhere, make a subfolder of their own, in
    // which the XXXXXX of the template is replaced by a unique part.
    QTemporaryDir dir;
    // Replies for the password prompt, used from the front. When the queue is empty the provider
    // returns a default PasswordAnswer, which the operations treat as a cancelled prompt.
    std::deque<PasswordAnswer> answers;
    // One entry for each request, as "title | prompt | confirm", where confirm is 1 if the
    // password had to be typed twice and 0 if not. Its size tells how often the user was asked.
    QStringList prompts;
    QString path(const QString& name) const { return dir.filePath(name); }

    // Generates a keypair through the Keys tab (`name` in the test folder, or a whole path).
    void make_keys(const QString& name, const QString& password) {
        // An absolute name lets a test put its keys into its own subfolder. The private key must
        // not exist yet, or the replace question would wait for an answer that nobody gives.
        gui->keys_save->setText(QDir::isAbsolutePath(name) ? name : path(name));
        // Appended to the queue, so answers left over from before would be used first. Both fields
        // hold the same text because generating a key asks for a confirmation, and a difference
        // ends in "Password Mismatch".
        answers.push_back({password, password});
        gui->generate_keys();
        // The success dialog is closed here so that a test that counts dialogs later finds only
        // those of the operation it is about.
        close_all_dialogs(gui);
    }

    // Encrypts `file` through the Encrypt tab, then closes the result dialog.
    void encrypt_with_form(const QString& file, const QString& pub, const QString& priv,
                           const QString& password) {
        gui->enc_file->setText(file);
        gui->enc_pub->setText(pub);
        gui->enc_sender_priv->setText(priv);
        // Replaces the queue instead of adding to it, so stale answers cannot get in front. There
        // is no second text, since opening an existing key asks for the password once.
        answers = {PasswordAnswer{password, std::nullopt}};
        gui->encrypt_file();
        close_all_dialogs(gui);
    }

private slots:
    void initTestCase() {
        quiet_platform_warnings();
        // True selects the dark appearance. It is set before the first window is made.
        set_appearance_mode(true);
        QVERIFY(dir.isValid());
    }
    // Each row gets a new window with a fresh log, empty entries and no toasts. A test that
    // replaces the window itself has to set its own password provider, because this one belongs to
    // the window made here.
    void init() {
        gui = shown_window();
        answers.clear();
        prompts.clear();
        gui->password_provider = [this](const QString& title, const QString& prompt, bool confirm) {
            // The two-argument arg fills %1 and %2 in one pass, so a percent sign in the title is
            // not taken for a placeholder. The bool then goes into %3 as 0 or 1.
            prompts << QString("%1 | %2 | %3").arg(title, prompt).arg(confirm);
            PasswordAnswer a;
            if (!answers.empty()) {
                a = answers.front();
                answers.pop_front();
            }
            return a;
        };
    }
    void cleanup() {
        // Tests that close the window leave the QPointer null, and there is nothing more to delete
        // then.
        if (!gui) return;
        // Dialogs are closed, and the resulting events handled, while their parent window still
        // exists.
        close_all_dialogs(gui);
        delete gui.data();
    }

    // Rows leave out one entry or more, and the first gap in the form's own order decides the
    // message. Encrypt looks at file, recipient key, own key; Decrypt at file, own key, sender
    // key. "enc pub" fills only the file, so both keys are missing and the recipient's is the one
    // reported.
    void missing_inputs_data() {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QStringList>("filled");  // entries given a value; the others hold blanks
        QTest::addColumn<QString>("toast");
        QTest::addColumn<QString>("log");
        QTest::newRow("keys") << "keys" << QStringList{} << "Keys | Please select an output path first."
                              << "KEYS: Cancelled; no output path.";
        QTest::newRow("enc file") << "enc" << QStringList{"enc_pub", "enc_sender_priv"}
                                  << "Encrypt | Please select a file to encrypt."
                                  << "ENCRYPT: Cancelled; no file selected.";
        QTest::newRow("enc pub") << "enc" << QStringList{"enc_file"}
                                 << "Encrypt | Please select recipient public key."
                                 << "ENCRYPT: Cancelled; no recipient key.";
        QTest::newRow("enc priv") << "enc" << QStringList{"enc_file", "enc_pub"}
                                  << "Encrypt | Please select your private key for signing."
                                  << "ENCRYPT: Cancelled; no sender private key for signing.";
        QTest::newRow("dec file") << "dec" << QStringList{"dec_priv", "dec_sender_pub"}
                                  << "Decrypt | Please select a crelt file."
                                  << "DECRYPT: Cancelled; no crelt file.";
        QTest::newRow("dec priv") << "dec" << QStringList{"dec_file"}
                                  << "Decrypt | Please select your private key."
                                  << "DECRYPT: Cancelled; no private key.";
        QTest::newRow("dec pub") << "dec" << QStringList{"dec_file", "dec_priv"}
                                 << "Decrypt | Please select the sender public key."
                                 << "DECRYPT: Cancelled; no sender public key.";
        QTest::newRow("info") << "info" << QStringList{} << "Info | Please select a crelt file."
                              << "INFO: Cancelled; no file selected.";
    }
    void missing_inputs() {
        QFETCH(QString, op);
        QFETCH(QStringList, filled);
        QFETCH(QString, toast);
        QFETCH(QString, log);
        for (PathEntry* e : {gui->keys_save, gui->enc_file, gui->enc_pub, gui->enc_sender_priv, gui->dec_file,
                             gui->dec_priv, gui->dec_sender_pub, gui->info_file})
            e->setText("   ");
        // Maps the names used in the rows to the entries. dec_sender_pub is the fallback, so a
        // misspelled name would fill that one.
        auto entry = [&](const QString& n) -> PathEntry* {
            if (n == "enc_file") return gui->enc_file;
            if (n == "enc_pub") return gui->enc_pub;
            if (n == "enc_sender_priv") return gui->enc_sender_priv;
            if (n == "dec_file") return gui->dec_file;
            if (n == "dec_priv") return gui->dec_priv;
            return gui->dec_sender_pub;
        };
        // No such file exists, which does not matter here: the check for missing inputs comes
        // before any file is opened.
        for (const QString& name : filled) entry(name)->setText(path("something"));
        if (op == "keys") gui->generate_keys();
        if (op == "enc") gui->encrypt_file();
        if (op == "dec") gui->decrypt_file();
        if (op == "info") gui->file_info();
        // Comparing the whole list also proves that there is one toast and no more, so the checks
        // stop at the first missing input.
        QCOMPARE(toast_texts(gui), QStringList{toast + ""});
        QCOMPARE(log_lines(gui).last(), log);
        QVERIFY(prompts.isEmpty());
        QVERIFY(open_windows<QDialog>(gui).isEmpty());
        QVERIFY(!gui->progress->isVisible());
        // Only key generation changes the status line when it is cancelled this way; the other
        // three leave the text a new window starts with.
        QCOMPARE(gui->status_label->text(), op == "keys" ? QString("Cancelled: no output path selected.")
                                                         : QString("Ready: choose an action."));
    }

    void keygen_cancel_blank_and_mismatch() {
        gui->keys_save->setText(path("carol"));
        // The first answer has no password at all, as after Cancel; the second has an empty one,
        // as after OK on an empty field. The two must end alike, so the log and toast checks below
        // expect the same text twice.
        answers = {PasswordAnswer{}, PasswordAnswer{QString(""), QString("")}};
        gui->generate_keys();
        gui->generate_keys();
        QCOMPARE(prompts.first(),
                 QString("Generate Keys | Create a strong password for your private key. | 1"));
        // The skipped first line is one the window writes itself when it starts. Other tests skip
        // it with mid(1) too.
        QCOMPARE(log_lines(gui).mid(1), (QStringList{"KEYS: Cancelled; no password entered.",
                                                     "KEYS: Cancelled; no password entered."}));
        QCOMPARE(toast_texts(gui), (QStringList{"Keys | Cancelled.", "Keys | Cancelled."}));

        answers = {PasswordAnswer{QString("one"), QString("two")}};
        gui->generate_keys();
        QCOMPARE(log_lines(gui).last(), QString("KEYS: Error; password mismatch."));
        QVERIFY(toast_texts(gui).contains("Keys | Passwords do not match."));
        const auto errors = open_windows<ErrorModal>(gui);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0]->title_label->text(), QString("Password Mismatch"));
        QCOMPARE(errors[0]->details->toPlainText(),
                 QString("The passwords you entered do not match.\nPlease try again."));
        // The mismatch text stands in the details field, so the dialog has no separate plain-word
        // label. Compare the wrong password in encrypt_then_decrypt, where that label is filled.
        QVERIFY(errors[0]->friendly_label == nullptr);
        // The passwords are compared before anything is written. The check relies on no earlier
        // test having made a "carol" key in the shared folder;
        // entries_change_only_by_typing_browse_or_clear makes one, and is declared further down.
        QVERIFY(!QFile::exists(path("carol.key")));
        QCOMPARE(gui->status_label->text(), QString("Ready: choose an action."));
        QVERIFY(!gui->_did_any_action);
    }

    // A ".key" ending is taken off before the two names are built, and only in lower case. "alice"
    // and "alice.key" both give alice.key and alice_public.key, while "alice.KEY" counts as a bare
    // name and becomes alice.KEY.key and alice.KEY_public.key.
    void keygen_naming_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("priv");
        QTest::addColumn<QString>("pub");
        QTest::newRow("bare") << "alice"
                              << "alice.key"
                              << "alice_public.key";
        QTest::newRow("with .key") << "alice.key"
                                   << "alice.key"
                                   << "alice_public.key";
        QTest::newRow("upper case") << "alice.KEY"
                                    << "alice.KEY.key"
                                    << "alice.KEY_public.key";
    }
    void keygen_naming() {
        QFETCH(QString, typed);
        QFETCH(QString, priv);
        QFETCH(QString, pub);
        // A folder for each row: the first two rows produce the same names, and the listing below
        // must hold nothing but this row's files.
        QTemporaryDir sub(dir.filePath("kXXXXXX"));
        // The spaces around the path have to be trimmed, or they would end up in the file names.
        gui->keys_save->setText("  " + sub.filePath(typed) + " ");
        answers = {PasswordAnswer{QString("pw"), QString("pw")}};
        gui->generate_keys();
        // QDir sorts by name, and "." comes before "_", so the private file is first. An exact
        // list also shows that no temporary file is left behind.
        QCOMPARE(QDir(sub.path()).entryList(QDir::Files), (QStringList{priv, pub}));
        // The private file opens only with the password; the public one without.
        const HybridKeypair full = load_keypair_from_file(sub.filePath(priv).toStdString(), "pw");
        QVERIFY(!full.private_key.empty());
        const HybridKeypair plain = load_keypair_from_file(sub.filePath(pub).toStdString(), std::nullopt);
        QVERIFY(plain.private_key.empty());
        QCOMPARE(plain.public_key, full.public_key);
        // The whole path where the work starts; the results name the files.
        const QStringList lines = log_lines(gui);
        QCOMPARE(lines.mid(1, 3), (QStringList{"KEYS: Generating keypair: " + sub.filePath(priv),
                                               "KEYS: ✓ Private: " + priv, "KEYS: ✓ Public: " + pub}));
        // value gives an empty string if the line is missing, so a short log fails the comparison
        // instead of running past the end of the list. The public file's fingerprint is the
        // expected one, read back from disk.
        QCOMPARE(lines.value(4),
                 "KEYS: Fingerprint of " + pub + ": " + QString::fromStdString(key_fingerprint(plain)));
        QCOMPARE(gui->status_label->text(), QString("Success: keypair generated."));
        QCOMPARE(text_colour(gui->status_label), QString("#22c55e"));
        QVERIFY(toast_texts(gui).contains("Keys | Keypair generated successfully."));
        const auto done = open_windows<SuccessModal>(gui);
        QCOMPARE(done.size(), 1);
        QCOMPARE(done[0]->size(), QSize(620, 380));
        QCOMPARE(done[0]->msg_label->text(), "Private: " + priv + "\nPublic: " + pub +
                                                 "\n\nKeep private key secure.\nShare public key freely.");
        QCOMPARE(done[0]->footer_label->text(), QString("Thank you for using Orrelin; Ulvaresk"));
        QVERIFY(gui->_did_any_action);
        QVERIFY(gui->btn_keys->isEnabled());
        QVERIFY(!gui->progress->isVisible());
    }

    // Alice signs and Bob receives, so encrypting takes bob_public.key and alice.key, and
    // decrypting takes the other half of each pair. The two passwords differ, which shows that
    // each operation opens the key of its own slot.
    void encrypt_then_decrypt() {
        make_keys("alice", "apw");
        make_keys("bob", "bpw");
        const QString plain = path("secret.txt");
        write_file(plain, "attack at dawn");
        write_file(plain + ".crelt", "old contents");  // overwritten without asking
        gui->enc_file->setText(plain);
        gui->enc_pub->setText(path("bob_public.key"));
        gui->enc_sender_priv->setText(path("alice.key"));
        answers = {PasswordAnswer{QString("apw"), std::nullopt}};
        gui->encrypt_file();
        QCOMPARE(prompts.last(),
                 QString("Encrypt File | Enter your private key password (used to sign). | 0"));
        // On failure the end of the log is printed, which holds the operation's error details; the
        // comparison alone would only say "false".
        QVERIFY2(read_file(plain + ".crelt").find("\"encrypted_data\"") != std::string::npos,
                 qPrintable(gui->log->toPlainText().right(1500)));
        QCOMPARE(gui->enc_output_label->text(), "Output: " + plain + ".crelt");
        QCOMPARE(gui->status_label->text(), QString("Success: encrypted to secret.txt.crelt"));
        // Read from the public files. The log names alice.key and bob.key for the same digits,
        // since a fingerprint depends on the public keys, which both files of a pair contain.
        const QString alice_fp = QString::fromStdString(
            key_fingerprint(load_keypair_from_file(path("alice_public.key").toStdString(), std::nullopt)));
        const QString bob_fp = QString::fromStdString(
            key_fingerprint(load_keypair_from_file(path("bob_public.key").toStdString(), std::nullopt)));
        // The Part's lines, then the two fingerprints.
        QCOMPARE(log_lines(gui).mid(log_lines(gui).size() - 6),
                 (QStringList{"ENCRYPT: File: secret.txt", "ENCRYPT: Recipient key: bob_public.key",
                              "ENCRYPT: Signing key: alice.key", "ENCRYPT: ✓ Output: secret.txt.crelt",
                              "ENCRYPT: Fingerprint of alice.key: " + alice_fp,
                              "ENCRYPT: Encrypted for the owner of bob_public.key, fingerprint " + bob_fp}));
        auto done = open_windows<SuccessModal>(gui);
        QCOMPARE(done.size(), 1);
        QCOMPARE(done[0]->title_label->text(), QString("File Encrypted"));
        // The Part's message, then the recipient's key file and fingerprint.
        QCOMPARE(
            done[0]->msg_label->accessibleName(),
            "Encrypted: secret.txt.crelt\n\nProtected by:\nX25519 (Classical)\nML-KEM-768 (Post-Quantum)\n\n"
            "Signed by:\nEd25519 + ML-DSA-65\n\nEncrypted for the owner of bob_public.key, fingerprint " +
                bob_fp);
        QCOMPARE(done[0]->size(), QSize(620, 420));
        close_all_dialogs(gui);

        // With the original gone, the content read back further down can only come from the
        // decryption.
        QFile::remove(plain);
        gui->dec_file->setText(plain + ".crelt");
        gui->dec_priv->setText(path("bob.key"));
        gui->dec_sender_pub->setText(path("alice_public.key"));
        answers = {PasswordAnswer{QString("bpw"), std::nullopt}};
        gui->decrypt_file();
        QCOMPARE(read_file(plain), std::string("attack at dawn"));
        QCOMPARE(gui->dec_output_label->text(), "Output: " + plain);
        QCOMPARE(gui->status_label->text(), QString("Success: decrypted to secret.txt"));
        QVERIFY(toast_texts(gui).contains("Decrypt | Decryption successful."));
        done = open_windows<SuccessModal>(gui);
        QCOMPARE(done[0]->msg_label->accessibleName(),
                 "Decrypted: secret.txt\n\nVerification: OK (Ed25519 + ML-DSA-65)\n\nSigned by the owner of "
                 "alice_public.key, fingerprint " +
                     alice_fp);
        QCOMPARE(log_lines(gui).mid(log_lines(gui).size() - 6),
                 (QStringList{"DECRYPT: Crelt: secret.txt.crelt", "DECRYPT: Private key: bob.key",
                              "DECRYPT: Sender pubkey: alice_public.key", "DECRYPT: ✓ Output: secret.txt",
                              "DECRYPT: Fingerprint of bob.key: " + bob_fp,
                              "DECRYPT: Signed by the owner of alice_public.key, fingerprint " + alice_fp}));
        QCOMPARE(done[0]->size(), QSize(620, 360));
        close_all_dialogs(gui);

        // A wrong password: straight to the error path, the label keeps its text, no output written.
        QFile::remove(plain);
        // A marker that no operation would write. If it is still there after the failure, the
        // label was not touched.
        gui->dec_output_label->setText("Output: earlier");
        // The correct password is second in the queue, so a second prompt would make the
        // decryption succeed and the checks below fail.
        answers = {PasswordAnswer{QString("wrong"), std::nullopt},
                   PasswordAnswer{QString("bpw"), std::nullopt}};
        prompts.clear();
        gui->decrypt_file();
        QCOMPARE(prompts.size(), 1);  // asked once, not again
        QVERIFY(!QFile::exists(plain));
        // A wrong password shows up as a failed check of the Fernet token that seals the key file.
        // That is why the kind is InvalidToken and not a password error of its own; the plain
        // words come from friendly_label and the hint.
        QCOMPARE(gui->status_label->text(), QString("Error: InvalidToken"));
        QCOMPARE(text_colour(gui->status_label), QString("#ef4444"));
        QVERIFY(toast_texts(gui).contains("Decrypt | Decryption failed: InvalidToken"));
        QCOMPARE(gui->dec_output_label->text(), QString("Output: earlier"));
        const auto errors = open_windows<ErrorModal>(gui);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0]->title_label->text(), QString("Decryption Failed"));
        QCOMPARE(
            errors[0]->friendly_label->text(),
            QString(
                "Incorrect password. Please verify you're using the correct password for this private key."));
        // The trace is the operation's steps in plain words, outermost first.
        QCOMPARE(
            errors[0]->details->toPlainText(),
            QString("InvalidToken: InvalidToken()\n\nTraceback:\n  decrypt file\n  → open your private key "
                    "'bob.key'\n  → check the Fernet token\nInvalidToken\n"));
        const QStringList lines = log_lines(gui);
        QVERIFY(lines.contains("DECRYPT: ✗ Error occurred (details below)."));
        QVERIFY(lines.contains("DECRYPT: InvalidToken: InvalidToken()"));
        // After the Part's lines, what to do, with the Caps Lock advice; the dialog carries it too.
        const QString advice = QString::fromStdString(hints::wrong_password("bob.key"));
        QVERIFY(advice.contains("Caps Lock"));
        QCOMPARE(lines.last(), "DECRYPT: " + advice);
        QVERIFY(errors[0]->hint_label != nullptr);
        QCOMPARE(errors[0]->hint_label->accessibleName(), advice);
        QVERIFY(gui->btn_dec->isEnabled());
        QVERIFY(!gui->progress->isVisible());
    }

    // Of the five ways to answer, only an explicit Yes may replace the key. Return belongs to the
    // refusals because the No button is the default.
    void keygen_never_replaces_a_key_unasked_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("Return") << "return" << false;
        QTest::newRow("Escape") << "escape" << false;
        QTest::newRow("window closed") << "close" << false;
        QTest::newRow("No") << "no" << false;
        QTest::newRow("Yes") << "yes" << true;
    }
    void keygen_never_replaces_a_key_unasked() {
        QFETCH(QString, answer);
        QFETCH(bool, replaced);
        QTemporaryDir sub(dir.filePath("rXXXXXX"));
        gui->keys_save->setText(sub.filePath("gina"));
        answers = {PasswordAnswer{QString("pw"), QString("pw")}};
        // The first generation makes the files that the second one meets. Their bytes are kept to
        // compare with afterwards.
        gui->generate_keys();
        close_all_dialogs(gui);
        const std::string old_private = read_file(sub.filePath("gina.key"));
        const std::string old_public = read_file(sub.filePath("gina_public.key"));
        prompts.clear();

        QString title;
        QString message;
        bool no_is_default = false;
        // Scheduled before the call, since generate_keys does not return until the question is
        // answered; the callback runs inside that wait. What it sees goes into the locals above
        // and is checked afterwards, because a failing check inside the callback would leave only
        // the callback.
        soon(
            [&] {
                const auto asks = open_windows<ConfirmModal>(gui);
                if (asks.size() != 1) return;
                ConfirmModal* ask = asks.first();
                title = ask->title_label->text();
                message = ask->accessibleName() + "|" + ask->msg_label->accessibleName();
                no_is_default = ask->no_btn->hasFocus();
                if (answer == "return") QTest::keyClick(ask, Qt::Key_Return);
                if (answer == "escape") QTest::keyClick(ask, Qt::Key_Escape);
                if (answer == "close") ask->close();
                if (answer == "no") ask->no_btn->click();
                if (answer == "yes") ask->yes_btn->click();
            },
            100);
        // A different password from the first round, so the "Yes" row can tell the new file from
        // the old by opening it.
        answers = {PasswordAnswer{QString("new"), QString("new")}};
        gui->generate_keys();
        QCOMPARE(title, QString("Replace Private Key?"));
        QVERIFY2(message.contains(sub.filePath("gina.key")), qPrintable(message));
        QVERIFY(no_is_default);
        // A new keypair never repeats the old bytes in practice, so comparing content is enough.
        // Both files are checked, because a new public file beside an old private one would leave
        // a pair that does not match.
        QCOMPARE(read_file(sub.filePath("gina.key")) != old_private, replaced);
        QCOMPARE(read_file(sub.filePath("gina_public.key")) != old_public, replaced);
        if (replaced) {
            // One prompt, and it comes after the question; a refused replacement must not ask for
            // a password at all.
            QCOMPARE(prompts.size(), 1);
            QCOMPARE(gui->status_label->text(), QString("Success: keypair generated."));
            QVERIFY(
                !load_keypair_from_file(sub.filePath("gina.key").toStdString(), "new").private_key.empty());
        } else {
            QVERIFY(prompts.isEmpty());  // asked before anything else
            QCOMPARE(log_lines(gui).last(),
                     "KEYS: Cancelled; existing private key kept: " + sub.filePath("gina.key"));
            QVERIFY(toast_texts(gui).contains("Keys | Cancelled."));
            QVERIFY(!gui->progress->isVisible());
        }
    }

    // ---- another try at a wrong password

    void one_wrong_password_ends_the_operation_data() {
        QTest::addColumn<QString>("op");
        QTest::newRow("decrypt") << "dec";
        QTest::newRow("encrypt") << "enc";
    }
    void one_wrong_password_ends_the_operation() {
        QFETCH(QString, op);
        // The shared folder already holds an alice and a bob from encrypt_then_decrypt, so the
        // pairs are made in a subfolder.
        QTemporaryDir sub(dir.filePath("pXXXXXX"));
        auto in = [&](const QString& name) { return sub.filePath(name); };
        make_keys(in("alice"), "apw");
        make_keys(in("bob"), "bpw");
        const QString plain = in("secret.txt");
        write_file(plain, "attack at dawn");
        // Run for both rows: the decrypt row needs the encrypted file, and the encrypt row deletes
        // it again below.
        encrypt_with_form(plain, in("bob_public.key"), in("alice.key"), "apw");
        if (op == "dec") {
            QFile::remove(plain);
            gui->dec_file->setText(plain + ".crelt");
            gui->dec_priv->setText(in("bob.key"));
            gui->dec_sender_pub->setText(in("alice_public.key"));
        }
        // The file the operation under test would write: secret.txt when decrypting,
        // secret.txt.crelt when encrypting. It is removed first, so finding it later would mean
        // that the failed operation wrote it.
        const QString written = op == "dec" ? plain : plain + ".crelt";
        QFile::remove(written);
        gui->log->clear();
        prompts.clear();
        // The right password waits behind the wrong one: it must never be asked for.
        answers = {PasswordAnswer{QString("wrong"), std::nullopt},
                   PasswordAnswer{QString("apw"), std::nullopt},
                   PasswordAnswer{QString("bpw"), std::nullopt}};
        if (op == "dec")
            gui->decrypt_file();
        else
            gui->encrypt_file();
        QCOMPARE(prompts.size(), 1);
        const QString title = op == "dec" ? "Decrypt" : "Encrypt";
        QCOMPARE(gui->status_label->text(), QString("Error: InvalidToken"));
        QVERIFY(toast_texts(gui).contains(title + " | " + (op == "dec" ? "Decryption" : "Encryption") +
                                          " failed: InvalidToken"));
        const auto errors = open_windows<ErrorModal>(gui);
        QCOMPARE(errors.size(), 1);
        // "Decrypt" and "Encrypt" plus "ion Failed" give the two dialog titles.
        QCOMPARE(errors[0]->title_label->text(), title + "ion Failed");
        QVERIFY(!QFile::exists(written));
        const QString tag = op == "dec" ? "DECRYPT: " : "ENCRYPT: ";
        const QString key = op == "dec" ? "bob.key" : "alice.key";
        QCOMPARE(log_lines(gui).last(),
                 tag + QString::fromStdString(hints::wrong_password(key.toStdString())));
        QVERIFY(log_lines(gui).filter("Incorrect password (try").isEmpty());
        QVERIFY(!gui->progress->isVisible());
        QVERIFY(gui->btn_dec->isEnabled() && gui->btn_enc->isEnabled());
    }

    void own_key_that_is_not_sealed_is_asked_for_then_fails_data() {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("own");   // the file in the own private key's slot
        QTest::addColumn<QString>("look");  // what it is
        QTest::newRow("decrypt, a public key file") << "dec"
                                                    << "hal_public.key"
                                                    << "public";
        QTest::newRow("decrypt, an unsealed private key file") << "dec"
                                                               << "open.key"
                                                               << "plain";
        QTest::newRow("encrypt, a public key file") << "enc"
                                                    << "hal_public.key"
                                                    << "public";
        QTest::newRow("encrypt, an unsealed private key file") << "enc"
                                                               << "open.key"
                                                               << "plain";
    }
    // A file without a seal in the own key's slot is not refused up front. The password is asked
    // for as usual, opening fails with InvalidToken, and only then does the hint say what the file
    // really is.
    void own_key_that_is_not_sealed_is_asked_for_then_fails() {
        QFETCH(QString, op);
        QFETCH(QString, own);
        QFETCH(QString, look);
        QTemporaryDir sub(dir.filePath("uXXXXXX"));
        auto in = [&](const QString& name) { return sub.filePath(name); };
        make_keys(in("hal"), "hpw");
        // Saved without a password, so the private key lies in the file unsealed.
        save_keypair_to_file(generate_hybrid_keypair(), in("open.key").toStdString(), std::nullopt);
        write_file(in("h.txt"), "hello");
        if (op == "dec") {
            // Not a usable encrypted file, yet the expected error is InvalidToken. The own key is
            // therefore opened before the encrypted file's content is judged.
            write_file(in("h.crelt"), "{}");
            gui->dec_file->setText(in("h.crelt"));
            gui->dec_priv->setText(in(own));
            gui->dec_sender_pub->setText(in("hal_public.key"));
        } else {
            gui->enc_file->setText(in("h.txt"));
            gui->enc_pub->setText(in("hal_public.key"));
            gui->enc_sender_priv->setText(in(own));
        }
        gui->log->clear();
        prompts.clear();
        answers = {PasswordAnswer{QString("anything"), std::nullopt}};
        if (op == "dec")
            gui->decrypt_file();
        else
            gui->encrypt_file();
        QCOMPARE(prompts.size(), 1);  // asked, once
        QCOMPARE(gui->status_label->text(), QString("Error: InvalidToken"));
        const auto errors = open_windows<ErrorModal>(gui);
        QCOMPARE(errors.size(), 1);
        // The hint names what the file is, after the error path's lines, and in the dialog.
        const QString hint = QString::fromStdString(*hints::wrong_file(
            hints::Slot::OwnPrivateKey,
            look == "public" ? FileLook::PublicKeyFile : FileLook::PlainPrivateKeyFile, own.toStdString()));
        const QStringList lines = log_lines(gui);
        QCOMPARE(lines.last(), (op == "dec" ? "DECRYPT: " : "ENCRYPT: ") + hint);
        // QStringList matches a regular expression against the whole line, so the pattern needs
        // ".*" at both ends to find the text behind the tag.
        QVERIFY(lines.indexOf(QRegularExpression(".*✗ Error occurred.*")) < lines.size() - 1);
        QVERIFY(errors[0]->hint_label != nullptr);
        QCOMPARE(errors[0]->hint_label->accessibleName(), hint);
        // The outputs of both operations are looked for: h.txt.crelt from encrypting h.txt, and h
        // from decrypting h.crelt.
        QVERIFY(!QFile::exists(in("h.txt.crelt")) && !QFile::exists(in("h")));
    }

    void encrypt_with_both_keys_bad_reports_the_recipient() {
        // The recipient's key is loaded first: its failure is the one reported, after the password.
        make_keys("ivy", "ipw");
        write_file(path("both.txt"), "x");
        gui->enc_file->setText(path("both.txt"));
        gui->enc_pub->setText(path("ivy.key"));                 // sealed, where a public key belongs
        gui->enc_sender_priv->setText(path("ivy_public.key"));  // public, where a sealed key belongs
        gui->log->clear();
        prompts.clear();
        answers = {PasswordAnswer{QString("ipw"), std::nullopt}};
        gui->encrypt_file();
        // The prompt comes before either key is loaded, so the user is asked although the
        // recipient's file is already wrong.
        QCOMPARE(prompts.size(), 1);
        QVERIFY(gui->status_label->text().startsWith("Error: "));
        // InvalidToken would mean that the own key had been tried first. Any other kind, together
        // with the hint for the recipient's slot, shows the order of loading.
        QVERIFY(gui->status_label->text() != "Error: InvalidToken");
        QCOMPARE(log_lines(gui).last(),
                 "ENCRYPT: " + QString::fromStdString(*hints::wrong_file(
                                   hints::Slot::OtherPublicKey, FileLook::SealedKeyFile, "ivy.key")));
        QVERIFY(!QFile::exists(path("both.txt.crelt")));
    }

    // ---- fewer re-entries

    void entries_change_only_by_typing_browse_or_clear() {
        // A keypair made in the Keys tab goes into no other entry.
        make_keys("carol", "cpw");
        // Seven of the eight entries; keys_save is left out because make_keys has typed the name
        // there.
        for (PathEntry* e : {gui->enc_file, gui->enc_pub, gui->enc_sender_priv, gui->dec_file, gui->dec_priv,
                             gui->dec_sender_pub, gui->info_file})
            QVERIFY2(e->text().isEmpty(), qPrintable(e->text()));
        // A key chosen with Browse in one tab goes into that entry only.
        gui->file_chooser = [](const FileRequest&) { return QString("/keys/me.key"); };
        gui->_browse_enc_sender_priv_key();
        QCOMPARE(gui->enc_sender_priv->text(), QString("/keys/me.key"));
        QVERIFY(gui->dec_priv->text().isEmpty());
        gui->_browse_dec_key();
        // The own-key Browse of the Decrypt tab must not write back to the Keys tab either.
        QVERIFY(gui->keys_save->text().endsWith("carol"));
        // A successful encryption and decryption leave every entry as it was.
        make_keys("dan", "dpw");
        write_file(path("e.txt"), "e");
        gui->enc_file->setText(path("e.txt"));
        gui->enc_pub->setText(path("dan_public.key"));
        gui->enc_sender_priv->setText(path("carol.key"));
        gui->dec_priv->clear();
        answers = {PasswordAnswer{QString("cpw"), std::nullopt}};
        gui->encrypt_file();
        QVERIFY(QFile::exists(path("e.txt.crelt")));
        close_all_dialogs(gui);
        gui->dec_file->setText(path("e.txt.crelt"));
        gui->dec_priv->setText(path("dan.key"));
        gui->dec_sender_pub->setText(path("carol_public.key"));
        answers = {PasswordAnswer{QString("dpw"), std::nullopt}};
        gui->decrypt_file();
        QCOMPARE(gui->status_label->text(), QString("Success: decrypted to e.txt"));
        // The entries are compared as one list in the order of the tabs. The Info entry must still
        // be empty: the encrypted file just made is not offered there.
        QCOMPARE((QStringList{gui->enc_file->text(), gui->enc_pub->text(), gui->enc_sender_priv->text(),
                              gui->dec_file->text(), gui->dec_priv->text(), gui->dec_sender_pub->text(),
                              gui->info_file->text()}),
                 (QStringList{path("e.txt"), path("dan_public.key"), path("carol.key"), path("e.txt.crelt"),
                              path("dan.key"), path("carol_public.key"), ""}));
    }

    void file_dialogs_open_in_the_typed_folder_else_the_last_one() {
        QDir(dir.path()).mkpath("docs/deep");
        QDir(dir.path()).mkpath("keys");
        QStringList folders;
        QString answer;
        // Records the folder each dialog is asked to open in. An empty answer stands for Cancel,
        // and a cancelled dialog must not count as the last folder used.
        gui->file_chooser = [&](const FileRequest& r) {
            folders << r.directory;
            return answer;
        };
        gui->_browse_enc_file();  // nothing typed, nothing chosen yet: the toolkit's choice
        gui->enc_file->setText(path("docs/deep/report.pdf"));  // a file that does not exist yet
        gui->_browse_enc_file();
        gui->enc_file->setText(path("docs"));  // a folder
        gui->_browse_enc_file();
        answer = path("keys/bob_public.key");
        gui->_browse_enc_key();  // chosen: the last folder used from now on
        answer.clear();
        // The typed folder does not exist, so the dialog falls back to the last folder a file was
        // chosen from, "keys".
        gui->dec_file->setText(path("nowhere/x.crelt"));  // its folder does not exist
        gui->_browse_dec_file();
        gui->_browse_save_key();
        // In order: nothing known; the folder of the typed file; the typed folder itself; an empty
        // entry while nothing has been chosen yet, as the earlier dialogs were cancelled; then
        // twice the folder of the key that was chosen.
        QCOMPARE(folders, (QStringList{"", path("docs/deep"), path("docs"), "", path("keys"), path("keys")}));
    }

    void previews_do_not_follow_typing() {
        // Typing changes no hint or preview; only Browse and a successful operation do.
        const QStringList before{gui->keys_public_hint->text(), gui->enc_output_label->text(),
                                 gui->dec_output_label->text()};
        for (PathEntry* e : {gui->keys_save, gui->enc_file, gui->dec_file}) {
            e->setFocus();
            // Real key events, unlike setText, so that handlers tied to typing get their chance to
            // run.
            QTest::keyClicks(e, "/data/msg.crelt");
            QCOMPARE(e->text(), QString("/data/msg.crelt"));
            // Leaving the entry ends the typing, and the previews must stay unchanged at that
            // point as well.
            QTest::keyClick(e, Qt::Key_Tab);  // the typing is done
        }
        QCOMPARE((QStringList{gui->keys_public_hint->text(), gui->enc_output_label->text(),
                              gui->dec_output_label->text()}),
                 before);
        QCOMPARE(before.value(1), QString("Output: not generated yet"));
    }

    // Values from the file are shown in Python's notation: null is None, true is True, and text
    // inside a list or an object gets single quotes, while a plain text value gets none. An absent
    // algorithm or signing field reads "unknown".
    void info_values_and_shapes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");  // expected log lines, or the status of a failure
        QTest::newRow("not an object") << "[1, 2]" << QStringList{"Error: WrongType"};
        QTest::newRow("a string") << "\"encrypted_data\"" << QStringList{"Error: WrongType"};
        QTest::newRow("other values")
            << "{\"encrypted_data\": \"\", \"format_version\": null, \"tool_version\": true, "
               "\"algorithm\": [1, \"a\"], \"signing_algorithm\": {\"k\": false}}"
            << QStringList{"INFO: Format version: None", "INFO: Algorithm: [1, 'a']",
                           "INFO: Signing: {'k': False}", "INFO: Payload: 0 bytes",
                           "INFO: Tool version: True"};
        QTest::newRow("numbers") << "{\"encrypted_data\": \"\", \"format_version\": 2.5, \"tool_version\": 3}"
                                 << QStringList{"INFO: Format version: 2.5", "INFO: Algorithm: unknown",
                                                "INFO: Signing: unknown", "INFO: Payload: 0 bytes",
                                                "INFO: Tool version: 3"};
        // JSON turns each escape in the input into one character. The direction mark and the
        // zero-width space must come out as visible escapes of six characters, since printed as
        // they are they could disguise the value. A visible letter such as é is kept.
        QTest::newRow("invisible characters")
            << "{\"encrypted_data\": \"\", \"format_version\": 1, \"tool_version\": "
               "\"0.3.0\\u202e1.0\\u200b\", "
               "\"algorithm\": \"X25519 \\u00e9\", \"signing_algorithm\": [\"\\u2066\"]}"
            << QStringList{"INFO: Format version: 1", "INFO: Algorithm: X25519 \u00e9",
                           "INFO: Signing: ['\\u2066']", "INFO: Payload: 0 bytes",
                           "INFO: Tool version: 0.3.0\\u202e1.0\\u200b"};
    }
    void info_values_and_shapes() {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        write_file(path("shape.crelt"), text.toStdString());
        gui->info_file->setText(path("shape.crelt"));
        gui->file_info();
        // A single element is the status text of a failing row. The rows that succeed list five
        // log lines, so the length tells the two apart.
        if (lines.size() == 1) {
            QCOMPARE(gui->status_label->text(), lines.first());
            return;
        }
        // Skips the window's start line and the "INFO: Reading" line, which is the same for each
        // row.
        QCOMPARE(log_lines(gui).mid(2), lines);
        const auto done = open_windows<SuccessModal>(gui);
        QCOMPARE(done.size(), 1);
        // mid(6) cuts "INFO: " off, leaving for example "Format version: None". The line breaks
        // around it demand a full line of the message, so a longer value that merely starts the
        // same way does not pass. The zero-width spaces go first, as they could split the text.
        QVERIFY(
            done[0]->msg_label->text().remove(QChar(0x200b)).contains("\n" + lines.first().mid(6) + "\n"));
    }

    void info_on_files_that_are_not_crelt_files_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("kind");
        QTest::newRow("public key file") << "pub"
                                         << "MissingField";
        QTest::newRow("unsealed private key file") << "plain"
                                                   << "MissingField";
        QTest::newRow("not text") << "noise"
                                  << "TextDecodeError";
    }
    void info_on_files_that_are_not_crelt_files() {
        // The error path with the kind the reading gives, not a refusal of its own.
        QFETCH(QString, file);
        QFETCH(QString, kind);
        const HybridKeypair keys = generate_hybrid_keypair();
        const std::string at = path("not-crelt").toStdString();
        if (file == "pub") save_keypair_to_file(public_only(keys), at, std::nullopt);
        if (file == "plain") save_keypair_to_file(keys, at, std::nullopt);
        // The first byte cannot start a UTF-8 character, so decoding fails before the JSON behind
        // it is looked at. The length is given because the content is raw bytes.
        if (file == "noise") write_file(path("not-crelt"), std::string("\x98\xff{\"a\": 1}", 10));
        gui->info_file->setText(path("not-crelt"));
        gui->file_info();
        QCOMPARE(gui->status_label->text(), "Error: " + kind);
        QVERIFY(toast_texts(gui).contains("Info | Failed to read crelt info: " + kind));
        const auto errors = open_windows<ErrorModal>(gui);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0]->title_label->text(), QString("Failed to Read Crelt"));
        // The details start with the error's kind; what follows depends on the file, so it is left
        // out of the comparison.
        QVERIFY(errors[0]->details->toPlainText().startsWith(kind + ": "));
        QVERIFY(errors[0]->hint_label != nullptr);  // what the file is, or that it is not text
        // The next row writes another kind of file under the same name.
        QFile::remove(path("not-crelt"));
    }

    void focus_never_lands_on_a_link_after_an_operation_data() {
        QTest::addColumn<QString>("op");
        QTest::newRow("keygen, succeeded") << "keys";
        QTest::newRow("info, failed") << "info";
    }
    // Two ways for an operation to end, with a success dialog and with an error dialog. After
    // either one the keyboard should be back on the button that started the work.
    void focus_never_lands_on_a_link_after_an_operation() {
        // Started with the mouse, the action button has the focus; the result dialog comes and goes.
        QFETCH(QString, op);
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(gui.data()));
        gui->tabs->setCurrentIndex(op == "keys" ? 0 : 3);
        QPushButton* action = op == "keys" ? gui->btn_keys : gui->btn_info;
        // Both entries are filled whichever row runs; only the one on the chosen tab is used. The
        // missing crelt file is what makes the "info" row fail.
        gui->keys_save->setText(path("focus"));
        gui->info_file->setText(path("no-such.crelt"));
        answers = {PasswordAnswer{QString("pw"), QString("pw")}};
        // A real click, because it moves the focus to the button, which calling generate_keys
        // directly would not do. The operation has ended when the click returns.
        QTest::mouseClick(action, Qt::LeftButton);
        QCOMPARE(open_windows<ModalBase>(gui).size(), 1);
        // Where the window's focus goes back to when the dialog closes.
        QCOMPARE(gui->focusWidget(), static_cast<QWidget*>(action));
        close_all_dialogs(gui);
        // The window becomes active again only through the event loop after the dialog closes,
        // hence the waiting forms of the checks.
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(gui.data()));
        QTRY_VERIFY(QApplication::focusWidget() != nullptr);
        QWidget* focus = QApplication::focusWidget();
        // A ClickLabel can take the focus like a button. This check comes before the exact one so
        // that a failure names the link that got the keyboard.
        QVERIFY2(qobject_cast<ClickLabel*>(focus) == nullptr, qPrintable(focus->accessibleName()));
        QCOMPARE(focus, static_cast<QWidget*>(action));
    }

    void report_is_not_held_back_by_an_open_file_dialog() {
        // Browse is clicked while the core works; the operation ends while the file dialog is open.
        std::atomic<bool> may_end{false};
        bool reported_while_open = false;
        bool buttons_back_while_open = false;
        gui->file_chooser = [&](const FileRequest&) {
            // The work may end only from here on, which makes sure that the file dialog is open
            // when the operation finishes.
            may_end = true;
            QEventLoop dialog;  // what a modal file dialog runs until the user closes it
            QTimer poll;
            connect(&poll, &QTimer::timeout, &dialog, [&] {
                // The status text is set by the succeeded step. Seeing it from inside this loop
                // means that the report was not held back until the dialog closed.
                if (gui->status_label->text() != "Success: done.") return;
                reported_while_open = open_windows<SuccessModal>(gui).size() == 1;
                buttons_back_while_open = gui->btn_info->isEnabled() && !gui->progress->isVisible();
                dialog.quit();
            });
            poll.start(10);
            // A limit of a minute: if the report is held back, the dialog gives up and the checks
            // below fail, where the test would otherwise hang.
            QTimer::singleShot(60000, &dialog, &QEventLoop::quit);
            dialog.exec();
            return QString();
        };
        // Each entry has two secondary buttons, Browse at 2 * i and Clear at 2 * i + 1. The Info
        // tab's entry is the eighth, so i is 7. The click comes 50 ms later, when run_operation
        // below is already waiting for its worker.
        soon([&] { gui->_themed_secondary_buttons[2 * 7]->click(); }, 50);  // the Info tab's Browse
        gui->run_operation(bare_operation(
            "Working…",
            [&](std::string_view, const Progress&) {
                // Runs in the worker thread. It waits for the dialog to open, for about a minute
                // at most, so that a click that never arrives cannot block the run.
                for (int i = 0; i < 60000 && !may_end; ++i) std::this_thread::sleep_for(1ms);
            },
            [&] {
                gui->_set_status("Success: done.", "success");
                // Widgets may be made only in the window's thread, so the succeeded step must run
                // there and not in the worker. The window is the dialog's parent and deletes it.
                new SuccessModal(gui, "Done", "done");
            }));
        // These are checked after run_operation has returned, when both the worker and the nested
        // file dialog are done.
        QVERIFY(may_end);
        QVERIFY(reported_while_open);
        QVERIFY(buttons_back_while_open);
    }

    void progress_shows_the_fraction_done() {
        // The worker reports many times in a burst; the bar shows the newest fraction, and the reports
        // reach the window coalesced rather than as one queued call each.
        struct CountCalls : QObject {
            int calls = 0;
            bool eventFilter(QObject*, QEvent* e) override {
                // Qt delivers a call queued from another thread as a MetaCall event, so counting
                // these at the window counts the calls that reached it. Returning false lets the
                // event go on to the window.
                if (e->type() == QEvent::MetaCall) ++calls;
                return false;
            }
        } counter;
        gui->installEventFilter(&counter);
        // Hands the turn between the worker and the window. 0: the watcher reads the bar before
        // any report. 1: the worker sends its burst. 2: the watcher waits for the last value. 3:
        // the worker may end. Without these steps the work could be over before the timer has
        // looked even once.
        std::atomic<int> stage{0};
        auto wait_for = [&](int s) {
            // Each wait ends after about a minute, so a step that never comes fails the stage
            // check below and does not hang the run.
            for (int i = 0; i < 60000 && stage < s; ++i) std::this_thread::sleep_for(1ms);
        };
        int maximum_before = -1;
        int maximum_after = -1;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            // Runs in the window's thread, where the widgets may be read. A maximum of 0 is how a
            // QProgressBar shows that the amount of work is unknown.
            if (stage == 0 && gui->operation_running()) {
                maximum_before = gui->progress->maximum();
                stage = 1;
            } else if (stage == 2 && gui->progress->value() == 250) {
                maximum_after = gui->progress->maximum();
                stage = 3;
            }
        });
        watch.start(10);
        constexpr int kReports = 200000;
        gui->run_operation(bare_operation("Encrypting with hybrid post-quantum crypto…",
                                          [&](std::string_view, const Progress& progress) {
                                              wait_for(1);
                                              // Whole-number division spreads the values 0 to 250
                                              // over the burst: with 200000 reports, 800 in a row
                                              // carry the same value, and only the last one
                                              // reaches 250. The watcher waits for exactly that,
                                              // so losing the newest report would show.
                                              for (int i = 0; i <= kReports; ++i)
                                                  progress(std::uint64_t(i) * 250 / kReports, 1000);
                                              stage = 2;
                                              wait_for(3);
                                          }));
        watch.stop();
        // The filter is a local object, so it is taken off the window before the function ends.
        gui->removeEventFilter(&counter);
        QCOMPARE(maximum_before, 0);  // indeterminate until the first report
        QCOMPARE(stage.load(), 3);
        QVERIFY(maximum_after > 0);
        // One queued call for each report would make more than 200000. The limit of 1000 leaves
        // ample room for the window's other queued calls.
        QVERIFY2(counter.calls < 1000, qPrintable(QString::number(counter.calls)));
        // bare_operation's default succeeded step does nothing, so the busy message is still the
        // last status text.
        QCOMPARE(gui->status_label->text(), QString("Encrypting with hybrid post-quantum crypto…"));
        QVERIFY(!gui->progress->isVisible());
        // The next operation starts indeterminate again.
        gui->_busy(true);
        QCOMPARE(gui->progress->maximum(), 0);
        gui->_busy(false);
    }

    void progress_shows_percentage_and_time_left() {
        std::atomic<int> stage{0};
        QStringList texts;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            const QString t = gui->progress_text->text();
            // Sampled every 10 ms, and kept only when the text has changed, so the list holds the
            // sequence of different texts and no repeats.
            if (!t.isEmpty() && (texts.isEmpty() || texts.last() != t)) texts << t;
            if (t.startsWith("50%")) stage = 1;
        });
        watch.start(10);
        gui->run_operation(bare_operation("Working…", [&](std::string_view, const Progress& progress) {
            progress(100, 1000);
            // The pause is longer than a second, so there is a measurable rate by the time of the
            // second report.
            std::this_thread::sleep_for(1100ms);
            progress(500, 1000);
            // Holds the work open until the watcher has seen the 50 % text. The text goes away
            // with the bar, so without this wait the sample could come too late.
            for (int i = 0; i < 10000 && stage == 0; ++i) std::this_thread::sleep_for(1ms);
        }));
        watch.stop();
        // The first report starts the clock: no estimate yet; a second later, the time left.
        QCOMPARE(texts.value(0), QString("10%"));
        // Only the form is matched: the number of seconds depends on how fast the machine gets
        // through the two reports.
        QVERIFY2(QRegularExpression("^50% · \\d+ s left$").match(texts.value(1)).hasMatch(),
                 qPrintable(texts.join(" | ")));
        QVERIFY(gui->progress_text->text().isEmpty());  // gone with the bar
    }

    void crelt_file_named_at_start() {
        write_file(path("letter.txt.crelt"), "{}");
        // A window of its own, without shown_window, because the test needs the moment before the
        // splash has ended. It has no password provider either, and none is needed: opening only
        // fills the form.
        QPointer<OrrelinGUI> fresh = new OrrelinGUI;
        fresh->open_on_start(path("letter.txt.crelt"));
        // open_on_start only remembers the path at this point; _end_splash then carries it out. On
        // a window that is already up it acts at once, as the next test shows.
        QCOMPARE(fresh->tabs->currentIndex(), 0);  // nothing happens before the window shows
        fresh->_end_splash();
        QCOMPARE(fresh->tabs->currentIndex(), 2);
        QCOMPARE(fresh->dec_file->text(), path("letter.txt.crelt"));
        // The preview follows as after Browse: letter.txt.crelt becomes letter.txt. The content is
        // just "{}", so naming a file at start does not check that it can be decrypted.
        QCOMPARE(fresh->dec_output_label->text(), "Output: " + path("letter.txt"));
        QCOMPARE(log_lines(fresh).last(), "SYSTEM: Opened for decryption: " + path("letter.txt.crelt"));
        delete fresh.data();
    }

    void crelt_file_at_start_that_cannot_be_opened_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "gone.crelt"
                                 << "it does not exist";
        QTest::newRow("folder") << "folder.crelt"
                                << "it is a folder";
        QTest::newRow("unreadable") << "locked.crelt"
                                    << "it cannot be read";
    }
    void crelt_file_at_start_that_cannot_be_opened() {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        if (name == "folder.crelt") QDir(dir.path()).mkdir(name);
        if (name == "locked.crelt") {
            write_file(path(name), "{}");
            // Leaves the owner the right to write but not to read, so the file is found and
            // opening it for reading fails.
            QFile(path(name)).setPermissions(QFile::WriteOwner);
            // Root reads files whatever their permissions say, and the row would then test
            // nothing, so it is skipped.
            if (QFile locked(path(name)); locked.open(QIODevice::ReadOnly))
                QSKIP("this user reads files without read permission (root)");
        }
        gui->open_on_start(path(name));  // the window is up already: at once
        QCOMPARE(gui->tabs->currentIndex(), 0);
        QVERIFY(gui->dec_file->text().isEmpty());
        QCOMPARE(gui->dec_output_label->text(), QString("Output: not generated yet"));
        // Only the start is compared, since more text may follow the reason. The log has the whole
        // path, while the toast below has the file's name alone.
        QVERIFY2(log_lines(gui).last().startsWith("SYSTEM: Cannot open " + path(name) + ": " + reason),
                 qPrintable(log_lines(gui).last()));
        QCOMPARE(toast_texts(gui), QStringList{"Open File | Cannot open " + name + "."});
        QVERIFY(gui->isVisible());
    }

    void recipient_key_fails_before_the_password_is_tried() {
        make_keys("dave", "dpw");
        write_file(path("photo.png"), "png");
        gui->enc_file->setText(path("photo.png"));
        gui->enc_pub->setText(path("dave.key"));  // a sealed file where a plain one belongs
        gui->enc_sender_priv->setText(path("dave.key"));
        // Making the key above counted as an action and set the flag. It is cleared so that the
        // last check can tell whether the failed encryption set it.
        gui->_did_any_action = false;
        // The password is wrong, too. If the own key were opened first, the error would be
        // InvalidToken; getting another kind shows that the recipient's file is loaded before the
        // password is used.
        answers = {PasswordAnswer{QString("not even checked"), std::nullopt}};
        gui->encrypt_file();
        QVERIFY(gui->status_label->text().startsWith("Error: "));
        QVERIFY(gui->status_label->text() != "Error: InvalidToken");
        QVERIFY(!QFile::exists(path("photo.png.crelt")));
        QVERIFY(!gui->_did_any_action);
    }

    void long_details_are_cut_in_the_dialog_only() {
        QString missing = dir.path();
        while (missing.size() < 2000) missing += "/a-folder-that-does-not-exist";
        // The path alone is longer than 2000 characters and is part of the error text, which takes
        // the details past the dialog's limit.
        gui->info_file->setText(missing + "/x.crelt");
        gui->file_info();
        QCOMPARE(gui->status_label->text(), QString("Error: FileNotFound"));
        QVERIFY(toast_texts(gui).contains("Info | Failed to read crelt info: FileNotFound"));
        const QString log = gui->log->toPlainText();
        const auto start = log.indexOf("FileNotFound: ");
        // From the first "FileNotFound: " to the end of the log, less the final line break. This
        // is the full text that the log keeps, and the dialog should show its first 1800
        // characters.
        const QString details = log.mid(start, log.size() - start - 1);  // the entry's own line break
        // Makes sure that there is something to cut; with a shorter text the last comparison would
        // pass without testing the limit.
        QVERIFY2(details.size() > 1800, qPrintable(QString::number(details.size())));
        const auto errors = open_windows<ErrorModal>(gui);
        QCOMPARE(errors[0]->title_label->text(), QString("Failed to Read Crelt"));
        QCOMPARE(errors[0]->details->toPlainText(), details.left(1800));
    }

    // A KB is 1024 bytes here, rounded to one decimal: 999 / 1024 is 0.98 and shows as 1.0, 1536
    // gives 1.5, and 1234567 gives 1205.6. The byte count has commas between groups of three
    // digits.
    void info_report_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("size_text");
        QTest::newRow("999") << 999 << "999 bytes (1.0 KB)";
        QTest::newRow("1536") << 1536 << "1,536 bytes (1.5 KB)";
        QTest::newRow("1234567") << 1234567 << "1,234,567 bytes (1205.6 KB)";
    }
    void info_report() {
        QFETCH(int, size);
        QFETCH(QString, size_text);
        // A crelt-shaped file padded to an exact size; "aGVsbG8=" decodes to 5 bytes.
        std::string head =
            "{\"format_version\": 2, \"tool_version\": \"0.3.0\", \"algorithm\": \"X25519+ML-KEM-768\", "
            "\"encrypted_data\": \"aGVsbG8=\", \"padding\": \"";
        // Two bytes are kept for the closing quote and brace, so the total is exactly the row's
        // size. The size must be larger than the head, or the subtraction would wrap around; the
        // smallest row, 999, leaves plenty of room.
        std::string text = head + std::string(size - head.size() - 2, 'p') + "\"}";
        QCOMPARE(int(text.size()), size);
        write_file(path("m.crelt"), text);
        gui->info_file->setText(path("m.crelt"));
        gui->file_info();
        // Reading a file's information needs no key, so no password may be asked for.
        QVERIFY(prompts.isEmpty());
        const auto done = open_windows<SuccessModal>(gui);
        QCOMPARE(done.size(), 1);
        QCOMPARE(done[0]->size(), QSize(640, 479));
        QCOMPARE(done[0]->colour, QString("#64748b"));
        // The signing field is missing from the file on purpose, hence "Signing: unknown".
        // Zero-width spaces are removed, as they are only there to let long names wrap.
        QCOMPARE(done[0]->msg_label->text().remove(QChar(0x200b)),
                 "File: m.crelt\nSize: " + size_text +
                     "\nEncrypted data: 5 bytes\n\nFormat version: 2\nTool version: 0.3.0\nAlgorithm: "
                     "X25519+ML-KEM-768\nSigning: unknown\n\nProtection:\nClassical: X25519\nPost-Quantum: "
                     "ML-KEM-768\n\nQuantum Resistant: YES");
        QCOMPARE(log_lines(gui).mid(1),
                 (QStringList{"INFO: Reading: m.crelt", "INFO: Format version: 2",
                              "INFO: Algorithm: X25519+ML-KEM-768", "INFO: Signing: unknown",
                              "INFO: Payload: 5 bytes", "INFO: Tool version: 0.3.0"}));
        QCOMPARE(gui->status_label->text(), QString("Success: crelt info loaded."));
        QVERIFY(gui->_did_any_action);
    }

    // Separates three cases: empty encrypted data is valid and counts 0 bytes; a missing field is
    // MissingField; and a file that is no JSON at all is MalformedJson.
    void info_payload_rules() {
        write_file(path("empty.crelt"), "{\"encrypted_data\": \"\"}");
        gui->info_file->setText(path("empty.crelt"));
        gui->file_info();
        QVERIFY(log_lines(gui).contains("INFO: Payload: 0 bytes"));
        // An absent version shows "?", whereas a version that is present but null shows None, as
        // in info_values_and_shapes_data.
        QVERIFY(log_lines(gui).contains("INFO: Format version: ?"));
        close_all_dialogs(gui);
        write_file(path("none.crelt"), "{\"format_version\": 2}");
        gui->info_file->setText(path("none.crelt"));
        gui->file_info();
        QCOMPARE(gui->status_label->text(), QString("Error: MissingField"));
        write_file(path("bad.crelt"), "not json");
        gui->info_file->setText(path("bad.crelt"));
        gui->file_info();
        QCOMPARE(gui->status_label->text(), QString("Error: MalformedJson"));
    }

    // Decrypting takes ".crelt" out of the file's name wherever it stands, so a.crelt.bak.crelt
    // becomes a.bak. A name without it gets ".decrypted" added, so the output never has the
    // input's name. Folders are left alone: /old.crelt/msg.bin keeps its folder. The key rows
    // follow the naming rules of keygen_naming.
    void browse_previews_data() {
        QTest::addColumn<QString>("handler");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("preview");
        QTest::newRow("enc") << "enc"
                             << "/home/alice/report.pdf"
                             << "Output: /home/alice/report.pdf.crelt";
        QTest::newRow("dec") << "dec"
                             << "/data/msg.crelt"
                             << "Output: /data/msg";
        QTest::newRow("dec plain") << "dec"
                                   << "/data/msg.txt"
                                   << "Output: /data/msg.txt.decrypted";
        QTest::newRow("dec twice") << "dec"
                                   << "/data/a.crelt.bak.crelt"
                                   << "Output: /data/a.bak";
        QTest::newRow("dec folder") << "dec"
                                    << "/old.crelt/msg.bin"
                                    << "Output: /old.crelt/msg.bin.decrypted";
        QTest::newRow("dec in folder") << "dec"
                                       << "/inbox.crelt/secret.txt.crelt"
                                       << "Output: /inbox.crelt/secret.txt";
        QTest::newRow("key") << "key"
                             << "/keys/alice.key"
                             << "Public key will be saved as: alice_public.key";
        QTest::newRow("key bare") << "key"
                                  << "/keys/alice"
                                  << "Public key will be saved as: alice_public.key";
        QTest::newRow("key upper") << "key"
                                   << "/keys/alice.KEY"
                                   << "Public key will be saved as: alice.KEY_public.key";
    }
    void browse_previews() {
        QFETCH(QString, handler);
        QFETCH(QString, chosen);
        QFETCH(QString, preview);
        QList<FileRequest> requests;
        // Captured by reference, so emptying it further down turns the next dialog into a
        // cancelled one without a new chooser.
        QString answer = chosen;
        gui->file_chooser = [&](const FileRequest& r) {
            requests << r;
            return answer;
        };
        // The entry, its preview label and its Browse handler belong together; the three choices
        // here must stay in step for the same row name.
        PathEntry* entry = handler == "enc"   ? gui->enc_file
                           : handler == "dec" ? gui->dec_file
                                              : gui->keys_save;
        QLabel* label = handler == "enc"   ? gui->enc_output_label
                        : handler == "dec" ? gui->dec_output_label
                                           : gui->keys_public_hint;
        auto browse = [&] {
            if (handler == "enc") gui->_browse_enc_file();
            if (handler == "dec") gui->_browse_dec_file();
            if (handler == "key") gui->_browse_save_key();
        };
        browse();
        QCOMPARE(entry->text(), chosen);
        QCOMPARE(label->text(), preview);
        answer.clear();  // cancelled: nothing changes
        browse();
        QCOMPARE(entry->text(), chosen);
        QCOMPARE(label->text(), preview);
        // "Clear" empties the entry and leaves the preview.
        QPushButton* clear = nullptr;
        // The lists of entries and secondary buttons run in parallel, two buttons to an entry with
        // Clear as the second. For entry i that is button 2 * i + 1.
        for (std::size_t i = 0; i < gui->_themed_entries.size(); ++i)
            if (gui->_themed_entries[i] == entry) clear = gui->_themed_secondary_buttons[2 * i + 1];
        clear->click();
        QVERIFY(entry->text().isEmpty());
        QCOMPARE(label->text(), preview);
        // Two calls of Browse, two requests: Clear does its work without opening a dialog.
        QCOMPARE(requests.size(), 2);
    }

    void dialog_settings_and_failures() {
        QList<FileRequest> requests;
        gui->file_chooser = [&](const FileRequest& r) {
            requests << r;
            return QString();
        };
        // The requests are checked by position below, so the order of these six calls matters.
        gui->_browse_save_key();
        gui->_browse_enc_key();
        gui->_browse_enc_sender_priv_key();
        gui->_browse_dec_key();
        gui->_browse_dec_sender_pub_key();
        gui->_browse_info_file();
        QCOMPARE(requests.size(), 6);
        // Only the key generation saves; it alone needs a proposed name and a default extension.
        QVERIFY(requests[0].save);
        QCOMPARE(requests[0].title, QString("Save keypair as"));
        QCOMPARE(requests[0].default_extension, QString(".key"));
        QCOMPARE(requests[0].initial_file, QString("my_keys.key"));
        QCOMPARE(requests[0].filters.first(), (std::pair<QString, QString>("Key files", "*.key")));
        QCOMPARE(requests[1].title, QString("Select recipient public key"));
        QCOMPARE(requests[2].title, QString("Select your private key for signing"));
        QCOMPARE(requests[3].title, QString("Select your private key"));
        QCOMPARE(requests[4].title, QString("Select sender public key"));
        QCOMPARE(requests[5].title, QString("Select crelt file"));
        QCOMPARE(requests[5].filters,
                 (QList<std::pair<QString, QString>>{{"Crelt files", "*.crelt"}, {"All files", "*.*"}}));

        // A toast on top before the dialog is on top again after it; off while it is open.
        auto* toast = new Toast(gui, "t", "m");
        bool on_top_during = true;
        gui->file_chooser = [&](const FileRequest&) -> QString {
            // Read while the chooser is open: a toast that stayed on top could cover the file
            // dialog.
            on_top_during = is_stay_on_top(toast);
            // Thrown from inside the chooser, so the code that puts the toast back on top has to
            // run when the dialog fails as well as when it returns.
            throw ToolkitError("no display for the dialog");
        };
        gui->info_file->setText("kept");
        gui->_browse_info_file();
        QVERIFY(!on_top_during);
        QVERIFY(is_stay_on_top(toast));
        // A failed dialog must change the entry no more than a cancelled one does.
        QCOMPARE(gui->info_file->text(), QString("kept"));
        QCOMPARE(log_lines(gui).last(),
                 QString("SYSTEM: File dialog error: ToolkitError: no display for the dialog"));
        QCOMPARE(gui->status_label->text(), QString("Browse failed"));
        QCOMPARE(text_colour(gui->status_label), QString("#ef4444"));
        QVERIFY(toast_texts(gui).contains("Browse Failed | Could not open file dialog"));
    }

    void dropping_a_file_fills_the_entry() {
        // Owned by the test, since Qt's drag and drop events only point to their data. It has to
        // outlive both events and is deleted at the end.
        auto* mime = new QMimeData;
        mime->setUrls({QUrl::fromLocalFile("/data/report.crelt")});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(gui->dec_file, &enter);
        // In Qt a widget gets the drop only if it accepted the enter event, so this is checked
        // before the drop is sent by hand.
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(gui->dec_file, &drop);
        QCOMPARE(gui->dec_file->text(), QString("/data/report.crelt"));
        // Dropping a file updates the preview as Browse does, unlike typing, which leaves it
        // alone.
        QCOMPARE(gui->dec_output_label->text(), QString("Output: /data/report"));
        delete mime;
    }

    void thanks_only_after_a_success() {
        gui->info_file->setText(path("nothing-here.crelt"));
        gui->file_info();
        QVERIFY(!gui->_did_any_action);
        close_all_dialogs(gui);
        gui->close();
        // The window deletes itself on closing, which the QPointer shows. Deletion goes through
        // the event loop, so it is awaited.
        QTRY_VERIFY(!gui);  // closed at once

        // The old window is gone, so the second half needs a new one. It goes into the same
        // member, so cleanup still takes care of it if a check fails.
        gui = shown_window();
        write_file(path("ok.crelt"), "{\"encrypted_data\": \"\"}");
        gui->info_file->setText(path("ok.crelt"));
        gui->file_info();
        // The result dialog is closed first, so the only success dialog found after the close
        // request is the one with the thanks.
        close_all_dialogs(gui);
        QString thanks;
        // Set up before close, since the window stays until the thanks have been dismissed; this
        // callback reads the title and closes the dialog.
        soon(
            [&] {
                for (SuccessModal* m : open_windows<SuccessModal>(gui)) {
                    thanks = m->title_label->text();
                    m->close();
                }
            },
            100);
        gui->close();
        QTRY_VERIFY(!gui);
        QCOMPARE(thanks, QString("Thank you!"));
    }

    // The work has to run long enough for the timer to fire many times. The usual size is 64 MiB,
    // and 256 MiB when long runs are switched on.
    void window_stays_responsive_during_a_large_encryption() {
        make_keys("erin", "epw");
        const qint64 size = test_support::long_runs() ? 256ll << 20 : 64ll << 20;
        const QString big = path("big.bin");
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Sets the length without the test having to produce the data itself.
            QVERIFY(f.resize(size));
        }
        gui->enc_file->setText(big);
        gui->enc_pub->setText(path("erin_public.key"));
        gui->enc_sender_priv->setText(path("erin.key"));
        answers = {PasswordAnswer{QString("epw"), std::nullopt}};
        int ticks = 0;
        bool busy_seen = false;
        int fraction_seen = -1;  // the bar's value once the core has reported progress
        QTimer heartbeat;
        heartbeat.setInterval(10);
        connect(&heartbeat, &QTimer::timeout, this, [&] {
            ++ticks;
            // The three conditions are checked in one tick: the operation runs, its button is
            // disabled and the bar is visible, all at the same moment.
            if (gui->operation_running() && !gui->btn_enc->isEnabled() && gui->progress->isVisible()) {
                busy_seen = true;
                // A maximum of 0 means that the bar has no known range yet. Values are collected
                // only after the first report, and the highest is kept.
                if (gui->progress->maximum() > 0)
                    fraction_seen = std::max(fraction_seen, gui->progress->value());
            }
        });
        heartbeat.start();
        QElapsedTimer clock;
        clock.start();
        // Returns when the file has been encrypted. The heartbeat can tick in the meantime only if
        // the window's events are served while the core works.
        gui->encrypt_file();
        const qint64 elapsed = clock.elapsed();
        heartbeat.stop();
        qInfo("encrypting %lld MiB took %lld ms; the 10 ms timer fired %d times meanwhile", size >> 20,
              elapsed, ticks);
        QCOMPARE(gui->status_label->text(), QString("Success: encrypted to big.bin.crelt"));
        // The output holds the data as text inside JSON, so it has to be larger than the input.
        QVERIFY(QFileInfo(big + ".crelt").size() > size);
        QVERIFY(busy_seen);
        QVERIFY2(fraction_seen > 0, "the bar never showed the fraction done");
        // The timer kept firing while the core worked (a frozen window would give none): at least a
        // tick for every 250 ms, with room for a busy machine.
        QVERIFY2(ticks >= elapsed / 250, qPrintable(QString("%1 ticks in %2 ms").arg(ticks).arg(elapsed)));
        // A lower bound for fast machines: a run of one second would need only four ticks by the
        // rule above.
        QVERIFY(ticks > 5);
        // Removed here because the shared folder stays until the whole run is over.
        QFile::remove(big);
        QFile::remove(big + ".crelt");
    }

    // Each common failure ends with one plain-word line under the operation's tag, after the Part's
    // own lines; a file that cannot be a sealed key is told before any password is asked.
    void hint_lines_data() {
        using hints::Slot;
        QTest::addColumn<QString>("op");
        QTest::addColumn<QStringList>("files");  // the form's entries, in order; names in the test folder
        QTest::addColumn<bool>("asked");         // a password was asked for
        QTest::addColumn<QString>("hint");
        // A missing hint becomes the text "none", which no log line ends with, so the row fails
        // with a readable message instead of reading an empty optional.
        auto s = [](const std::optional<std::string>& h) {
            return QString::fromStdString(h.value_or("none"));
        };
        // The encrypt and decrypt rows expect a prompt even where the file in the own key's slot
        // is no key, and the info rows expect none. The hints are built with the same core
        // functions as the window's, so the rows test which hint is chosen and not its wording.
        QTest::newRow("recipient slot, a private key file")
            << "enc" << QStringList{"plain.txt", "ann.key", "ann.key"} << true
            << s(hints::wrong_file(Slot::OtherPublicKey, FileLook::SealedKeyFile, "ann.key"));
        QTest::newRow("own key slot, an encrypted file")
            << "dec" << QStringList{"good.crelt", "good.crelt", "ann_public.key"} << true
            << s(hints::wrong_file(Slot::OwnPrivateKey, FileLook::CreltFile, "good.crelt"));
        QTest::newRow("own key slot, not a key file")
            << "enc" << QStringList{"plain.txt", "ann_public.key", "plain.txt"} << true
            << s(hints::wrong_file(Slot::OwnPrivateKey, FileLook::Other, "plain.txt"));
        QTest::newRow("own key slot, a public key file")
            << "dec" << QStringList{"good.crelt", "ann_public.key", "ann_public.key"} << true
            << s(hints::wrong_file(Slot::OwnPrivateKey, FileLook::PublicKeyFile, "ann_public.key"));
        QTest::newRow("sender slot, an encrypted file")
            << "dec" << QStringList{"good.crelt", "ann.key", "good.crelt"} << true
            << s(hints::wrong_file(Slot::OtherPublicKey, FileLook::CreltFile, "good.crelt"));
        // Ann signed the file, and Ben's public key is given as the sender's. Both are good files;
        // only the signature check can tell.
        QTest::newRow("signatures do not hold")
            << "dec" << QStringList{"good.crelt", "ann.key", "ben_public.key"} << true
            << s(hints::signatures_do_not_hold("good.crelt", "ben_public.key"));
        // Half of a crelt file is broken JSON, but it is still recognised as a crelt file, so its
        // hint differs from that of a file that never was one.
        QTest::newRow("crelt file that ends early")
            << "dec" << QStringList{"cut.crelt", "ann.key", "ann_public.key"} << true
            << s(hints::not_an_encrypted_file(Error(ErrorKind::MalformedJson, ""), FileLook::CreltFile,
                                              "cut.crelt"));
        QTest::newRow("not text") << "dec" << QStringList{"noise.crelt", "ann.key", "ann_public.key"} << true
                                  << s(hints::not_an_encrypted_file(Error(ErrorKind::TextDecodeError, ""),
                                                                    FileLook::Other, "noise.crelt"));
        QTest::newRow("not a crelt file")
            << "dec" << QStringList{"other.json", "ann.key", "ann_public.key"} << true
            << s(hints::not_an_encrypted_file(Error(ErrorKind::InvalidValue, ""), FileLook::Other,
                                              "other.json"));
        QTest::newRow("a key file in the crelt slot")
            << "dec" << QStringList{"ben_public.key", "ann.key", "ann_public.key"} << true
            << s(hints::wrong_file(Slot::EncryptedFile, FileLook::PublicKeyFile, "ben_public.key"));
        QTest::newRow("info on a public key file")
            << "info" << QStringList{"ann_public.key"} << false
            << s(hints::info_on_key_file(FileLook::PublicKeyFile, "ann_public.key"));
        QTest::newRow("info on a sealed key file")
            << "info" << QStringList{"ann.key"} << false
            << s(hints::info_on_key_file(FileLook::SealedKeyFile, "ann.key"));
        QTest::newRow("info on an unsealed private key file")
            << "info" << QStringList{"open.key"} << false
            << s(hints::info_on_key_file(FileLook::PlainPrivateKeyFile, "open.key"));
        QTest::newRow("info on a cut crelt file")
            << "info" << QStringList{"cut.crelt"} << false
            << s(hints::not_an_encrypted_file(Error(ErrorKind::MalformedJson, ""), FileLook::CreltFile,
                                              "cut.crelt"));
    }
    void hint_lines() {
        QFETCH(QString, op);
        QFETCH(QStringList, files);
        QFETCH(bool, asked);
        QFETCH(QString, hint);
        // Static, so it survives from row to row although Qt Test calls the function anew for
        // each. The first row to run pays for the key generation. The folder lies inside dir.
        static QTemporaryDir* shared = nullptr;  // the keys and files of every row, made once
        if (shared == nullptr) {
            shared = new QTemporaryDir(dir.filePath("hXXXXXX"));
            auto in = [](const QString& n) { return shared->filePath(n); };
            make_keys(in("ann"), "apw");
            make_keys(in("ben"), "bpw");
            write_file(in("plain.txt"), "hello");
            encrypt_with_form(in("plain.txt"), in("ann_public.key"), in("ann.key"), "apw");
            // A neutral name, so that the rows speak of good.crelt and its damaged copies. The
            // rename also checks that the encryption worked.
            QVERIFY(QFile::rename(in("plain.txt.crelt"), in("good.crelt")));
            const std::string whole = read_file(in("good.crelt"));
            write_file(in("cut.crelt"), whole.substr(0, whole.size() / 2));
            write_file(in("noise.crelt"), std::string("\xbd\xff\x01\x02 not text at all \xfe", 21));
            write_file(in("other.json"), "{\"name\": \"a settings file\"}");
            save_keypair_to_file(generate_hybrid_keypair(), in("open.key").toStdString(), std::nullopt);
        }
        // Each list has the order in which the rows name their files. A row must not name more
        // files than its operation has entries.
        QList<PathEntry*> entries =
            op == "enc"   ? QList<PathEntry*>{gui->enc_file, gui->enc_pub, gui->enc_sender_priv}
            : op == "dec" ? QList<PathEntry*>{gui->dec_file, gui->dec_priv, gui->dec_sender_pub}
                          : QList<PathEntry*>{gui->info_file};
        for (int i = 0; i < files.size(); ++i) entries[i]->setText(shared->filePath(files[i]));
        // Cleared after the setup, so the lines checked below come from this operation alone; in
        // the first row the log would otherwise hold the key generation too.
        gui->log->clear();
        prompts.clear();
        // Ann's password, which is right for each row that gets as far as opening ann.key.
        // Failures there come from the files and not from the password.
        answers = {PasswordAnswer{QString("apw"), std::nullopt}};
        if (op == "enc") gui->encrypt_file();
        if (op == "dec") gui->decrypt_file();
        if (op == "info") gui->file_info();
        QCOMPARE(!prompts.isEmpty(), asked);
        const QStringList lines = log_lines(gui);
        const QString tag = op == "enc" ? "ENCRYPT: " : op == "dec" ? "DECRYPT: " : "INFO: ";
        // The hint is the last line, after the error details, where the user looks first. On
        // failure the whole log is printed.
        QVERIFY2(lines.value(lines.size() - 1) == tag + hint, qPrintable(lines.join("\n")));
        // After the Part's own lines: the error line and the detail text came first.
        QVERIFY(lines.contains(tag + "✗ Error occurred (details below)."));
        const auto errors = open_windows<ErrorModal>(gui);
        QCOMPARE(errors.size(), 1);
        QVERIFY(gui->status_label->text().startsWith("Error: "));
        // The dialog carries the same words below its own text.
        QVERIFY(errors[0]->hint_label != nullptr);
        QCOMPARE(errors[0]->hint_label->accessibleName(), hint);
        // Logged once only, although the dialog shows the same words.
        QCOMPARE(lines.filter(hint).size(), 1);
    }

    void logs_start_with_the_parts_lines_data() {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("files");      // the form's entries, comma-separated; "pw" is typed
        QTest::addColumn<QStringList>("part");   // "{details}" stands for the detail text's lines
        QTest::addColumn<QStringList>("added");  // lines after the Part's ("{fp:FILE}": its fingerprint)
        // "{dir}" stands for the row's folder, which does not exist yet when the rows are made.
        // The same holds for "{fp:...}", since the keys are generated later.
        QTest::newRow("keygen") << "keys"
                                << "new"
                                << QStringList{"KEYS: Generating keypair: {dir}/new.key",
                                               "KEYS: ✓ Private: new.key", "KEYS: ✓ Public: new_public.key"}
                                << QStringList{"KEYS: Fingerprint of new_public.key: {fp:new_public.key}"};
        // The folder is missing, so the failure comes only when the files are written, after the
        // line that announces the work. There is no hint line for it, so nothing may follow the
        // details.
        QTest::newRow("keygen, no such folder")
            << "keys"
            << "nowhere/new"
            << QStringList{"KEYS: Generating keypair: {dir}/nowhere/new.key",
                           "KEYS: ✗ Error occurred (details below).", "{details}"}
            << QStringList{};
        // Lee's key is sealed with "other" and "pw" is typed, so any row that puts lee.key in the
        // own key's slot is a wrong-password row.
        QTest::newRow("decrypt, wrong password")
            << "dec"
            << "k.crelt,lee.key,kim_public.key"
            << QStringList{"DECRYPT: Crelt: k.crelt", "DECRYPT: Private key: lee.key",
                           "DECRYPT: Sender pubkey: kim_public.key",
                           "DECRYPT: ✗ Error occurred (details below).", "{details}"}
            << QStringList{"DECRYPT: " + QString::fromStdString(hints::wrong_password("lee.key"))};
        QTest::newRow("encrypt") << "enc"
                                 << "m.txt,lee_public.key,kim.key"
                                 << QStringList{"ENCRYPT: File: m.txt",
                                                "ENCRYPT: Recipient key: lee_public.key",
                                                "ENCRYPT: Signing key: kim.key",
                                                "ENCRYPT: ✓ Output: m.txt.crelt"}
                                 << QStringList{
                                        "ENCRYPT: Fingerprint of kim.key: {fp:kim_public.key}",
                                        "ENCRYPT: Encrypted for the owner of lee_public.key, fingerprint "
                                        "{fp:lee_public.key}"};
        QTest::newRow("encrypt, wrong password")
            << "enc"
            << "m.txt,lee_public.key,lee.key"
            << QStringList{"ENCRYPT: File: m.txt", "ENCRYPT: Recipient key: lee_public.key",
                           "ENCRYPT: Signing key: lee.key", "ENCRYPT: ✗ Error occurred (details below).",
                           "{details}"}
            << QStringList{"ENCRYPT: " + QString::fromStdString(hints::wrong_password("lee.key"))};
        QTest::newRow("decrypt") << "dec"
                                 << "k.crelt,kim.key,kim_public.key"
                                 << QStringList{"DECRYPT: Crelt: k.crelt", "DECRYPT: Private key: kim.key",
                                                "DECRYPT: Sender pubkey: kim_public.key",
                                                "DECRYPT: ✓ Output: k"}
                                 << QStringList{"DECRYPT: Fingerprint of kim.key: {fp:kim_public.key}",
                                                "DECRYPT: Signed by the owner of kim_public.key, fingerprint "
                                                "{fp:kim_public.key}"};
        QTest::newRow("decrypt, signatures do not hold")
            << "dec"
            << "k.crelt,kim.key,lee_public.key"
            << QStringList{"DECRYPT: Crelt: k.crelt", "DECRYPT: Private key: kim.key",
                           "DECRYPT: Sender pubkey: lee_public.key",
                           "DECRYPT: ✗ Error occurred (details below).", "{details}"}
            << QStringList{"DECRYPT: " + QString::fromStdString(
                                             hints::signatures_do_not_hold("k.crelt", "lee_public.key"))};
        QTest::newRow("info") << "info"
                              << "k.crelt"
                              << QStringList{"INFO: Reading: k.crelt",
                                             "INFO: Format version: 1",
                                             "INFO: Algorithm: hybrid-x25519-mlkem768",
                                             "{signing}",
                                             "{payload}",
                                             "INFO: Tool version: 0.3.0"}
                              << QStringList{};
        QTest::newRow("info, a public key file")
            << "info"
            << "kim_public.key"
            << QStringList{"INFO: Reading: kim_public.key", "INFO: ✗ Error occurred (details below).",
                           "{details}"}
            << QStringList{"INFO: " + QString::fromStdString(*hints::info_on_key_file(FileLook::PublicKeyFile,
                                                                                      "kim_public.key"))};
    }
    // Checks the complete log of an operation, in two parts: the fixed lines first, then the added
    // ones. An extra, missing or moved line in either part fails the comparison.
    void logs_start_with_the_parts_lines() {
        QFETCH(QString, op);
        QFETCH(QString, files);
        QFETCH(QStringList, part);
        QFETCH(QStringList, added);
        QTemporaryDir sub(dir.filePath("lXXXXXX"));
        auto in = [&](const QString& n) { return sub.filePath(n); };
        make_keys(in("kim"), "pw");
        make_keys(in("lee"), "other");
        write_file(in("m.txt"), "message");
        write_file(in("k"), "for kim");
        // From Kim to Kim, so one pair is enough to decrypt k.crelt. Lee's public key then serves
        // as the wrong sender.
        encrypt_with_form(in("k"), in("kim_public.key"), in("kim.key"), "pw");
        QVERIFY(QFile::exists(in("k.crelt")));
        // The decrypt rows write this file again.
        QFile::remove(in("k"));

        QList<PathEntry*> entries =
            op == "keys"  ? QList<PathEntry*>{gui->keys_save}
            : op == "enc" ? QList<PathEntry*>{gui->enc_file, gui->enc_pub, gui->enc_sender_priv}
            : op == "dec" ? QList<PathEntry*>{gui->dec_file, gui->dec_priv, gui->dec_sender_pub}
                          : QList<PathEntry*>{gui->info_file};
        const QStringList names = files.split(',');
        for (int i = 0; i < names.size(); ++i) entries[i]->setText(in(names[i]));
        gui->log->clear();
        // The confirmation is needed by the keygen rows only, and it does no harm in the others,
        // which ask once.
        answers = {PasswordAnswer{QString("pw"), QString("pw")}};
        if (op == "keys") gui->generate_keys();
        if (op == "enc") gui->encrypt_file();
        if (op == "dec") gui->decrypt_file();
        if (op == "info") gui->file_info();

        auto fp = [&](const QString& file) {
            return QString::fromStdString(
                key_fingerprint(load_keypair_from_file(in(file).toStdString(), std::nullopt)));
        };
        const auto errors = open_windows<ErrorModal>(gui);
        QStringList expected;
        for (const QString& line : part) {
            if (line == "{details}") {
                QVERIFY(errors.size() == 1);
                // The log has the tag in front of the first detail line only. So the tag is cut
                // from the first expected line, for example "DECRYPT", put before the whole text,
                // and the result is split into lines.
                expected << (part.first().section(':', 0, 0) + ": " + errors[0]->details->toPlainText())
                                .split('\n');
            } else if (line == "{signing}") {
                // Taken from the log itself, so this checks that the line exists and where it
                // stands, not its value. If it is missing, the fallback text matches nothing and
                // names the gap.
                expected << log_lines(gui).filter("INFO: Signing: ").value(0, "no signing line");
            } else if (line == "{payload}") {
                expected << log_lines(gui).filter("INFO: Payload: ").value(0, "no payload line");
            } else {
                expected << QString(line).replace("{dir}", sub.path());
            }
        }
        QStringList extra;
        for (QString line : added) {
            // Finds "{fp:kim_public.key}": captured(0) is the whole mark, to be replaced, and
            // captured(1) the file whose fingerprint goes there.
            static const QRegularExpression mark("\\{fp:([^}]+)\\}");
            const QRegularExpressionMatch m = mark.match(line);
            if (m.hasMatch()) line.replace(m.captured(0), fp(m.captured(1)));
            extra << line;
        }
        const QStringList lines = log_lines(gui);
        QCOMPARE(lines.mid(0, expected.size()), expected);
        // Everything after the fixed part is compared, so a line too many at the end is found as
        // well.
        QCOMPARE(lines.mid(expected.size()), extra);
    }

    void long_work_can_be_stopped_data() {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("how");     // "escape" or "close"
        QTest::addColumn<QString>("answer");  // "stop", "continue" (the button) or "return" (the default)
        QTest::newRow("Escape, Stop") << "enc"
                                      << "escape"
                                      << "stop";
        QTest::newRow("Escape, Continue working") << "enc"
                                                  << "escape"
                                                  << "continue";
        QTest::newRow("Escape, Return") << "enc"
                                        << "escape"
                                        << "return";
        QTest::newRow("close, Stop") << "enc"
                                     << "close"
                                     << "stop";
        QTest::newRow("close, Continue working") << "enc"
                                                 << "close"
                                                 << "continue";
        QTest::newRow("decrypting, Escape, Stop") << "dec"
                                                  << "escape"
                                                  << "stop";
    }
    // The question is put while the work runs, by Escape or by closing the window. Stopping must
    // leave the folder as it was, and continuing must finish the work as if nobody had asked. One
    // timer plays the request and another the answer, both inside the blocking call.
    void long_work_can_be_stopped() {
        QFETCH(QString, op);
        QFETCH(QString, how);
        QFETCH(QString, answer);
        QTemporaryDir sub(dir.filePath("sXXXXXX"));
        make_keys(sub.filePath("fay"), "fpw");
        const QString big = sub.filePath("mid.bin");
        // Large enough for the work to be still running when the question has appeared and been
        // answered.
        const qint64 size = test_support::long_runs() ? 512ll << 20 : 192ll << 20;
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(size));
        }
        QString target = big + ".crelt";
        // Decrypting needs a real encrypted file of that size, so it is made first, without
        // interruption. The target then changes to the plain file, which is what decrypting
        // writes.
        if (op == "dec") {
            gui->enc_file->setText(big);
            gui->enc_pub->setText(sub.filePath("fay_public.key"));
            gui->enc_sender_priv->setText(sub.filePath("fay.key"));
            answers = {PasswordAnswer{QString("fpw"), std::nullopt}};
            gui->encrypt_file();
            close_all_dialogs(gui);
            QVERIFY(QFile::exists(target));
            gui->dec_file->setText(target);
            gui->dec_priv->setText(sub.filePath("fay.key"));
            gui->dec_sender_pub->setText(sub.filePath("fay_public.key"));
            target = big;
        } else {
            gui->enc_file->setText(big);
            gui->enc_pub->setText(sub.filePath("fay_public.key"));
            gui->enc_sender_priv->setText(sub.filePath("fay.key"));
        }
        // For decrypting, this replaces the large plain file itself. Finding the text again after
        // Stop proves that the target is not touched before the work is complete.
        write_file(target, "old contents");  // kept when the work stops
        answers = {PasswordAnswer{QString("fpw"), std::nullopt}};
        // Making the key has set the flag; after a stopped operation it must still be false.
        gui->_did_any_action = false;
        gui->activateWindow();
        // Key events and the default button's focus depend on an active window.
        QVERIFY(QTest::qWaitForWindowActive(gui));

        QString title;
        QString message;
        bool continue_is_default = false;
        bool asked_while_running = false;
        QTimer ask;  // Escape or close once the work runs
        connect(&ask, &QTimer::timeout, this, [&] {
            if (!gui || !gui->operation_running()) return;
            // Stopped before the request is sent, because the timer goes on firing while the
            // question is open and would send it again.
            ask.stop();
            if (how == "escape")
                QTest::keyClick(gui->tabs, Qt::Key_Escape);
            else
                gui->close();
        });
        // A timer of its own: the callback above may still be waiting inside the question that it
        // has opened, and this one fires from within that wait.
        QTimer reply;  // answers the question once it has the keyboard (or after a second at most)
        int waited = 0;
        connect(&reply, &QTimer::timeout, this, [&] {
            if (!gui || !gui->stop_question || !gui->stop_question->isVisible()) return;
            ConfirmModal* q = gui->stop_question;
            // Counts up to 200 ticks of 5 ms. After that second the question is answered even if
            // its window has not become active.
            if (!q->isActiveWindow() && ++waited < 200) return;
            reply.stop();
            asked_while_running = gui->operation_running();
            title = q->title_label->text();
            message = q->msg_label->text();
            // The default has to be the harmless choice, so Return pressed by mistake goes on
            // working. The texts are checked too, since yes_btn is the one that stops.
            continue_is_default = q->no_btn->hasFocus() && q->no_btn->text() == "Continue working" &&
                                  q->yes_btn->text() == "Stop";
            if (answer == "stop") q->yes_btn->click();
            if (answer == "continue") q->no_btn->click();
            if (answer == "return") QTest::keyClick(q, Qt::Key_Return);
        });
        ask.start(5);
        reply.start(5);
        if (op == "dec")
            gui->decrypt_file();
        else
            gui->encrypt_file();
        QVERIFY(asked_while_running);
        const QString what = op == "dec" ? "decrypting" : "encrypting";
        // The question is split between title and message: "Stop encrypting?" and "The file will
        // not be written."
        QCOMPARE(title + " " + message, "Stop " + what + "? The file will not be written.");
        QVERIFY(continue_is_default);
        const bool stopped = answer == "stop";
        if (stopped) {
            QCOMPARE(read_file(target), std::string("old contents"));
            // Nothing else made, nothing left behind.
            QCOMPARE(QDir(sub.path()).entryList(QDir::Files | QDir::Hidden),
                     (QStringList{"fay.key", "fay_public.key", "mid.bin", "mid.bin.crelt"}));
            // After "close, Stop" the window may be gone already, so the pointer is checked before
            // the flag is read.
            QVERIFY(!gui || !gui->_did_any_action);
        } else {
            QVERIFY(read_file(target) != "old contents");
        }
        // Stopping on a close request also carries out the close. The log and dialogs went with
        // the window, so the remaining checks are for the rows that keep it.
        if (how == "close" && stopped) {
            QTRY_VERIFY_WITH_TIMEOUT(!gui, 5000);  // stopped, then closed
            return;
        }
        QVERIFY(gui);
        const QString tag = op == "dec" ? "DECRYPT: " : "ENCRYPT: ";
        const QStringList lines = log_lines(gui);
        QCOMPARE(lines.filter("Stopped").size(), stopped ? 1 : 0);
        if (stopped) {
            QCOMPARE(lines.last(), tag + "Stopped at your request; no file was written.");
            QCOMPARE(gui->status_label->text(), QString("Stopped: no file was written."));
            // A stop the user asked for is no error and no success, so it opens no dialog.
            QVERIFY(open_windows<QDialog>(gui).isEmpty());
        } else {
            QVERIFY(gui->status_label->text().startsWith("Success: "));
            QCOMPARE(open_windows<SuccessModal>(gui).size(), 1);
        }
        QVERIFY(gui->isVisible());  // "Continue working" after a close request keeps the window
        QVERIFY(!gui->progress->isVisible());
    }

    void escape_outside_long_work_asks_nothing() {
        QVERIFY(QTest::qWaitForWindowActive(gui));
        QTest::keyClick(gui->tabs, Qt::Key_Escape);
        QVERIFY(!gui->stop_question);
        // Called directly as well: without a running operation it returns false and asks nothing,
        // so the caller does not have to check first.
        QVERIFY(!gui->_ask_to_stop());
    }

    void thanks_wait_for_the_result_dialog() {
        write_file(path("t.crelt"), "{\"encrypted_data\": \"\"}");
        gui->info_file->setText(path("t.crelt"));
        gui->file_info();
        QPointer<SuccessModal> result = open_windows<SuccessModal>(gui).value(0);
        QVERIFY(result);
        // The titles visible at each sample, written down only when they change. Two dialogs at
        // once would appear joined by "+".
        QStringList seen;
        QSet<QString> focused;  // the dialogs seen on top with the focus on their button
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            if (!gui) return;
            const auto open = open_windows<SuccessModal>(gui);
            QStringList titles;
            for (SuccessModal* m : open) titles << m->title_label->text();
            // An entry is empty while no success dialog is open, for example between the first one
            // closing and the second one opening.
            if (seen.isEmpty() || seen.last() != titles.join("+")) seen << titles.join("+");
            // The dialog on top has the keyboard once it is up (on a loaded machine its window
            // may take a moment to become the active one).
            if (open.size() == 1 && open[0]->isActiveWindow() && open[0]->ok_btn->isVisible()) {
                // Looked at only when a single dialog is up and active, so a window that is still
                // opening is not reported as a wrong focus.
                if (QApplication::focusWidget() != open[0]->ok_btn)
                    seen << "focus elsewhere";
                else
                    focused.insert(open[0]->title_label->text());
            }
        });
        watch.start(10);
        // Leaves the result dialog open for 200 ms after the close request. If the thanks did not
        // wait for it, both would be visible in this time and the watcher would see them.
        soon(
            [&] {
                if (result) result->ok_btn->click();
            },
            200);
        // Later than the click above, since the thanks can appear only once the result dialog is
        // gone. Only the dialog with that title is clicked.
        soon(
            [&] {
                for (SuccessModal* m : open_windows<SuccessModal>(gui))
                    if (m->title_label->text() == "Thank you!") m->ok_btn->click();
            },
            400);
        gui->close();
        QTRY_VERIFY_WITH_TIMEOUT(!gui, 5000);
        watch.stop();
        QCOMPARE(seen.filter("+").size(), 0);  // never both at once
        QVERIFY2(seen.contains("Crelt Information") && seen.contains("Thank you!"),
                 qPrintable(seen.join(" | ")));
        // indexOf gives the first place of each title, so this compares the order in which the two
        // dialogs appeared.
        QVERIFY2(seen.indexOf("Crelt Information") < seen.indexOf("Thank you!"),
                 qPrintable(seen.join(" | ")));
        QVERIFY2(!seen.contains("focus elsewhere"), qPrintable(seen.join(" | ")));
        // Without this, a dialog that never became active would pass the focus check simply by not
        // being looked at.
        QVERIFY(focused.contains("Crelt Information") && focused.contains("Thank you!"));
    }
};

QTEST_MAIN(OperationsTest)
#include "gui_operations_test.moc"
