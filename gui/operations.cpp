// The four operations behind the action buttons. Each runs its core call on a worker thread while
// the window keeps repainting; every other step, and every report, happens on the GUI thread.
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/hybrid.hpp"
#include "core/json.hpp"
#include "core/keys.hpp"
#include "gui/dialogs.hpp"
#include "gui/errors.hpp"
#include "gui/main_window.hpp"

namespace orrelin::gui {
namespace {

std::filesystem::path to_fs(const QString& path) {
#if defined(_WIN32)
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

QString file_name(const QString& path) {
    return QFileInfo(path).fileName();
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

QString field_text(const json::Value& root, std::string_view name, const QString& fallback) {
    const json::Value* v = root.find(name);
    if (v == nullptr) return fallback;
    if (v->is_string()) return QString::fromStdString(v->as_string());
    if (v->is_number()) return QString::fromStdString(v->as_number().text);
    std::string out;
    json::append_value(out, *v);
    return QString::fromStdString(out);
}

// At most `n` code points of `text`.
QString first_code_points(const QString& text, qsizetype n) {
    const QList<uint> ucs4 = text.toUcs4();
    if (ucs4.size() <= n) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.constData()), n);
}

}  // namespace

void OrrelinGUI::_run_off_thread(const std::function<void()>& work) {
    std::exception_ptr error;
    QEventLoop wait;
    _op_running = true;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        QMetaObject::invokeMethod(&wait, "quit", Qt::QueuedConnection);
    });
    wait.exec();
    worker.join();
    _op_running = false;
    if (error) {
        note_rethrown_from_worker(error);
        std::rethrow_exception(error);
    }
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

namespace {
// Leaves the busy state, then honours a close request that came in while the operation ran.
struct LeaveBusy {
    OrrelinGUI* gui;
    bool* close_pending;
    ~LeaveBusy() {
        try {
            gui->_busy(false);
        } catch (...) {
        }
        if (*close_pending) {
            *close_pending = false;
            QTimer::singleShot(0, gui, [g = gui] { g->_on_close(); });
        }
    }
};
}  // namespace

void OrrelinGUI::generate_keys() {
    const QString tag = QStringLiteral("KEYS");
    const QString path = keys_save->text().trimmed();
    if (path.isEmpty()) {
        _toast(QStringLiteral("Keys"), QStringLiteral("Please select an output path first."),
               QStringLiteral("warn"));
        _set_status(QStringLiteral("Cancelled: no output path selected."), QStringLiteral("warn"));
        _log(tag, QStringLiteral("Cancelled; no output path."));
        return;
    }
    PasswordAnswer answer =
        _ask_password(QStringLiteral("Generate Keys"),
                      QStringLiteral("Create a strong password for your private key."), true);
    if (!answer.value || answer.value->isEmpty()) {
        take_password(answer.value, answer.confirm_value);
        _toast(QStringLiteral("Keys"), QStringLiteral("Cancelled."), QStringLiteral("warn"));
        _log(tag, QStringLiteral("Cancelled; no password entered."));
        return;
    }
    if (answer.value != answer.confirm_value) {
        take_password(answer.value, answer.confirm_value);
        _toast(QStringLiteral("Keys"), QStringLiteral("Passwords do not match."), QStringLiteral("danger"));
        _log(tag, QStringLiteral("Error; password mismatch."));
        new ErrorModal(this, QStringLiteral("Password Mismatch"),
                       QStringLiteral("The passwords you entered do not match.\nPlease try again."));
        return;
    }
    const SecretString password = take_password(answer.value, answer.confirm_value);

    _busy(true, QStringLiteral("Generating quantum-resistant keypair…"));
    LeaveBusy leave{this, &_close_pending};
    try {
        QString save_path = path;
        if (!save_path.endsWith(QLatin1String(".key"))) save_path += QStringLiteral(".key");
        _log(tag, QStringLiteral("Generating keypair: %1").arg(save_path));
        const QString public_path = save_path.chopped(4) + QStringLiteral("_public.key");
        _run_off_thread([&] {
            const HybridKeypair keypair = generate_hybrid_keypair();
            save_keypair_to_file(keypair, to_fs(save_path),
                                 std::string_view(password.data(), password.size()));
            HybridKeypair pub = public_only(keypair);
            if (pub.signing_algorithm.empty()) pub.signing_algorithm = std::string(kSigningAlgorithm);
            save_keypair_to_file(pub, to_fs(public_path), std::nullopt);
        });
        _did_any_action = true;
        _log(tag, QStringLiteral("✓ Private: %1").arg(file_name(save_path)));
        _log(tag, QStringLiteral("✓ Public: %1").arg(file_name(public_path)));
        _set_status(QStringLiteral("Success: keypair generated."), QStringLiteral("success"));
        _toast(QStringLiteral("Keys"), QStringLiteral("Keypair generated successfully."),
               QStringLiteral("success"));
        new SuccessModal(
            this, QStringLiteral("Keypair Generated"),
            QStringLiteral("Private: %1\nPublic: %2\n\nKeep private key secure.\nShare public key freely.")
                .arg(file_name(save_path), file_name(public_path)),
            QStringLiteral("✓"), QStringLiteral("success"), QSize(620, 380),
            QStringLiteral("Thank you for using Orrelin; Ulvaresk"));
    } catch (...) {
        try {
            _report_failure(tag, QStringLiteral("Keys"), QStringLiteral("Key generation failed: "),
                            QStringLiteral("Key Generation Failed"), std::current_exception());
        } catch (...) {
        }
    }
}

