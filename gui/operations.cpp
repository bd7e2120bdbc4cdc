// The four operations behind the action buttons, and the one frame they share.
//
// Why the core runs on a worker thread: everything else in the application runs on the GUI thread,
// but a core call reads, encrypts and signs whole files, which takes seconds to minutes on large
// ones. Run there, it would freeze the window (no repaint, no progress, the window manager offering
// to kill a "not responding" program, close requests piling up). So the core calls of an operation,
// and only they, run on one worker thread; the worker touches no widget and no member of the
// window, only the values handed to it, and hands back its outcome and its progress through queued
// calls. The GUI thread keeps handling events meanwhile; the action buttons are disabled, so one
// operation runs at a time, and a close request waits for the operation (a write is never
// abandoned midway).
#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/base/scope.hpp"
#include "core/crelt/info.hpp"
#include "core/fingerprint.hpp"
#include "core/hints.hpp"
#include "core/hybrid.hpp"
#include "core/io/json_file.hpp"
#include "core/keys.hpp"
#include "core/text/json.hpp"
#include "core/text/repr.hpp"
#include "gui/dialogs.hpp"
#include "gui/errors.hpp"
#include "gui/main_window.hpp"
#include "gui/paths.hpp"

namespace orrelin::gui {
namespace {

// A file's name as the log, the status and the dialogs show it, with what a person could not see
// escaped: a received file's name may hold it.
QString file_name(const QString& path) {
    return QString::fromStdString(text::visible(QFileInfo(path).fileName().toStdString()));
}

// Where a file went, as the results show it: the whole path from the root.
QString absolute(const QString& path) {
    // A relative path is resolved against the current directory, so "a.txt" with the program
    // started in /home/u shows as /home/u/a.txt. Nothing here checks that the file exists.
    return QFileInfo(path).absoluteFilePath();
}

// The password as UTF-8 in a wiped buffer; the QString copies are overwritten and emptied.
SecretString take_password(std::optional<QString>& a, std::optional<QString>& b) {
    // Only `a` is converted; `b` is the repeated entry, which the caller has to compare
    // beforehand, because both come back empty. When `a` holds nothing the result is an empty
    // string.
    SecretString out;
    if (a) {
        // toUtf8 makes one more copy of the password, so that buffer is wiped too. constData()
        // gives the address of the buffer itself without detaching, so the wipe hits the bytes
        // that were just copied from.
        const QByteArray utf8 = a->toUtf8();
        out.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        secure_wipe(const_cast<char*>(utf8.constData()), static_cast<std::size_t>(utf8.size()));
    }
    // Runs for both entries even when only one was filled in. After reset() the optionals hold no
    // value, so any test of them must come before this call.
    for (auto* s : {&a, &b})
        if (*s) {
            (*s)->fill(QLatin1Char('\0'));
            (*s)->clear();
            s->reset();
        }
    return out;
}

// "1234567" -> "1,234,567".
QString grouped(std::uintmax_t n) {
    // Working from the right keeps the positions still to come valid: "1234567" has 7 digits, so a
    // comma goes in at 4 ("1234,567"), then at 1 ("1,234,567"), and i = -2 ends the loop. "123"
    // starts at 0 and gets none.
    QString digits = QString::number(n);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return digits;
}

// A member as the report shows it: text unchanged, anything else as the command-line tool shows it.
QString field_text(const json::Value& root, std::string_view name, const QString& fallback) {
    // The fallback stands in only for a member that is absent. One that is present goes through
    // json::display whatever its type.
    const json::Value* v = root.find(name);
    if (v == nullptr) return fallback;
    return QString::fromStdString(json::display(*v));
}

// At most `n` code points of `text`.
QString first_code_points(const QString& text, qsizetype n) {
    // Counting is done in UTF-32 because one character outside the basic plane takes two QChars;
    // cutting the QString by its own length could split such a pair and leave half a character at
    // the end.
    const QList<uint> ucs4 = text.toUcs4();
    if (ucs4.size() <= n) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.constData()), n);
}

}  // namespace

// ---------------------------------------------------------------- the shared frame

