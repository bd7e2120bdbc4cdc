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

#include "core/crelt/info.hpp"
#include "core/hybrid.hpp"
#include "core/text/json.hpp"
#include "core/keys.hpp"
#include "core/text/json_file.hpp"
#include "gui/dialogs.hpp"
#include "gui/errors.hpp"
#include "gui/main_window.hpp"
#include "gui/paths.hpp"

namespace orrelin::gui {
namespace {

QString file_name(const QString& path) {
    return QFileInfo(path).fileName();
}

// Where a file went, as the results show it: the whole path from the root.
QString absolute(const QString& path) {
    return QFileInfo(path).absoluteFilePath();
}

// A sealed key file that the typed password does not open. The frame asks again; after the last
// try it reports the original error.
struct PasswordRejected {
    std::exception_ptr original;
};

// The user's own sealed private key file, opened with the typed password.
HybridKeypair open_own_key(const QString& path, std::string_view password) {
    try {
        return load_keypair_from_file(to_fs(path), password);
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::InvalidToken) throw PasswordRejected{std::current_exception()};
        throw;
    }
}

// The password as UTF-8 in a wiped buffer; the QString copies are overwritten and emptied.
SecretString take_password(std::optional<QString>& a, std::optional<QString>& b) {
    SecretString out;
    if (a) {
        const QByteArray utf8 = a->toUtf8();
        out.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        secure_wipe(const_cast<char*>(utf8.constData()), static_cast<std::size_t>(utf8.size()));
    }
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
    QString digits = QString::number(n);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return digits;
}

// A member as the report shows it: text unchanged, anything else as the command-line tool shows it.
QString field_text(const json::Value& root, std::string_view name, const QString& fallback) {
    const json::Value* v = root.find(name);
    if (v == nullptr) return fallback;
    return QString::fromStdString(json::display(*v));
}

// At most `n` code points of `text`.
QString first_code_points(const QString& text, qsizetype n) {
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
    std::mutex mutex;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool queued = false;
    bool open = true;  // false once the operation has been reported; later figures are dropped
};

}  // namespace

void OrrelinGUI::run_operation(const Operation& op) {
    for (const RequiredInput& input : op.inputs) {
        if (!input.entry->text().trimmed().isEmpty()) continue;
        _toast(op.toast_title, input.toast, QStringLiteral("warn"));
        if (!input.status.isEmpty()) _set_status(input.status, QStringLiteral("warn"));
        _log(op.tag, input.log);
        return;
    }
    if (op.may_start && !op.may_start()) return;

    for (int attempt = 1;; ++attempt) {
        SecretString password;
        if (op.password) {
            const QString notice =
                attempt > 1
                    ? QStringLiteral("Incorrect password (try %1 of %2)").arg(attempt).arg(kPasswordTries)
                    : QString();
            PasswordAnswer answer =
                _ask_password(op.password->title, op.password->prompt, op.password->confirm, notice);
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
        const bool may_retry = op.password && attempt < kPasswordTries;
        const bool rejected =
            _run_core(op, std::string_view(password.data(), password.size()), attempt == 1, may_retry);
        if (!rejected || _close_pending) break;
        const QString rejected_line =
            QStringLiteral("Incorrect password (try %1 of %2).").arg(attempt).arg(kPasswordTries);
        _log(op.tag, rejected_line);
        _set_status(rejected_line, QStringLiteral("warn"));
    }
    if (_close_pending) {
        // A close request came in while the operation ran; honour it now that the operation's
        // frame is gone from the stack.
        _close_pending = false;
        QTimer::singleShot(0, qApp, [self = QPointer<OrrelinGUI>(this)] {
            if (self) self->_on_close();
        });
    }
}

bool OrrelinGUI::_run_core(const Operation& op, std::string_view password, bool first_try, bool may_retry) {
    auto relay = std::make_shared<ProgressRelay>();
    const Progress progress = [this, relay](std::uint64_t done, std::uint64_t total) {
        std::lock_guard lock(relay->mutex);
        relay->done = done;
        relay->total = total;
        if (relay->queued || !relay->open) return true;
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
        return true;
    };

    QEventLoop wait;
    bool reported = false;
    bool rejected = false;
    std::exception_ptr error;
    std::vector<void*> handover;
    // The outcome is reported from a queued call, not after `wait` returns: a nested loop started
    // meanwhile (a file dialog opened with Browse) would otherwise hold the report back until it ends.
    auto report = [&] {
        {
            std::lock_guard lock(relay->mutex);
            relay->open = false;
        }
        _op_running = false;
        try {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const PasswordRejected& r) {
                    rejected = may_retry && !_close_pending;
                    error = r.original;
                } catch (...) {
                }
            }
            if (rejected) {
                // Not reported: the frame asks for the password again.
            } else if (error) {
                note_rethrown_from_worker(error, handover);
                std::rethrow_exception(error);
            } else {
                _did_any_action = true;
                op.succeeded();
            }
        } catch (...) {
            try {
                _report_failure(op.tag, op.toast_title, op.failure_text, op.error_title,
                                std::current_exception());
            } catch (...) {
                // Even the failure report failed (out of memory): the busy state is still left below.
            }
        }
        _busy(false);
        reported = true;
        wait.quit();
    };

    try {
        if (first_try) op.before();
    } catch (...) {
        error = std::current_exception();
        report();
        return false;
    }
    _op_running = true;
    handover = calls_here();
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
    return rejected;
}