void OrrelinGUI::encrypt_file() {
    const QString tag = QStringLiteral("ENCRYPT");
    const QString file_path = enc_file->text().trimmed();
    const QString key_path = enc_pub->text().trimmed();
    const QString sender_priv_path = enc_sender_priv->text().trimmed();
    const QString title = QStringLiteral("Encrypt");
    if (file_path.isEmpty()) {
        _toast(title, QStringLiteral("Please select a file to encrypt."), QStringLiteral("warn"));
        _log(tag, QStringLiteral("Cancelled; no file selected."));
        return;
    }
    if (key_path.isEmpty()) {
        _toast(title, QStringLiteral("Please select recipient public key."), QStringLiteral("warn"));
        _log(tag, QStringLiteral("Cancelled; no recipient key."));
        return;
    }
    if (sender_priv_path.isEmpty()) {
        _toast(title, QStringLiteral("Please select your private key for signing."), QStringLiteral("warn"));
        _log(tag, QStringLiteral("Cancelled; no sender private key for signing."));
        return;
    }
    PasswordAnswer answer =
        _ask_password(QStringLiteral("Encrypt File"),
                      QStringLiteral("Enter your private key password (used to sign)."), false);
    if (!answer.value || answer.value->isEmpty()) {
        take_password(answer.value, answer.confirm_value);
        _toast(title, QStringLiteral("Cancelled."), QStringLiteral("warn"));
        _log(tag, QStringLiteral("Cancelled; no sender password."));
        return;
    }
    const SecretString password = take_password(answer.value, answer.confirm_value);

    _busy(true, QStringLiteral("Encrypting with hybrid post-quantum crypto…"));
    LeaveBusy leave{this, &_close_pending};
    try {
        _log(tag, QStringLiteral("File: %1").arg(file_name(file_path)));
        _log(tag, QStringLiteral("Recipient key: %1").arg(file_name(key_path)));
        _log(tag, QStringLiteral("Signing key: %1").arg(file_name(sender_priv_path)));
        const QString output_path = file_path + QStringLiteral(".crelt");
        _run_off_thread([&] {
            const HybridKeypair recipient = load_keypair_from_file(to_fs(key_path), std::nullopt);
            const RecipientPublicKeys keys{recipient.public_key, recipient.pqc_public_key};
            const HybridKeypair sender = load_keypair_from_file(
                to_fs(sender_priv_path), std::string_view(password.data(), password.size()));
            hybrid_encrypt_file(to_fs(file_path), to_fs(output_path), keys, sender.signing_private_key,
                                sender.ml_dsa_65_private_key);
        });
        enc_output_label->setText(QStringLiteral("Output: %1").arg(output_path));
        _log(tag, QStringLiteral("✓ Output: %1").arg(file_name(output_path)));
        _set_status(QStringLiteral("Success: encrypted to %1").arg(file_name(output_path)),
                    QStringLiteral("success"));
        _toast(title, QStringLiteral("Encryption successful."), QStringLiteral("success"));
        _did_any_action = true;
        new SuccessModal(
            this, QStringLiteral("File Encrypted"),
            QStringLiteral("Encrypted: %1\n\nProtected by:\nX25519 (Classical)\nML-KEM-768 (Post-Quantum)"
                           "\n\nSigned by:\nEd25519 + ML-DSA-65")
                .arg(file_name(output_path)),
            QStringLiteral("✓"), QStringLiteral("success"), QSize(620, 420));
    } catch (...) {
        try {
            _report_failure(tag, title, QStringLiteral("Encryption failed: "),
                            QStringLiteral("Encryption Failed"), std::current_exception());
        } catch (...) {
        }
    }
}