namespace {

// Carries progress from the worker to the GUI thread: the newest figures are kept, and at most one
// queued call is pending at a time, so a fast reporter cannot flood the event loop.
struct ProgressRelay {
    // Guards the four fields below. The worker writes the figures and the GUI thread takes them,
    // so each side holds it while touching any of them.
    std::mutex mutex;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // Set by the worker when it posts a call, cleared by the GUI thread when that call picks up
    // the figures. In between, new figures just overwrite the old ones, so the pending call shows
    // the latest.
    bool queued = false;
    bool open = true;  // false once the operation has been reported; later figures are dropped
};

// "about 3 min left", from the time taken so far for `fraction` of the work.
QString time_left(qint64 elapsed_ms, double fraction) {
    const double left_s = static_cast<double>(elapsed_ms) / 1000.0 * (1.0 - fraction) / fraction;
    if (left_s < 1.0) return QStringLiteral("less than a second left");
    if (left_s < 60.0) return QStringLiteral("%1 s left").arg(static_cast<int>(left_s + 0.5));
    if (left_s < 3600.0)
        return QStringLiteral("about %1 min left").arg(static_cast<int>(left_s / 60.0 + 0.5));
    return QStringLiteral("about %1 h left").arg(left_s / 3600.0, 0, 'f', 1);
}

}  // namespace

void OrrelinGUI::run_operation(const Operation& op) {
    for (const RequiredInput& input : op.inputs) {
        if (!input.entry->text().trimmed().isEmpty()) continue;
        _toast(op.toast_title, input.toast, QStringLiteral("warn"));
        if (!input.status.isEmpty()) _set_status(input.status, QStringLiteral("warn"));
        _log(op.tag, input.log);
        return;
    }
    // From here on the frame may wait in dialogs; a close request meanwhile is run once it ends.
    _in_operation = true;
    const ScopeExit leave([this] {
        _in_operation = false;
        // A close request that came in while the operation ran or waited: run it now that the
        // operation's frame is gone from the stack.
        _run_pending_close();
    });
    if (op.may_start && !op.may_start()) return;

    SecretString password;
    if (op.password) {
        PasswordAnswer answer = _ask_password(op.password->title, op.password->prompt, op.password->confirm);
        const bool mismatch = op.password->confirm && answer.value != answer.confirm_value;
        const bool none = !answer.value || answer.value->isEmpty();
        password = take_password(answer.value, answer.confirm_value);
        if (none) {
            _toast(op.toast_title, QStringLiteral("Cancelled."), QStringLiteral("warn"));
            _log(op.tag, op.password->cancel_log);
            return;
        }
        if (mismatch) {
            _toast(op.toast_title, QStringLiteral("Passwords do not match."), QStringLiteral("danger"));
            _log(op.tag, QStringLiteral("Error; password mismatch."));
            new ErrorModal(this, QStringLiteral("Password Mismatch"),
                           QStringLiteral("The passwords you entered do not match.\nPlease try again."));
            return;
        }
    }

    _busy(true, op.busy_message);
    _run_core(op, std::string_view(password.data(), password.size()));
}

