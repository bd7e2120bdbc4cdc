// The four tab forms, their widget factories, the file choosers and the path previews.
#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>
#include <cstdio>

#include "core/fingerprint.hpp"
#include "core/hints.hpp"
#include "core/keys.hpp"
#include "gui/errors.hpp"
#include "gui/fingerprint_dialog.hpp"
#include "gui/main_window.hpp"
#include "gui/paths.hpp"

namespace orrelin::gui {
namespace {

// The cast is unchecked, so `w` must already have its vertical stack from make_stack(). That is
// why the tab builders make the stack before calling _tab_header() and _card(), and why _card()
// makes one before handing the card to its callers.
QVBoxLayout* stack_of(QWidget* w) {
    return static_cast<QVBoxLayout*>(w->layout());
}

// Return or Enter in any of a tab's path entries runs the tab's action, as its button would (not
// while the button is disabled by a running operation).
void enter_runs(QPushButton* action, std::initializer_list<PathEntry*> entries) {
    for (PathEntry* e : entries) QObject::connect(e, &QLineEdit::returnPressed, action, &QPushButton::click);
}

// Pairs of label and pattern, which _choose_file() turns into filter lines such as "Key files
// (*.key)". The first pair is the one the dialog starts with.
const QList<std::pair<QString, QString>> kKeyFilters = {{"Key files", "*.key"}, {"All files", "*.*"}};
const QList<std::pair<QString, QString>> kCreltFilters = {{"Crelt files", "*.crelt"}, {"All files", "*.*"}};

}  // namespace

// ---------------------------------------------------------------- factories

void OrrelinGUI::_tab_header(QWidget* parent, const QString& title, const QString& desc) {
    // Colours are taken from the theme in force now and do not follow later changes by themselves,
    // so each factory also records what it made in a _themed_ list. A new widget left out of those
    // lists keeps its first colours.
    const Palette& t = *current_theme;
    auto* frame = new QWidget(parent);
    frame->setAttribute(Qt::WA_TranslucentBackground);
    auto* s = make_stack(frame);
    auto* title_label = new OneLineLabel(title, frame);
    title_label->setFont(make_font(FONTS.h1));
    title_label->setAccessibleName(spoken(title));
    style_label(title_label, t.text);
    s->addWidget(title_label, 0, Qt::AlignLeft);
    auto* desc_label = new QLabel(desc, frame);
    desc_label->setFont(make_font(FONTS.body));
    style_label(desc_label, t.muted);
    // The description wraps once it reaches 650 pixels, however wide the tab is.
    desc_label->setWordWrap(true);
    desc_label->setMaximumWidth(650);
    desc_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    add_stacked(s, desc_label, 6, 0);
    add_stacked(stack_of(parent), frame, 18, 10, 18, 18);
    _themed_tab_headers.emplace_back(title_label, desc_label);
}

QFrame* OrrelinGUI::_card(QWidget* parent) {
    const Palette& t = *current_theme;
    auto* card = new QFrame(parent);
    style_frame(card, t.panel, 18, t.border);
    // The card needs its own stack before it is returned, as _path_row(), muted_label() and
    // _primary() all append to the layout of the parent they are given.
    make_stack(card);
    add_stacked(stack_of(parent), card, 6, 12, 18, 18);
    _themed_cards.emplace_back(card);
    return card;
}

// Adds a label, then a line with the entry, Browse and Clear, to the parent's stack, and returns
// the entry. Typed, dropped and browsed paths all end at _log_chosen_key(); a drop or Browse goes
// through _take_path(), typing through editingFinished below.
PathEntry* OrrelinGUI::_path_row(QWidget* parent, const QString& label, const QString& placeholder,
                                 std::function<void()> browse_cmd, std::function<void()> clear_cmd) {
    const Palette& t = *current_theme;
    auto* s = stack_of(parent);
    auto* path_label = new OneLineLabel(label, parent);
    path_label->setFont(make_font(FONTS.h2));
    style_label(path_label,
                theme_mode == QLatin1String("light") ? QStringLiteral("#0f172a") : QString(t.text));
    add_stacked(s, path_label, 14, 6, 18, 18, Qt::AlignLeft);
    _themed_path_labels.emplace_back(path_label);

    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    auto* entry = new PathEntry(parent);
    entry->setPlaceholderText(placeholder);
    // The entry is announced by its label, and the two buttons below add the label to their own
    // names. Otherwise the rows of a tab would have several buttons called just "Browse" and
    // "Clear".
    entry->setAccessibleName(label);
    entry->setFixedHeight(42);
    entry->setFont(make_font(FONTS.body));
    style_input(entry, t.input, t.border, t.text, 14);
    row->addWidget(entry, 1);
    // Capturing by reference is fine here because the lambda is used only within this call. The
    // command itself is moved into the click connection, since it has to outlive this function.
    auto make_button = [&](const QString& text, int width, std::function<void()> cmd) {
        auto* b = new QPushButton(text, parent);
        b->setFixedSize(width, 42);
        b->setFont(make_font(FONTS.h3));
        // Return belongs to the entries' returnPressed connection in enter_runs(), so the button
        // must not claim it as an automatic default.
        b->setAutoDefault(false);
        style_button(b, {t.btn_secondary, t.btn_secondary_hover, 14, 1, t.border, {}});
        connect(b, &QPushButton::clicked, this, [cmd = std::move(cmd)] { cmd(); });
        row->addSpacing(10);
        row->addWidget(b);
        return b;
    };
    auto* browse = make_button(QStringLiteral("Browse"), 110, std::move(browse_cmd));
    auto* clear = make_button(QStringLiteral("Clear"), 100, std::move(clear_cmd));
    browse->setAccessibleName(QStringLiteral("Browse: %1").arg(label));
    clear->setAccessibleName(QStringLiteral("Clear: %1").arg(label));
    add_stacked(s, row, 0, 10, 18, 18);
    connect(entry, &PathEntry::pathDropped, this,
            [this, entry](const QString& path) { _take_path(entry, path); });
    // A key file's path typed in: its fingerprint line once the typing is done, as for Browse.
    connect(entry, &QLineEdit::editingFinished, this, [this, entry] {
        // editingFinished can come again for the same text, on Return and then on losing focus.
        // Comparing with the path last handled keeps one choice to one log line: "bob_public.key"
        // is logged the first time, and the second time equals `logged_key` and is skipped. An
        // untouched entry has no such property, which reads as empty text and equals its empty
        // path.
        if (entry->text().trimmed() != entry->property("logged_key").toString()) _log_chosen_key(entry);
    });

    _themed_entries.emplace_back(entry);
    _themed_secondary_buttons.emplace_back(browse);
    _themed_secondary_buttons.emplace_back(clear);
    return entry;
}

QPushButton* OrrelinGUI::_primary(QWidget* parent, const QString& text, std::function<void()> cmd,
                                  const QString& kind) {
    // The kind picks the colours here and is stored beside the button at the end, because the
    // colours alone would not tell which set to take from another palette.
    const ButtonColours c = button_colours(*current_theme, kind);
    auto* b = new QPushButton(text, parent);
    b->setFont(make_font(FONTS.h2));
    b->setAccessibleName(spoken(text));
    b->setFixedHeight(46);
    b->setAutoDefault(false);
    style_button(b, {c.fill, c.hover, 16, c.border_width, c.border, c.text});
    connect(b, &QPushButton::clicked, this, [cmd = std::move(cmd)] { cmd(); });
    add_stacked(stack_of(parent), b, 6, 16, 18, 18);
    _themed_primary_buttons.emplace_back(b, kind);
    return b;
}

void OrrelinGUI::_clear_entry(QLineEdit* entry) {
    entry->clear();
}

namespace {
// A free function cannot reach the window's lists, so callers must add the returned label to
// _themed_muted_labels themselves. `below` is the gap under the label; there is none above it.
QLabel* muted_label(QWidget* parent, const QString& text, const Palette& t, int below) {
    auto* label = new OneLineLabel(text, parent);
    label->setFont(make_font(OrrelinGUI::FONTS.small));
    style_label(label, t.muted2);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    add_stacked(static_cast<QVBoxLayout*>(parent->layout()), label, 0, below, 18, 18);
    return label;
}
}  // namespace

// ---------------------------------------------------------------- the four tabs

void OrrelinGUI::_build_tab_keys(QWidget* parent) {
    // This comes first because the header and card are appended to this stack. The order of the
    // calls that follow is the order on screen from top to bottom.
    auto* s = make_stack(parent);
    _tab_header(
        parent, QStringLiteral("◆ Key Management"),
        QStringLiteral("Generate a new hybrid keypair. Private key is password-protected. Public key is "
                       "exported separately for sharing."));
    QFrame* card = _card(parent);
    // The lambdas capture `this` and read keys_save when clicked. They are created before
    // _path_row() has returned, so capturing the member's value here would give them the pointer
    // from before the assignment. The other tabs rely on the same thing.
    keys_save = _path_row(
        card, QStringLiteral("Private key output path"), QStringLiteral("Example: alice.key"),
        [this] { _browse_save_key(); }, [this] { _clear_entry(keys_save); });
    keys_public_hint = muted_label(card, QStringLiteral("Public key will be saved as: <name>_public.key"),
                                   *current_theme, 10);
    _themed_muted_labels.emplace_back(keys_public_hint);
    btn_keys = _primary(card, QStringLiteral("⊛ Generate Keypair"), [this] { generate_keys(); });
    // Must come after both the button and the entries exist, as it connects the pointers it is
    // given.
    enter_runs(btn_keys, {keys_save});
    // The stretch takes up the spare height, so the header and card stay at the top instead of
    // spreading out.
    s->addStretch(1);
}

void OrrelinGUI::_build_tab_encrypt(QWidget* parent) {
    auto* s = make_stack(parent);
    _tab_header(
        parent, QStringLiteral("⟳ Encrypt File"),
        QStringLiteral("Select a file and recipient public key. Output will be saved as <filename>.crelt"));
    QFrame* card = _card(parent);
    enc_file = _path_row(
        card, QStringLiteral("File to encrypt"), QStringLiteral("Choose any file"),
        [this] { _browse_enc_file(); }, [this] { _clear_entry(enc_file); });
    // _log_chosen_key() recognises this entry and dec_sender_pub by pointer as the places for
    // someone else's public key. Another entry of that sort has to be added to its test, or
    // unsuitable files chosen there go unremarked.
    enc_pub = _path_row(
        card, QStringLiteral("Recipient public key"), QStringLiteral("Example: bob_public.key"),
        [this] { _browse_enc_key(); }, [this] { _clear_entry(enc_pub); });
    enc_sender_priv = _path_row(
        card, QStringLiteral("Your private key (signing)"), QStringLiteral("Example: alice.key"),
        [this] { _browse_enc_sender_priv_key(); }, [this] { _clear_entry(enc_sender_priv); });
    // Holds this text until _update_preview() replaces it for a path that was browsed or dropped
    // into enc_file.
    enc_output_label = muted_label(card, QStringLiteral("Output: not generated yet"), *current_theme, 6);
    _themed_muted_labels.emplace_back(enc_output_label);
    btn_enc = _primary(card, QStringLiteral("⟳ Encrypt File"), [this] { encrypt_file(); });
    enter_runs(btn_enc, {enc_file, enc_pub, enc_sender_priv});
    s->addStretch(1);
}

void OrrelinGUI::_build_tab_decrypt(QWidget* parent) {
    auto* s = make_stack(parent);
    _tab_header(
        parent, QStringLiteral("⟲ Decrypt File"),
        QStringLiteral("Select a .crelt file and your private key. You will be prompted for your password."));
    QFrame* card = _card(parent);
    dec_file = _path_row(
        card, QStringLiteral("Crelt file"), QStringLiteral("Example: secret.crelt"),
        [this] { _browse_dec_file(); }, [this] { _clear_entry(dec_file); });
    dec_priv = _path_row(
        card, QStringLiteral("Your private key"), QStringLiteral("Example: alice.key"),
        [this] { _browse_dec_key(); }, [this] { _clear_entry(dec_priv); });
    dec_sender_pub = _path_row(
        card, QStringLiteral("Sender public key"), QStringLiteral("Example: sender_public.key"),
        [this] { _browse_dec_sender_pub_key(); }, [this] { _clear_entry(dec_sender_pub); });
    dec_output_label = muted_label(card, QStringLiteral("Output: not generated yet"), *current_theme, 6);
    _themed_muted_labels.emplace_back(dec_output_label);
    btn_dec = _primary(card, QStringLiteral("⟲ Decrypt File"), [this] { decrypt_file(); });
    enter_runs(btn_dec, {dec_file, dec_priv, dec_sender_pub});
    s->addStretch(1);
}

void OrrelinGUI::_build_tab_info(QWidget* parent) {
    auto* s = make_stack(parent);
    _tab_header(
        parent, QStringLiteral("◉ File Information"),
        QStringLiteral("Read metadata from a .crelt file to see encryption algorithm and payload size."));
    QFrame* card = _card(parent);
    info_file = _path_row(
        card, QStringLiteral("Crelt file"), QStringLiteral("Example: file.crelt"),
        [this] { _browse_info_file(); }, [this] { _clear_entry(info_file); });
    // The "border" kind gives this button the secondary fill with a one-pixel outline, while the
    // main actions of the other tabs are filled. The tab writes no file, so it has no output
    // label.
    btn_info = _primary(
        card, QStringLiteral("◎ Read Crelt Info"), [this] { file_info(); }, QStringLiteral("border"));
    enter_runs(btn_info, {info_file});
    s->addStretch(1);
}

// ---------------------------------------------------------------- file dialogs

std::optional<QString> OrrelinGUI::_safe_dialog(const std::function<QString()>& dialog_fn) {
    // Runs `dialog_fn` with this window brought forward and its child windows taken off the top.
    // The result has three cases: a path, empty text when the chooser returned none, and nullopt
    // when it threw and the error has been reported here.
    set_stay_on_top(this, false);
    raise();
    activateWindow();
    setFocus(Qt::OtherFocusReason);
    // Open dialogs and toasts must not cover the file dialog. (A dialog that holds the application's
    // modal input keeps it: Qt gives input to the newest modal window, which is the file dialog.)
    struct Remembered {
        // Events are processed while the list is held, so a window may be destroyed meanwhile.
        // QPointer then becomes null, where a plain pointer would dangle.
        QPointer<QWidget> window;
        bool on_top;
    };
    std::vector<Remembered> remembered;
    for (QObject* child : children()) {
        auto* w = qobject_cast<QWidget*>(child);
        // Ordinary child widgets such as the tab area are skipped; only children that are windows
        // of their own can lie over the file dialog.
        if (w == nullptr || !w->isWindow()) continue;
        const bool on_top = is_stay_on_top(w);
        if (on_top) set_stay_on_top(w, false);
        remembered.push_back({w, on_top});
    }
    // Pending layout work and window changes are carried out now, before the chooser blocks in its
    // own loop.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
    // A window that has gone meanwhile (an expired toast) is skipped.
    auto restore = [&remembered] {
        for (auto& r : remembered)
            if (r.on_top && r.window) set_stay_on_top(r.window, true);
    };
    // Takes an exception_ptr so that one reporter serves both platform branches: macOS keeps the
    // error for later, the other branch passes the one being handled. Both call it after
    // restore(), so the toast appears once the older windows are back on top.
    auto report = [this](const std::exception_ptr& error) {
        _log(QStringLiteral("SYSTEM"),
             QStringLiteral("File dialog error: %1: %2").arg(error_kind_name(error), error_message(error)));
        _set_status(QStringLiteral("Browse failed"), QStringLiteral("danger"));
        _toast(QStringLiteral("Browse Failed"), QStringLiteral("Could not open file dialog"),
               QStringLiteral("danger"));
    };
#if defined(Q_OS_MACOS)
    // The native panel runs its own modal loop; start it from an idle callback, not inside a button's
    // handler.
    std::optional<QString> value;
    // An exception must not leave a callback run by Qt's event loop. It is stored here and
    // reported once the loop has ended. The callback refers to these locals, which stay alive
    // because the function does not return before it has run.
    std::exception_ptr error;
    bool done = false;
    QEventLoop wait;
    QTimer::singleShot(0, this, [&] {
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
        try {
            value = dialog_fn();
        } catch (...) {
            error = std::current_exception();
        }
        restore();
        done = true;
        wait.quit();
    });
    // quit() has no effect on a loop that has not started, so exec() after a finished callback
    // would wait forever. The flag rules that out.
    if (!done) wait.exec();
    if (error) {
        report(error);
        return std::nullopt;
    }
    return value;
#else
    // A ToolkitError is reported to the user and ends as nullopt. Anything else is passed on after
    // the windows are restored, and _browse() writes it to standard error. restore() stands on
    // each path because the child windows would otherwise stay lowered.
    try {
        QString value = dialog_fn();
        restore();
        return value;
    } catch (const ToolkitError&) {
        restore();
        report(std::current_exception());
        return std::nullopt;
    } catch (...) {
        restore();
        throw;
    }
#endif
}

// Returns the chosen path, or empty text if the dialog was cancelled or gave no file.
QString OrrelinGUI::_choose_file(const FileRequest& request) {
    QFileDialog dialog(this, request.title);
    dialog.resize(760, 500);
    dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Saving must accept a name that does not exist yet; opening insists on a file that does.
    dialog.setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    QStringList filters;
    for (const auto& [label, pattern] : request.filters)
        // "*.*" means every file, also one without a dot in its name.
        filters << QStringLiteral("%1 (%2)").arg(
            label, pattern == QLatin1String("*.*") ? QStringLiteral("*") : pattern);
    dialog.setNameFilters(filters);
    // With no folder to suggest, the dialog keeps its own starting place.
    if (!request.directory.isEmpty()) dialog.setDirectory(request.directory);
    if (request.save) {
        QString suffix = request.default_extension;
        // ".key" becomes "key". With that suffix set, a name typed without one, such as "alice",
        // comes back as "alice.key".
        if (suffix.startsWith(QLatin1Char('.'))) suffix.remove(0, 1);
        dialog.setDefaultSuffix(suffix);
        // Set after the directory, so the bare suggested name is taken to be in that folder.
        dialog.selectFile(request.initial_file);
    }
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

void OrrelinGUI::_browse(PathEntry* entry, const FileRequest& request) {
    try {
        // The request is constant and says nothing about the folder, so a copy is completed with
        // one that fits this entry.
        FileRequest in_folder = request;
        in_folder.directory = _dialog_folder(entry);
        // `file_chooser`, when set, stands in for the built-in dialog. It gets the same completed
        // request and runs under the same window handling and error reports.
        const auto chosen =
            _safe_dialog([&] { return file_chooser ? file_chooser(in_folder) : _choose_file(in_folder); });
        // Covers both a reported failure and a cancelled dialog. The entry, its preview and the
        // remembered folder stay as they were.
        if (!chosen || chosen->isEmpty()) return;
        // The folder is shared by all entries: after a key is picked in one, an empty entry on
        // another tab opens its dialog in the same place.
        _last_folder = QFileInfo(*chosen).absolutePath();
        _take_path(entry, *chosen);
    } catch (const std::exception& e) {
        // As an event loop does with a failed callback: report on standard error and keep running.
        std::fprintf(stderr, "Exception in browse handler: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Exception in browse handler\n");
    }
}

// Picks the starting folder: the typed path if it is a folder, else the folder holding it, else
// the one last used. For "/data/keys/alice.key" that is "/data/keys", even if alice.key does not
// exist. Empty text means no suggestion.
QString OrrelinGUI::_dialog_folder(const PathEntry* entry) const {
    const QString typed = entry->text().trimmed();
    if (!typed.isEmpty()) {
        const QFileInfo info(typed);
        const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
        // The typed path may name a folder that is not there; in that case it is ignored in favour
        // of the last one used. A bare file name resolves against the working directory.
        if (QFileInfo(folder).isDir()) return folder;
    }
    return QFileInfo(_last_folder).isDir() ? _last_folder : QString();
}

// setText() does not emit editingFinished, so the preview and the log line have to be triggered by
// hand. _log_chosen_key() also stores the path, which keeps a later editingFinished from logging
// it twice.
void OrrelinGUI::_take_path(PathEntry* entry, const QString& path) {
    entry->setText(path);
    _update_preview(entry);
    _log_chosen_key(entry);
}

// ---------------------------------------------------------------- fingerprints

QString OrrelinGUI::_tag_of(const PathEntry* entry) const {
    // The tags go by position, so _tab_forms must hold the forms in this order: keys, encrypt,
    // decrypt, info. An entry that lies in none of them is logged as SYSTEM.
    const QString tags[] = {QStringLiteral("KEYS"), QStringLiteral("ENCRYPT"), QStringLiteral("DECRYPT"),
                            QStringLiteral("INFO")};
    for (std::size_t i = 0; i < _tab_forms.size() && i < 4; ++i)
        if (_tab_forms[i]->isAncestorOf(entry)) return tags[i];
    return QStringLiteral("SYSTEM");
}

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The fingerprint of a plain key file, or why it has none (the error's message, naming the key).
std::string fingerprint_or_reason(const QString& path, bool& ok) {
    // Set to true only after the fingerprint exists, so `ok` tells the caller which of the two
    // kinds of text came back. Without a message, the reason is the error's name alone, with no
    // colon after it.
    ok = false;
    try {
        const std::string fp = key_fingerprint(load_keypair_from_file(to_fs(path), std::nullopt));
        ok = true;
        return fp;
    } catch (const Error& e) {
        return std::string(e.name()) + (e.message().empty() ? "" : ": " + e.message());
    }
}

}  // namespace

void OrrelinGUI::_log_chosen_key(PathEntry* entry) {
    const QString path = entry->text().trimmed();
    // Stored before anything can return, so files that are unreadable or unsuitable also count as
    // handled and are not tried again until the text changes. Empty text is stored too, so the
    // same path entered later is logged afresh.
    entry->setProperty("logged_key", path);
    if (path.isEmpty()) return;
    const bool public_slot = entry == enc_pub || entry == dec_sender_pub;
    const QString name = QFileInfo(path).fileName();
    FileLook look{};
    try {
        look = look_at_file(to_fs(path));
    } catch (const Error& e) {
        // Only a slot that takes a public key owes a line on a file it cannot read.
        if (public_slot)
            _log(_tag_of(entry),
                 QStringLiteral("No fingerprint for %1: %2").arg(name, q(std::string(e.name()))));
        return;
    }
    // A public key gets its line in whichever entry it was put, including one meant for a private
    // key, since no password is needed to read it.
    if (look == FileLook::PublicKeyFile) {
        bool ok = false;
        const std::string text = fingerprint_or_reason(path, ok);
        _log(_tag_of(entry), ok ? QStringLiteral("Fingerprint of %1: %2").arg(name, q(text))
                                : QStringLiteral("No fingerprint for %1: %2").arg(name, q(text)));
        return;
    }
    if (!public_slot) return;  // a sealed key shows its fingerprint once it has been opened
    // Reached only in a public key entry with some other sort of file. The hint explains the
    // mismatch; if there is none to give, nothing is logged.
    if (const auto why = hints::wrong_file(hints::Slot::OtherPublicKey, look, name.toStdString()))
        _log(_tag_of(entry), QStringLiteral("No fingerprint for %1: %2").arg(name, q(*why)));
}

// Unlike _log_chosen_key(), this answers a direct request, so every early return also shows a
// toast, even for an empty entry or a cancelled password. The file's look decides the route:
// refuse it, ask for a password, or load it directly.
void OrrelinGUI::_show_fingerprint(PathEntry* entry) {
    const QString tag = _tag_of(entry);
    const QString path = entry->text().trimmed();
    const QString title = QStringLiteral("Fingerprint");
    if (path.isEmpty()) {
        _toast(title, QStringLiteral("Please select a key file first."), QStringLiteral("warn"));
        return;
    }
    const QString name = QFileInfo(path).fileName();
    std::string fingerprint;
    try {
        const FileLook look = look_at_file(to_fs(path));
        if (look == FileLook::CreltFile || look == FileLook::Other) {
            const QString why = QStringLiteral("'%1' is not a key file, so it has no fingerprint.").arg(name);
            _log(tag, why);
            _toast(title, why, QStringLiteral("warn"));
            return;
        }
        if (look == FileLook::SealedKeyFile) {
            PasswordAnswer answer =
                _ask_password(QStringLiteral("Key Fingerprint"),
                              QStringLiteral("Enter the password of %1 to show its fingerprint.").arg(name));
            // A password of nothing but spaces is treated like a closed prompt, and the file is
            // not opened.
            if (!answer.value || answer.value->trimmed().isEmpty()) {
                _toast(title, QStringLiteral("Cancelled."), QStringLiteral("warn"));
                return;
            }
            const QByteArray pw = answer.value->toUtf8();
            // The typed text is overwritten as soon as its UTF-8 form exists, so `answer` no
            // longer holds the password while the key is being opened.
            answer.value->fill(QLatin1Char('\0'));
            try {
                fingerprint = key_fingerprint(load_keypair_from_file(
                    to_fs(path), std::string_view(pw.constData(), std::size_t(pw.size()))));
            } catch (const Error& e) {
                // The wipe after the try block is not reached when loading throws, so it is
                // repeated here before the rethrow or return. `pw` is const and not copied, so
                // this pointer is to its own buffer.
                secure_wipe(const_cast<char*>(pw.constData()), std::size_t(pw.size()));
                // InvalidToken is taken as a wrong password and gets its own hint. Other errors go
                // on to the outer handler, which names them.
                if (e.kind() != ErrorKind::InvalidToken) throw;
                _log(tag, q(hints::wrong_password(name.toStdString())));
                _toast(title, QStringLiteral("Incorrect password."), QStringLiteral("danger"));
                return;
            }
            secure_wipe(const_cast<char*>(pw.constData()), std::size_t(pw.size()));
        } else {
            fingerprint = key_fingerprint(load_keypair_from_file(to_fs(path), std::nullopt));
        }
    } catch (const Error& e) {
        const QString why = QStringLiteral("No fingerprint for %1: %2%3")
                                .arg(name, q(std::string(e.name())),
                                     e.message().empty() ? QString() : QStringLiteral(": ") + q(e.message()));
        _log(tag, why);
        _toast(title, why, QStringLiteral("danger"));
        return;
    }
    _log(tag, QStringLiteral("Fingerprint of %1: %2").arg(name, q(fingerprint)));
    new FingerprintModal(this, name, q(fingerprint));
}

// Entries are told apart by pointer, and those without an output name, such as the key entries,
// fall through unchanged. An empty path leaves the last preview standing.
void OrrelinGUI::_update_preview(PathEntry* entry) {
    const QString path = entry->text().trimmed();
    if (path.isEmpty()) return;
    if (entry == keys_save)
        keys_public_hint->setText(QStringLiteral("Public key will be saved as: %1")
                                      .arg(QFileInfo(public_key_name(path)).fileName()));
    else if (entry == enc_file)
        enc_output_label->setText(QStringLiteral("Output: %1").arg(encrypted_name(path)));
    else if (entry == dec_file)
        dec_output_label->setText(QStringLiteral("Output: %1").arg(decrypted_name(path)));
}

// The fields are given by position: save, title, filters, default extension, suggested name,
// folder. The folder is left empty because _browse() fills it in.
void OrrelinGUI::_browse_save_key() {
    _browse(keys_save, {true,
                        QStringLiteral("Save keypair as"),
                        kKeyFilters,
                        QStringLiteral(".key"),
                        QStringLiteral("my_keys.key"),
                        {}});
}
// Any file can be encrypted, so no narrower filter is offered. Like the other open requests, it
// leaves the extension and suggested name empty, as _choose_file() reads them only when saving.
void OrrelinGUI::_browse_enc_file() {
    _browse(enc_file, {false, QStringLiteral("Select file to encrypt"), {{"All files", "*.*"}}, {}, {}, {}});
}
void OrrelinGUI::_browse_enc_key() {
    _browse(enc_pub, {false, QStringLiteral("Select recipient public key"), kKeyFilters, {}, {}, {}});
}
void OrrelinGUI::_browse_enc_sender_priv_key() {
    _browse(enc_sender_priv,
            {false, QStringLiteral("Select your private key for signing"), kKeyFilters, {}, {}, {}});
}
void OrrelinGUI::_browse_dec_file() {
    _browse(dec_file, {false, QStringLiteral("Select crelt file"), kCreltFilters, {}, {}, {}});
}
void OrrelinGUI::_browse_dec_key() {
    _browse(dec_priv, {false, QStringLiteral("Select your private key"), kKeyFilters, {}, {}, {}});
}
void OrrelinGUI::_browse_dec_sender_pub_key() {
    _browse(dec_sender_pub, {false, QStringLiteral("Select sender public key"), kKeyFilters, {}, {}, {}});
}
void OrrelinGUI::_browse_info_file() {
    _browse(info_file, {false, QStringLiteral("Select crelt file"), kCreltFilters, {}, {}, {}});
}

}  // namespace orrelin::gui