void OrrelinGUI::decrypt_file() {
    const QString tag = QStringLiteral("DECRYPT");
    const QString file_path = dec_file->text().trimmed();
    const QString key_path = dec_priv->text().trimmed();
    const QString sender_pub_path = dec_sender_pub->text().trimmed();
    const QString title = QStringLiteral("Decrypt");
    if (file_path.isEmpty()) {
        _toast(title, QStringLiteral("Please select a crelt file."), QStringLiteral("warn"));
        _log(tag, QStringLiteral("Cancelled; no crelt file."));
        return;
    }
    if (key_path.isEmpty()) {
        _toast(title, QStringLiteral("Please select your private key."), QStringLiteral("warn"));
        _log(tag, QStringLiteral("Cancelled; no private key."));
        return;
    }
    if (sender_pub_path.isEmpty()) {
        _toast(title, QStringLiteral("Please select the sender public key."), QStringLiteral("warn"));
        _log(tag, QStringLiteral("Cancelled; no sender public key."));
        return;
    }
    PasswordAnswer answer = _ask_password(QStringLiteral("Decrypt File"),
                                          QStringLiteral("Enter your private key password."), false);
    if (!answer.value || answer.value->isEmpty()) {
        take_password(answer.value, answer.confirm_value);
        _toast(title, QStringLiteral("Cancelled."), QStringLiteral("warn"));
        _log(tag, QStringLiteral("Cancelled; no password."));
        return;
    }
    const SecretString password = take_password(answer.value, answer.confirm_value);

    _busy(true, QStringLiteral("Decrypting with hybrid verification…"));
    LeaveBusy leave{this, &_close_pending};
    try {
        _log(tag, QStringLiteral("Crelt: %1").arg(file_name(file_path)));
        _log(tag, QStringLiteral("Private key: %1").arg(file_name(key_path)));
        _log(tag, QStringLiteral("Sender pubkey: %1").arg(file_name(sender_pub_path)));
        QString output_path = file_path;
        output_path.remove(QStringLiteral(".crelt"));
        if (output_path == file_path) output_path = file_path + QStringLiteral(".decrypted");
        _run_off_thread([&] {
            const HybridKeypair recipient =
                load_keypair_from_file(to_fs(key_path), std::string_view(password.data(), password.size()));
            const HybridKeypair sender = load_keypair_from_file(to_fs(sender_pub_path), std::nullopt);
            hybrid_decrypt_file(to_fs(file_path), to_fs(output_path), recipient, sender.signing_public_key,
                                sender.ml_dsa_65_public_key);
        });
        dec_output_label->setText(QStringLiteral("Output: %1").arg(output_path));
        _log(tag, QStringLiteral("✓ Output: %1").arg(file_name(output_path)));
        _set_status(QStringLiteral("Success: decrypted to %1").arg(file_name(output_path)),
                    QStringLiteral("success"));
        _toast(title, QStringLiteral("Decryption successful."), QStringLiteral("success"));
        _did_any_action = true;
        new SuccessModal(this, QStringLiteral("File Decrypted"),
                         QStringLiteral("Decrypted: %1\n\nVerification: OK (Ed25519 + ML-DSA-65)")
                             .arg(file_name(output_path)),
                         QStringLiteral("✓"), QStringLiteral("success"), QSize(620, 360));
    } catch (...) {
        try {
            _report_failure(tag, title, QStringLiteral("Decryption failed: "),
                            QStringLiteral("Decryption Failed"), std::current_exception());
        } catch (...) {
        }
    }
}

void OrrelinGUI::file_info() {
    const QString tag = QStringLiteral("INFO");
    const QString title = QStringLiteral("Info");
    const QString file_path = info_file->text().trimmed();
    if (file_path.isEmpty()) {
        _toast(title, QStringLiteral("Please select a crelt file."), QStringLiteral("warn"));
        _log(tag, QStringLiteral("Cancelled; no file selected."));
        return;
    }
    _busy(true, QStringLiteral("Reading crelt metadata…"));
    LeaveBusy leave{this, &_close_pending};
    try {
        _log(tag, QStringLiteral("Reading: %1").arg(file_name(file_path)));
        json::Value envelope;
        std::size_t encrypted_size = 0;
        std::uintmax_t total_size = 0;
        _run_off_thread([&] {
            const std::filesystem::path path = to_fs(file_path);
            const std::string text = files::read_text(path);
            total_size = text.size();
            envelope = json::parse(text);
            const json::Value* data = envelope.find("encrypted_data");
            if (data == nullptr) fail(ErrorKind::MissingField, "encrypted_data");
            if (!data->is_string()) fail(ErrorKind::WrongType, "encrypted_data is not a string");
            encrypted_size = base64::decode(data->as_string()).size();
        });
        const QString algo = field_text(envelope, "algorithm", QStringLiteral("unknown"));
        const QString signing_algo = field_text(envelope, "signing_algorithm", QStringLiteral("unknown"));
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
                .arg(file_name(file_path), grouped(total_size), QLatin1String(kb), grouped(encrypted_size),
                     format_ver, tool_ver, algo, signing_algo);
        _set_status(QStringLiteral("Success: crelt info loaded."), QStringLiteral("success"));
        _toast(title, QStringLiteral("Crelt info loaded."), QStringLiteral("success"));
        _did_any_action = true;
        new SuccessModal(this, QStringLiteral("Crelt Information"), report, QStringLiteral("i"),
                         QStringLiteral("neutral"), QSize(640, 479));
    } catch (...) {
        try {
            _report_failure(tag, title, QStringLiteral("Failed to read crelt info: "),
                            QStringLiteral("Failed to Read Crelt"), std::current_exception());
        } catch (...) {
        }
    }
}

}  // namespace orrelin::gui