void OrrelinGUI::_run_core(const Operation& op, std::string_view password) {
    auto relay = std::make_shared<ProgressRelay>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    _stop = stop;
    _stopping_what = op.stopping_what;
    _progress_clock.invalidate();
    progress_text->clear();
    const Progress progress = [this, relay, stop](std::uint64_t done, std::uint64_t total) {
        std::lock_guard lock(relay->mutex);
        relay->done = done;
        relay->total = total;
        if (!relay->queued && relay->open) {
            relay->queued = true;
            QMetaObject::invokeMethod(
                this,
                [this, relay] {
                    std::uint64_t d = 0;
                    std::uint64_t t = 0;
                    {
                        std::lock_guard lock(relay->mutex);
                        relay->queued = false;
                        if (!relay->open) return;
                        d = relay->done;
                        t = relay->total;
                    }
                    _show_progress(d, t);
                },
                Qt::QueuedConnection);
        }
        // False asks the core to stop at its next piece; it then publishes nothing.
        return !stop->load();
    };

    QEventLoop wait;
    bool reported = false;
    std::exception_ptr error;
    // The outcome is reported from a queued call, not after `wait` returns: a nested loop started
    // meanwhile (a file dialog opened with Browse) would otherwise hold the report back until it ends.
    auto report = [&] {
        {
            std::lock_guard lock(relay->mutex);
            relay->open = false;
        }
        _op_running = false;
        _stopping_what.clear();
        // The work is over: a stop question still open has nothing left to stop.
        if (stop_question) stop_question->close();
        bool stopped = false;
        try {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const Stopped&) {
                    stopped = true;
                } catch (...) {
                }
            }
            if (stopped) {
                _log(op.tag, QStringLiteral("Stopped at your request; no file was written."));
                _set_status(QStringLiteral("Stopped: no file was written."), QStringLiteral("warn"));
            } else if (error) {
                std::rethrow_exception(error);
            } else {
                _did_any_action = true;
                op.succeeded();
            }
        } catch (...) {
            try {
                _report_failure(op, std::current_exception());
            } catch (...) {
                // Even the failure report failed (out of memory): the busy state is still left below.
            }
        }
        _busy(false);
        reported = true;
        wait.quit();
    };

    try {
        op.before();
    } catch (...) {
        error = std::current_exception();
        report();
        return;
    }
    _op_running = true;
    std::thread worker([&] {
        try {
            op.work(password, progress);
        } catch (...) {
            error = std::current_exception();
        }
        QMetaObject::invokeMethod(this, report, Qt::QueuedConnection);
    });
    if (!reported) wait.exec();
    worker.join();
}

void OrrelinGUI::_show_progress(std::uint64_t done, std::uint64_t total) {
    // A total of zero would mean a division by zero below. The running test drops figures that
    // arrive once the outcome has been reported.
    if (!_op_running || total == 0) return;
    constexpr int kSteps = 1000;
    // The work done is capped at the total, so the bar cannot pass its end. For 1 of 3 the
    // fraction is 0.333, the bar stands at 333 of 1000 and the text says "33%"; both round down,
    // so 100% appears only at the end.
    const double fraction = static_cast<double>(std::min(done, total)) / static_cast<double>(total);
    progress->setRange(0, kSteps);
    progress->setValue(static_cast<int>(fraction * kSteps));
    if (!_progress_clock.isValid()) _progress_clock.start();
    QString text = QStringLiteral("%1%").arg(static_cast<int>(fraction * 100.0));
    // An estimate from the first moments says little; it waits for a second and a few per cent.
    const qint64 elapsed = _progress_clock.elapsed();
    // The lower bound on the fraction also keeps time_left from dividing by zero, and at 1.0 there
    // is nothing left to estimate. At 10% after 5 s the text becomes "10% · 45 s left".
    if (elapsed >= 1000 && fraction >= 0.02 && fraction < 1.0)
        text += QStringLiteral(" · ") + time_left(elapsed, fraction);
    progress_text->setText(text);
    progress->setAccessibleDescription(text);
}

// Asks whether to stop the running operation and returns true only if this call has set the stop
// flag. It merely requests the stop: the worker notices at its next progress report, and the
// outcome still comes through the usual report.
bool OrrelinGUI::_ask_to_stop() {
    // An operation with an empty stopping_what, such as key generation or reading the file info,
    // cannot be stopped, so no question is shown for it.
    if (!_op_running || _stopping_what.isEmpty()) return false;
    // A second request while the question is open brings it to the front and does not stack
    // another one on top.
    if (stop_question) {
        stop_question->raise();
        stop_question->activateWindow();
        return false;
    }
    // Both are copied now, because events are handled while the question is open: the operation
    // can end meanwhile, which clears the text, and a new one replaces the flag.
    const QString what = _stopping_what;
    const std::shared_ptr<std::atomic<bool>> stop = _stop;
    stop_question = new ConfirmModal(this, QStringLiteral("Stop %1?").arg(what),
                                     QStringLiteral("The file will not be written."), QStringLiteral("Stop"),
                                     QStringLiteral("Continue working"),
                                     QStringLiteral("Tip: Press Enter to continue working"));
    // A guarded pointer, since the dialog can be destroyed while this waits. A vanished or closed
    // question counts as "continue working", because the answer is read only if the dialog still
    // exists.
    QPointer<ConfirmModal> question = stop_question;
    _wait_until_closed(question);
    const bool yes = question && question->accepted_answer;
    if (question) question->deleteLater();
    // Only while the same operation still runs: a stop that comes after its end changes nothing.
    if (!yes || !_op_running || stop != _stop) return false;
    // Read by the progress callback on the worker, which then returns false to the core. The flag
    // is atomic because the two threads share it without a lock.
    stop->store(true);
    return true;
}