void OrrelinGUI::_show_progress(std::uint64_t done, std::uint64_t total) {
    if (!_op_running || total == 0) return;
    constexpr int kSteps = 1000;
    const double fraction = static_cast<double>(std::min(done, total)) / static_cast<double>(total);
    progress->setRange(0, kSteps);
    progress->setValue(static_cast<int>(fraction * kSteps));
}

void OrrelinGUI::_report_failure(const QString& tag, const QString& toast_title, const QString& failure_text,
                                 const QString& dialog_title, const std::exception_ptr& error) {
    const QString details = _format_exception(error);
    const QString friendly = _get_user_friendly_error(error);
    const QString kind = error_kind_name(error);
    _log(tag, QStringLiteral("✗ Error occurred (details below)."));
    _log(tag, details);
    _set_status(QStringLiteral("Error: %1").arg(kind), QStringLiteral("danger"));
    _toast(toast_title, failure_text + kind, QStringLiteral("danger"));
    new ErrorModal(this, dialog_title, first_code_points(details, 1800), friendly);
}

// ---------------------------------------------------------------- the four operations

void OrrelinGUI::generate_keys() {
    const QString tag = QStringLiteral("KEYS");
    const QString title = QStringLiteral("Keys");
    QString save_path;
    QString public_path;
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
                const HybridKeypair keypair = generate_hybrid_keypair();
                save_keypair_to_file(keypair, to_fs(save_path), password);
                HybridKeypair pub = public_only(keypair);
                if (pub.signing_algorithm.empty()) pub.signing_algorithm = std::string(kSigningAlgorithm);
                save_keypair_to_file(pub, to_fs(public_path), std::nullopt);
            },
        .succeeded =
            [&] {
                _log(tag, QStringLiteral("✓ Private: %1").arg(save_path));
                _log(tag, QStringLiteral("✓ Public: %1").arg(public_path));
                _share_own_key(save_path);
                _set_status(QStringLiteral("Success: keypair generated."), QStringLiteral("success"));
                _toast(title, QStringLiteral("Keypair generated successfully."), QStringLiteral("success"));
                new SuccessModal(this, QStringLiteral("Keypair Generated"),
                                 QStringLiteral("Private: %1\nPublic: %2\n\nKeep private key secure.\nShare "
                                                "public key freely.")
                                     .arg(save_path, public_path),
                                 QStringLiteral("✓"), QStringLiteral("success"), QSize(620, 380),
                                 QStringLiteral("Thank you for using Orrelin; Ulvaresk"));
            },
        .failure_text = QStringLiteral("Key generation failed: "),
        .error_title = QStringLiteral("Key Generation Failed"),
    });
}