void OrrelinGUI::_report_failure(const Operation& op, const std::exception_ptr& error) {
    const QString details = _format_exception(error, op.steps ? op.steps->path() : QStringList{});
    const QString friendly = _get_user_friendly_error(error);
    const QString kind = error_kind_name(error);
    _log(op.tag, QStringLiteral("✗ Error occurred (details below)."));
    _log(op.tag, details);
    std::optional<QString> hint;
    if (op.hint) {
        try {
            hint = op.hint(error);
            if (hint) _log(op.tag, *hint);
        } catch (...) {
            // A hint is an extra; a file that cannot even be looked at gets none.
        }
    }
    _set_status(QStringLiteral("Error: %1").arg(kind), QStringLiteral("danger"));
    _toast(op.toast_title, op.failure_text + kind, QStringLiteral("danger"));
    new ErrorModal(this, op.error_title, first_code_points(details, 1800), friendly, hint);
}

// ---------------------------------------------------------------- the four operations

namespace {

QString to_q(const std::string& s) {
    return QString::fromStdString(s);
}

std::string name_of(const QString& path) {
    return file_name(path).toStdString();
}

// How a file looks from its bytes; nothing when it cannot be read (its own error says enough).
std::optional<FileLook> look_of(const QString& path) {
    // Used for hints and the check before the password, where a file that cannot be read is no
    // error in itself, so every exception becomes "no answer".
    try {
        return look_at_file(to_fs(path));
    } catch (...) {
        return std::nullopt;
    }
}

// Returns nothing both when the file fits the slot and when it could not be looked at. Callers
// therefore may not take an empty result as proof of the right kind of file.
std::optional<QString> wrong_file_hint(hints::Slot slot, const QString& path) {
    const std::optional<FileLook> look = look_of(path);
    if (!look) return std::nullopt;
    if (auto hint = hints::wrong_file(slot, *look, name_of(path))) return to_q(*hint);
    return std::nullopt;
}

// `error` must hold an exception, since rethrowing a null exception_ptr is undefined. Exceptions
// other than Error have no kind and give false.
bool is_kind(const std::exception_ptr& error, ErrorKind kind) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.kind() == kind;
    } catch (...) {
        return false;
    }
}

// What went wrong with a file read as an encrypted file: a key file in its place, a file cut short,
// not text, or not an encrypted file at all.
std::optional<QString> encrypted_file_hint(const std::exception_ptr& error, const QString& path) {
    // A key file in the wrong field is the more telling answer, so it is tried first. Only then is
    // the error itself weighed together with the look of the file.
    if (auto hint = wrong_file_hint(hints::Slot::EncryptedFile, path)) return hint;
    const std::optional<FileLook> look = look_of(path);
    if (!look) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (auto hint = hints::not_an_encrypted_file(e, *look, name_of(path))) return to_q(*hint);
    } catch (...) {
    }
    return std::nullopt;
}

// The user's own private key file did not open with the typed password: what the file is when it
// cannot be a sealed key file, else the advice on the password itself.
std::optional<QString> own_key_hint(const std::exception_ptr& error, const QString& path) {
    if (auto hint = wrong_file_hint(hints::Slot::OwnPrivateKey, path)) return hint;
    if (is_kind(error, ErrorKind::InvalidToken)) return to_q(hints::wrong_password(name_of(path)));
    return std::nullopt;
}

// A key's fingerprint for the lines after the result, or why it has none.
std::string fingerprint_or_why(const HybridKeypair& keypair) {
    try {
        return key_fingerprint(keypair);
    } catch (const Error& e) {
        return "none (" + e.message() + ")";
    }
}

// What the success dialogs add after the message they share with the log: one line, set apart.
const QString kAddedLine = QStringLiteral("\n\n");

QString fingerprint_line(const QString& file, const std::string& fingerprint) {
    return QStringLiteral("Fingerprint of %1: %2").arg(file, to_q(fingerprint));
}

}  // namespace

void OrrelinGUI::generate_keys() {
    const QString tag = QStringLiteral("KEYS");
    const QString title = QStringLiteral("Keys");
    QString save_path;
    QString public_path;
    std::string fingerprint;
    StepTrail steps(QStringLiteral("generate keys"));
    run_operation({
        .tag = tag,
        .toast_title = title,
        .inputs = {{keys_save, QStringLiteral("Please select an output path first."),
                    QStringLiteral("Cancelled; no output path."),
                    QStringLiteral("Cancelled: no output path selected.")}},
        .may_start =
            [&] {
                save_path = keys_save->text().trimmed();
                if (!save_path.endsWith(QLatin1String(".key"))) save_path += QStringLiteral(".key");
                save_path = absolute(save_path);
                public_path = public_key_name(save_path);
                // Losing a private key loses every file encrypted to it: never replace one unasked.
                const QFileInfo existing(save_path);
                if (!(existing.exists() || existing.isSymLink()) || existing.isDir()) return true;
                if (_confirm_replace_key(save_path)) return true;
                _toast(title, QStringLiteral("Cancelled."), QStringLiteral("warn"));
                _log(tag, QStringLiteral("Cancelled; existing private key kept: %1").arg(save_path));
                return false;
            },
        .password = PasswordRequest{QStringLiteral("Generate Keys"),
                                    QStringLiteral("Create a strong password for your private key."), true,
                                    QStringLiteral("Cancelled; no password entered.")},
        .busy_message = QStringLiteral("Generating quantum-resistant keypair…"),
        .before = [&] { _log(tag, QStringLiteral("Generating keypair: %1").arg(save_path)); },
        .work =
            [&](std::string_view password, const Progress&) {
                steps.at(QStringLiteral("generate a hybrid keypair"));
                const HybridKeypair keypair = generate_hybrid_keypair();
                steps.at(QStringLiteral("write the private key file '%1'").arg(file_name(save_path)));
                save_keypair_to_file(keypair, to_fs(save_path), password);
                HybridKeypair pub = public_only(keypair);
                if (pub.signing_algorithm.empty()) pub.signing_algorithm = std::string(kSigningAlgorithm);
                steps.at(QStringLiteral("write the public key file '%1'").arg(file_name(public_path)));
                save_keypair_to_file(pub, to_fs(public_path), std::nullopt);
                fingerprint = key_fingerprint(pub);
            },
        .succeeded =
            [&] {
                _log(tag, QStringLiteral("✓ Private: %1").arg(file_name(save_path)));
                _log(tag, QStringLiteral("✓ Public: %1").arg(file_name(public_path)));
                _log(tag, fingerprint_line(file_name(public_path), fingerprint));
                _set_status(QStringLiteral("Success: keypair generated."), QStringLiteral("success"));
                _toast(title, QStringLiteral("Keypair generated successfully."), QStringLiteral("success"));
                new SuccessModal(this, QStringLiteral("Keypair Generated"),
                                 QStringLiteral("Private: %1\nPublic: %2\n\nKeep private key secure.\nShare "
                                                "public key freely.")
                                     .arg(file_name(save_path), file_name(public_path)),
                                 QStringLiteral("✓"), QStringLiteral("success"), QSize(620, 380),
                                 QStringLiteral("Thank you for using Orrelin; Ulvaresk"));
            },
        .failure_text = QStringLiteral("Key generation failed: "),
        .error_title = QStringLiteral("Key Generation Failed"),
        .steps = &steps,
        .hint = {},
        .stopping_what = {},
    });
}