void OrrelinGUI::encrypt_file() {
    const QString tag = QStringLiteral("ENCRYPT");
    const QString title = QStringLiteral("Encrypt");
    const QString file_path = enc_file->text().trimmed();
    const QString key_path = enc_pub->text().trimmed();
    const QString sender_priv_path = enc_sender_priv->text().trimmed();
    const QString output_path = absolute(encrypted_name(file_path));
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
                const HybridKeypair recipient = load_keypair_from_file(to_fs(key_path), std::nullopt);
                const RecipientPublicKeys keys{recipient.public_key, recipient.pqc_public_key};
                const HybridKeypair sender = open_own_key(sender_priv_path, password);
                hybrid_encrypt_file(to_fs(file_path), to_fs(output_path), keys, sender.signing_private_key,
                                    sender.ml_dsa_65_private_key, progress);
            },
        .succeeded =
            [&] {
                enc_output_label->setText(QStringLiteral("Output: %1").arg(output_path));
                _log(tag, QStringLiteral("✓ Output: %1").arg(output_path));
                _set_status(QStringLiteral("Success: encrypted to %1").arg(file_name(output_path)),
                            QStringLiteral("success"));
                _share_own_key(absolute(sender_priv_path), enc_sender_priv);
                _toast(title, QStringLiteral("Encryption successful."), QStringLiteral("success"));
                new SuccessModal(
                    this, QStringLiteral("File Encrypted"),
                    QStringLiteral("Encrypted: %1\n\nProtected by:\nX25519 (Classical)\nML-KEM-768 "
                                   "(Post-Quantum)\n\nSigned by:\nEd25519 + ML-DSA-65")
                        .arg(output_path),
                    QStringLiteral("✓"), QStringLiteral("success"), QSize(620, 420));
            },
        .failure_text = QStringLiteral("Encryption failed: "),
        .error_title = QStringLiteral("Encryption Failed"),
    });
}

void OrrelinGUI::decrypt_file() {
    const QString tag = QStringLiteral("DECRYPT");
    const QString title = QStringLiteral("Decrypt");
    const QString file_path = dec_file->text().trimmed();
    const QString key_path = dec_priv->text().trimmed();
    const QString sender_pub_path = dec_sender_pub->text().trimmed();
    const QString output_path = absolute(decrypted_name(file_path));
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
                const HybridKeypair recipient = open_own_key(key_path, password);
                const HybridKeypair sender = load_keypair_from_file(to_fs(sender_pub_path), std::nullopt);
                hybrid_decrypt_file(to_fs(file_path), to_fs(output_path), recipient,
                                    sender.signing_public_key, sender.ml_dsa_65_public_key, progress);
            },
        .succeeded =
            [&] {
                dec_output_label->setText(QStringLiteral("Output: %1").arg(output_path));
                _log(tag, QStringLiteral("✓ Output: %1").arg(output_path));
                _set_status(QStringLiteral("Success: decrypted to %1").arg(file_name(output_path)),
                            QStringLiteral("success"));
                _share_own_key(absolute(key_path), dec_priv);
                _toast(title, QStringLiteral("Decryption successful."), QStringLiteral("success"));
                new SuccessModal(this, QStringLiteral("File Decrypted"),
                                 QStringLiteral("Decrypted: %1\n\nVerification: OK (Ed25519 + ML-DSA-65)")
                                     .arg(output_path),
                                 QStringLiteral("✓"), QStringLiteral("success"), QSize(620, 360));
            },
        .failure_text = QStringLiteral("Decryption failed: "),
        .error_title = QStringLiteral("Decryption Failed"),
    });
}

void OrrelinGUI::file_info() {
    const QString tag = QStringLiteral("INFO");
    const QString title = QStringLiteral("Info");
    const QString file_path = info_file->text().trimmed();
    json::Value envelope;
    std::uint64_t encrypted_size = 0;
    std::uintmax_t total_size = 0;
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
    });
}

}  // namespace orrelin::gui