void OrrelinGUI::encrypt_file() {
    const QString tag = QStringLiteral("ENCRYPT");
    const QString title = QStringLiteral("Encrypt");
    const QString file_path = enc_file->text().trimmed();
    const QString key_path = enc_pub->text().trimmed();
    const QString sender_priv_path = enc_sender_priv->text().trimmed();
    const QString output_path = absolute(encrypted_name(file_path));
    StepTrail steps(QStringLiteral("encrypt file"));
    const QString load_recipient =
        QStringLiteral("read the recipient's public key '%1'").arg(file_name(key_path));
    const QString open_own = QStringLiteral("open your private key '%1'").arg(file_name(sender_priv_path));
    std::string own_fingerprint;
    std::string recipient_fingerprint;
    run_operation({
        .tag = tag,
        .toast_title = title,
        .inputs = {{enc_file,
                    QStringLiteral("Please select a file to encrypt."),
                    QStringLiteral("Cancelled; no file selected."),
                    {}},
                   {enc_pub,
                    QStringLiteral("Please select recipient public key."),
                    QStringLiteral("Cancelled; no recipient key."),
                    {}},
                   {enc_sender_priv,
                    QStringLiteral("Please select your private key for signing."),
                    QStringLiteral("Cancelled; no sender private key for signing."),
                    {}}},
        .may_start = {},
        .password = PasswordRequest{QStringLiteral("Encrypt File"),
                                    QStringLiteral("Enter your private key password (used to sign)."), false,
                                    QStringLiteral("Cancelled; no sender password.")},
        .busy_message = QStringLiteral("Encrypting with hybrid post-quantum crypto…"),
        .before =
            [&] {
                _log(tag, QStringLiteral("File: %1").arg(file_name(file_path)));
                _log(tag, QStringLiteral("Recipient key: %1").arg(file_name(key_path)));
                _log(tag, QStringLiteral("Signing key: %1").arg(file_name(sender_priv_path)));
            },
        .work =
            [&](std::string_view password, const Progress& progress) {
                steps.at(load_recipient);
                const HybridKeypair recipient = load_keypair_from_file(to_fs(key_path), std::nullopt);
                const RecipientPublicKeys keys{recipient.public_key, recipient.pqc_public_key};
                steps.at(open_own);
                const HybridKeypair sender = load_keypair_from_file(to_fs(sender_priv_path), password);
                steps.at(QStringLiteral("encrypt '%1' into '%2'")
                             .arg(file_name(file_path), file_name(output_path)));
                hybrid_encrypt_file(to_fs(file_path), to_fs(output_path), keys, sender.signing_private_key,
                                    sender.ml_dsa_65_private_key, progress);
                own_fingerprint = fingerprint_or_why(sender);
                recipient_fingerprint = fingerprint_or_why(recipient);
            },
        .succeeded =
            [&] {
                enc_output_label->setText(QStringLiteral("Output: %1").arg(output_path));
                _log(tag, QStringLiteral("✓ Output: %1").arg(file_name(output_path)));
                const QString recipient_line = QStringLiteral("Encrypted for the owner of %1, fingerprint %2")
                                                   .arg(file_name(key_path), to_q(recipient_fingerprint));
                _log(tag, fingerprint_line(file_name(sender_priv_path), own_fingerprint));
                _log(tag, recipient_line);
                _set_status(QStringLiteral("Success: encrypted to %1").arg(file_name(output_path)),
                            QStringLiteral("success"));
                _toast(title, QStringLiteral("Encryption successful."), QStringLiteral("success"));
                new SuccessModal(
                    this, QStringLiteral("File Encrypted"),
                    QStringLiteral("Encrypted: %1\n\nProtected by:\nX25519 (Classical)\nML-KEM-768 "
                                   "(Post-Quantum)\n\nSigned by:\nEd25519 + ML-DSA-65")
                            .arg(file_name(output_path)) +
                        kAddedLine + recipient_line,
                    QStringLiteral("✓"), QStringLiteral("success"), QSize(620, 420));
            },
        .failure_text = QStringLiteral("Encryption failed: "),
        .error_title = QStringLiteral("Encryption Failed"),
        .steps = &steps,
        .hint = [&](const std::exception_ptr& error) -> std::optional<QString> {
            const QString at = steps.current();
            if (at == load_recipient) return wrong_file_hint(hints::Slot::OtherPublicKey, key_path);
            if (at == open_own) return own_key_hint(error, sender_priv_path);
            return std::nullopt;
        },
        .stopping_what = QStringLiteral("encrypting"),
    });
}

void OrrelinGUI::decrypt_file() {
    const QString tag = QStringLiteral("DECRYPT");
    const QString title = QStringLiteral("Decrypt");
    const QString file_path = dec_file->text().trimmed();
    const QString key_path = dec_priv->text().trimmed();
    const QString sender_pub_path = dec_sender_pub->text().trimmed();
    const QString output_path = absolute(decrypted_name(file_path));
    StepTrail steps(QStringLiteral("decrypt file"));
    const QString open_own = QStringLiteral("open your private key '%1'").arg(file_name(key_path));
    const QString load_sender =
        QStringLiteral("read the sender's public key '%1'").arg(file_name(sender_pub_path));
    std::string own_fingerprint;
    std::string sender_fingerprint;
    run_operation({
        .tag = tag,
        .toast_title = title,
        .inputs = {{dec_file,
                    QStringLiteral("Please select a crelt file."),
                    QStringLiteral("Cancelled; no crelt file."),
                    {}},
                   {dec_priv,
                    QStringLiteral("Please select your private key."),
                    QStringLiteral("Cancelled; no private key."),
                    {}},
                   {dec_sender_pub,
                    QStringLiteral("Please select the sender public key."),
                    QStringLiteral("Cancelled; no sender public key."),
                    {}}},
        .may_start = {},
        .password = PasswordRequest{QStringLiteral("Decrypt File"),
                                    QStringLiteral("Enter your private key password."), false,
                                    QStringLiteral("Cancelled; no password.")},
        .busy_message = QStringLiteral("Decrypting with hybrid verification…"),
        .before =
            [&] {
                _log(tag, QStringLiteral("Crelt: %1").arg(file_name(file_path)));
                _log(tag, QStringLiteral("Private key: %1").arg(file_name(key_path)));
                _log(tag, QStringLiteral("Sender pubkey: %1").arg(file_name(sender_pub_path)));
            },
        .work =
            [&](std::string_view password, const Progress& progress) {
                steps.at(open_own);
                const HybridKeypair recipient = load_keypair_from_file(to_fs(key_path), password);
                steps.at(load_sender);
                const HybridKeypair sender = load_keypair_from_file(to_fs(sender_pub_path), std::nullopt);
                steps.at(QStringLiteral("decrypt '%1' into '%2'")
                             .arg(file_name(file_path), file_name(output_path)));
                hybrid_decrypt_file(to_fs(file_path), to_fs(output_path), recipient,
                                    sender.signing_public_key, sender.ml_dsa_65_public_key, progress);
                own_fingerprint = fingerprint_or_why(recipient);
                sender_fingerprint = fingerprint_or_why(sender);
            },
        .succeeded =
            [&] {
                dec_output_label->setText(QStringLiteral("Output: %1").arg(output_path));
                _log(tag, QStringLiteral("✓ Output: %1").arg(file_name(output_path)));
                const QString sender_line = QStringLiteral("Signed by the owner of %1, fingerprint %2")
                                                .arg(file_name(sender_pub_path), to_q(sender_fingerprint));
                _log(tag, fingerprint_line(file_name(key_path), own_fingerprint));
                _log(tag, sender_line);
                _set_status(QStringLiteral("Success: decrypted to %1").arg(file_name(output_path)),
                            QStringLiteral("success"));
                _toast(title, QStringLiteral("Decryption successful."), QStringLiteral("success"));
                new SuccessModal(this, QStringLiteral("File Decrypted"),
                                 QStringLiteral("Decrypted: %1\n\nVerification: OK (Ed25519 + ML-DSA-65)")
                                         .arg(file_name(output_path)) +
                                     kAddedLine + sender_line,
                                 QStringLiteral("✓"), QStringLiteral("success"), QSize(620, 360));
            },
        .failure_text = QStringLiteral("Decryption failed: "),
        .error_title = QStringLiteral("Decryption Failed"),
        .steps = &steps,
        .hint = [&](const std::exception_ptr& error) -> std::optional<QString> {
            const QString at = steps.current();
            if (at == open_own) return own_key_hint(error, key_path);
            if (at == load_sender) return wrong_file_hint(hints::Slot::OtherPublicKey, sender_pub_path);
            if (step_of_error(error) == QLatin1String("check signatures"))
                return to_q(hints::signatures_do_not_hold(name_of(file_path), name_of(sender_pub_path)));
            return encrypted_file_hint(error, file_path);
        },
        .stopping_what = QStringLiteral("decrypting"),
    });
}

void OrrelinGUI::file_info() {
    const QString tag = QStringLiteral("INFO");
    const QString title = QStringLiteral("Info");
    const QString file_path = info_file->text().trimmed();
    json::Value envelope;
    std::uint64_t encrypted_size = 0;
    std::uintmax_t total_size = 0;
    StepTrail steps(QStringLiteral("read crelt info"));
    run_operation({
        .tag = tag,
        .toast_title = title,
        .inputs = {{info_file,
                    QStringLiteral("Please select a crelt file."),
                    QStringLiteral("Cancelled; no file selected."),
                    {}}},
        .may_start = {},
        .password = std::nullopt,
        .busy_message = QStringLiteral("Reading crelt metadata…"),
        .before = [&] { _log(tag, QStringLiteral("Reading: %1").arg(file_name(file_path))); },
        .work =
            [&](std::string_view, const Progress&) {
                steps.at(QStringLiteral("read '%1'").arg(file_name(file_path)));
                const json_file::Document doc = json_file::Document::read(to_fs(file_path));
                std::error_code ec;
                total_size = std::filesystem::file_size(to_fs(file_path), ec);
                if (ec) total_size = 0;
                if (!doc.root().is_object())
                    fail(ErrorKind::WrongType, "the crelt file does not hold a JSON object");
                const json::Value* data = doc.root().find("encrypted_data");
                if (data == nullptr) fail(ErrorKind::MissingField, "encrypted_data");
                if (!data->is_string() && !data->is_file_string())
                    fail(ErrorKind::WrongType, "encrypted_data is not a string");
                encrypted_size = crelt::decoded_size(doc, *data);
                // The members the report shows; the data stays in the file.
                json::Object shown;
                for (const char* name : {"algorithm", "signing_algorithm", "format_version", "tool_version"})
                    if (const json::Value* v = doc.root().find(name))
                        shown.push_back({name, json::Value(crelt::shown(doc, *v))});
                envelope = json::Value(std::move(shown));
            },
        .succeeded =
            [&] {
                const QString algo = field_text(envelope, "algorithm", QStringLiteral("unknown"));
                const QString signing_algo =
                    field_text(envelope, "signing_algorithm", QStringLiteral("unknown"));
                const QString format_ver = field_text(envelope, "format_version", QStringLiteral("?"));
                const QString tool_ver = field_text(envelope, "tool_version", QStringLiteral("?"));
                _log(tag, QStringLiteral("Format version: %1").arg(format_ver));
                _log(tag, QStringLiteral("Algorithm: %1").arg(algo));
                _log(tag, QStringLiteral("Signing: %1").arg(signing_algo));
                _log(tag, QStringLiteral("Payload: %1 bytes").arg(grouped(encrypted_size)));
                _log(tag, QStringLiteral("Tool version: %1").arg(tool_ver));
                char kb[64];
                std::snprintf(kb, sizeof kb, "%.1f", static_cast<double>(total_size) / 1024.0);
                const QString report =
                    QStringLiteral(
                        "File: %1\nSize: %2 bytes (%3 KB)\nEncrypted data: %4 bytes\n\nFormat version: %5\n"
                        "Tool version: %6\nAlgorithm: %7\nSigning: %8\n\nProtection:\nClassical: X25519\n"
                        "Post-Quantum: ML-KEM-768\n\nQuantum Resistant: YES")
                        .arg(file_name(file_path), grouped(total_size), QLatin1String(kb),
                             grouped(encrypted_size), format_ver, tool_ver, algo, signing_algo);
                _set_status(QStringLiteral("Success: crelt info loaded."), QStringLiteral("success"));
                _toast(title, QStringLiteral("Crelt info loaded."), QStringLiteral("success"));
                new SuccessModal(this, QStringLiteral("Crelt Information"), report, QStringLiteral("i"),
                                 QStringLiteral("neutral"), QSize(640, 479));
            },
        .failure_text = QStringLiteral("Failed to read crelt info: "),
        .error_title = QStringLiteral("Failed to Read Crelt"),
        .steps = &steps,
        .hint = [&](const std::exception_ptr& error) -> std::optional<QString> {
            if (const std::optional<FileLook> look = look_of(file_path))
                if (auto hint = hints::info_on_key_file(*look, name_of(file_path))) return to_q(*hint);
            return encrypted_file_hint(error, file_path);
        },
        .stopping_what = {},
    });
}

}  // namespace orrelin::gui
