// The application's one window: top bar, sidebar with the activity log, tab view, status bar,
// the theme switch, the four operations and the close sequence.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTabWidget>
#include <QWidget>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/progress.hpp"
#include "gui/dialogs.hpp"
#include "gui/errors.hpp"
#include "gui/theme.hpp"
#include "gui/widgets.hpp"

namespace orrelin::gui {

// What the password dialog answered: both absent when cancelled.
struct PasswordAnswer {
    std::optional<QString> value;
    std::optional<QString> confirm_value;
};

// The settings of one native file dialog.
struct FileRequest {
    bool save = false;
    QString title;
    QList<std::pair<QString, QString>> filters;  // (label, pattern), in order
    QString default_extension;                   // save only, e.g. ".key"
    QString initial_file;                        // save only
    QString directory;                           // where the dialog opens; empty: the toolkit's choice
};

// A form entry that an operation needs, and what it reports when the entry is empty.
struct RequiredInput {
    PathEntry* entry;
    QString toast;
    QString log;
    QString status;  // empty: no status line
};

// The password dialog an operation opens, and its log line when no password comes back.
struct PasswordRequest {
    QString title;
    QString prompt;
    bool confirm = false;
    QString cancel_log;
};

// The parts in which the four operations differ; `OrrelinGUI::run_operation` puts the shared frame
// around them (form checks, password, busy state, the core on a worker thread, the reports).
struct Operation {
    QString tag;          // activity-log tag
    QString toast_title;  // title of every toast of the operation
    std::vector<RequiredInput> inputs;
    // Runs after the form checks and before the password dialog; false ends the operation (it has
    // reported why).
    std::function<bool()> may_start;
    std::optional<PasswordRequest> password;
    QString busy_message;
    // GUI thread, first step of the guarded block: the operation's opening log lines.
    std::function<void()> before;
    // Worker thread: the core calls, and nothing that touches a widget.
    std::function<void(std::string_view password, const Progress& progress)> work;
    // GUI thread, after `work` succeeded: the success report (the flag `_did_any_action` is set
    // by the frame).
    std::function<void()> succeeded;
    QString failure_text;  // the failure toast's text, followed by the error kind
    QString error_title;
    // Where the operation is, for the trace of a failure (absent: the trace names no steps).
    StepTrail* steps = nullptr;
    // GUI thread, after the error path's log lines: a plain-word line on what to do (absent: none).
    std::function<std::optional<QString>(const std::exception_ptr&)> hint;
    // A long operation that Escape or a close request may stop: what it is doing, as in
    // "Stop encrypting?" (empty: it cannot be stopped).
    QString stopping_what;
};

// The tab view's style: body, segmented tab bar, and the tab text colour (empty: the toolkit's).
QString tabview_stylesheet(const Palette& t, const QString& tab_text);

class OrrelinGUI : public QWidget {
    Q_OBJECT
public:
    static const FontTable FONTS;

    OrrelinGUI();
    ~OrrelinGUI() override;

    // Theme state.
    QString theme_mode = QStringLiteral("dark");
    const Palette* current_theme = &ThemeManager::DARK;

    int _locked_w = 990;
    int _locked_h = 800;
    bool _thank_on_close_shown = false;
    bool _did_any_action = false;

    // Regions and their members.
    QFrame* topbar = nullptr;
    QLabel* logo_label = nullptr;
    QLabel* subtitle_label = nullptr;
    QLabel* linkedin_link = nullptr;
    QLabel* github_link = nullptr;
    ToggleSwitch* theme_switch = nullptr;
    QPushButton* help_btn = nullptr;
    QFrame* sidebar = nullptr;
    QLabel* log_title = nullptr;
    QPushButton* log_clear_btn = nullptr;
    QPlainTextEdit* log = nullptr;
    QFrame* hint = nullptr;
    QLabel* hint_title = nullptr;
    QLabel* hint_text = nullptr;
    QLabel* shortcuts_label = nullptr;
    QLabel* docs_link = nullptr;
    QLabel* package_link = nullptr;
    QFrame* main = nullptr;
    QTabWidget* tabs = nullptr;
    QFrame* statusbar = nullptr;
    QLabel* status_label = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* progress_text = nullptr;  // beside the bar: the percentage done and the time left
    QPointer<QWidget> splash;

    // Tab members.
    PathEntry* keys_save = nullptr;
    QLabel* keys_public_hint = nullptr;
    QPushButton* btn_keys = nullptr;
    PathEntry* enc_file = nullptr;
    PathEntry* enc_pub = nullptr;
    PathEntry* enc_sender_priv = nullptr;
    QLabel* enc_output_label = nullptr;
    QPushButton* btn_enc = nullptr;
    PathEntry* dec_file = nullptr;
    PathEntry* dec_priv = nullptr;
    PathEntry* dec_sender_pub = nullptr;
    QLabel* dec_output_label = nullptr;
    QPushButton* btn_dec = nullptr;
    PathEntry* info_file = nullptr;
    QPushButton* btn_info = nullptr;

    // Theme registries (non-owning; an entry that is gone is skipped).
    std::vector<std::pair<QPointer<QLabel>, QPointer<QLabel>>> _themed_tab_headers;
    std::vector<QPointer<QFrame>> _themed_cards;
    std::vector<QPointer<QLabel>> _themed_path_labels;
    std::vector<QPointer<PathEntry>> _themed_entries;
    std::vector<QPointer<QPushButton>> _themed_secondary_buttons;
    std::vector<std::pair<QPointer<QPushButton>, QString>> _themed_primary_buttons;
    std::vector<QPointer<QLabel>> _themed_muted_labels;
    std::vector<QPointer<QTabWidget>> _themed_tabviews;
    QPointer<QTabBar> _themed_tab_buttons;

    // Replaceable for tests: the password prompt and the file chooser.
    std::function<PasswordAnswer(const QString& title, const QString& prompt, bool confirm)>
        password_provider;
    std::function<QString(const FileRequest&)> file_chooser;
    // The free area of the screen the window is on (default: what the screen reports).
    std::function<QRect()> available_area;

    // Activity log, status and busy state.
    void _log(const QString& tag, const QString& msg);
    void _clear_log();
    static QString _stamp();
    void _set_status(const QString& text, const QString& kind = QStringLiteral("neutral"));
    void _busy(bool on, const QString& message = QStringLiteral("Working…"));
    void _show_help();
    // Ctrl+Tab, Ctrl+PgDn / Ctrl+Shift+Tab, Ctrl+PgUp.
    void _next_tab();
    void _previous_tab();
    bool _is_wsl() const;
    void _open_url(const QString& url);
    QLabel* _link_label(QWidget* parent, const QString& text, std::function<void()> cmd);
    void _open_linkedin();
    void _open_github();
    void _open_docs();
    void _open_package_page();
    void _on_close();
    // A crelt file named on the command line: shown in the Decrypt tab once the window is up.
    void open_on_start(const QString& path, bool for_encryption = false);
    static void _fatal_startup_error(const QString& title, const QString& message);
    // The splash's end: destroys it, then shows and raises the window.
    void _end_splash();

    // Dialog helpers.
    PasswordAnswer _ask_password(const QString& title, const QString& prompt, bool confirm = false);
    // Asks before an existing private key file is replaced; true only for an explicit "Yes".
    bool _confirm_replace_key(const QString& path);
    // The question that `_confirm_replace_key` waits for, opened over the window.
    ConfirmModal* _replace_key_question(const QString& path);
    void _toast(const QString& title, const QString& msg, const QString& kind = QStringLiteral("neutral"));
    // `steps`: where the failing work was, outermost first, in plain words.
    QString _format_exception(const std::exception_ptr& error, const QStringList& steps = {}) const;
    QString _get_user_friendly_error(const std::exception_ptr& error) const;

    // Theme switching.
    void _toggle_theme();
    void _apply_theme();

    // Tab forms.
    void _build_tab_keys(QWidget* parent);
    void _build_tab_encrypt(QWidget* parent);
    void _build_tab_decrypt(QWidget* parent);
    void _build_tab_info(QWidget* parent);
    void _tab_header(QWidget* parent, const QString& title, const QString& desc);
    QFrame* _card(QWidget* parent);
    PathEntry* _path_row(QWidget* parent, const QString& label, const QString& placeholder,
                         std::function<void()> browse_cmd, std::function<void()> clear_cmd);
    QPushButton* _primary(QWidget* parent, const QString& text, std::function<void()> cmd,
                          const QString& kind = QStringLiteral("primary"));
    void _clear_entry(QLineEdit* entry);
    std::optional<QString> _safe_dialog(const std::function<QString()>& dialog_fn);
    void _browse_save_key();
    void _browse_enc_file();
    void _browse_enc_key();
    void _browse_enc_sender_priv_key();
    void _browse_dec_file();
    void _browse_dec_key();
    void _browse_dec_sender_pub_key();
    void _browse_info_file();
    // Puts a chosen (or dropped) path into an entry and updates the preview that goes with it.
    void _take_path(PathEntry* entry, const QString& path);
    // The hint or output preview of `entry`, from its text; an empty entry leaves it as it is.
    void _update_preview(PathEntry* entry);
    // Where a file dialog for `entry` opens: the folder of the path typed there, else the last
    // folder a file was chosen in (empty when neither exists).
    QString _dialog_folder(const PathEntry* entry) const;

    // Fits the window into `available` (a screen's free area) where that is smaller than the
    // window; the main area then scrolls. On a larger area the window keeps its fixed size.
    void _fit_to_screen(const QRect& available);
    // The same for the screen the window is on now; run when it shows, is framed or changes screen.
    void _fit_to_current_screen();
    bool fitted_to_screen() const { return _fitted; }
    // The free area of the screen the window is on (`available_area` when set).
    QRect screen_area() const;
    // What the window manager's frame adds to the window's size (none before it is framed).
    QSize frame_extra() const { return frameGeometry().size() - geometry().size(); }

    // Operations.
    void generate_keys();
    void encrypt_file();
    void decrypt_file();
    void file_info();

    // The shared frame of the four operations.
    void run_operation(const Operation& op);

    // True while an operation's core call runs on its worker thread.
    bool operation_running() const { return _op_running; }

    // Escape or a close request during a long operation: asks whether to stop it, and stops it on
    // "Stop". True when the user chose to stop.
    bool _ask_to_stop();
    // The question `_ask_to_stop` waits for, while it is open.
    QPointer<ConfirmModal> stop_question;

    // The fingerprint dialog for the key file in `entry` (asking for the password of a sealed one).
    void _show_fingerprint(PathEntry* entry);
    // Puts the keyboard focus into the current tab's first empty field (its action button when
    // none is empty).
    void _focus_first_empty_field();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void _build_ui();
    void _build_topbar();
    void _build_sidebar();
    void _build_main_content();
    void _build_tabs(QWidget* parent);
    void _build_statusbar();
    void _show_splash_then_main();
    void _enforce_fixed_size();
    void _destroy_window();

    // Runs `op.work` on a worker thread and reports its outcome on this thread as soon as it ends,
    // also when a nested event loop (a file dialog) is running at that moment.
    void _run_core(const Operation& op, std::string_view password);
    // Shows the fraction done on the status bar's progress bar, with the percentage and the time
    // left beside it (GUI thread).
    void _show_progress(std::uint64_t done, std::uint64_t total);
    // The fingerprint line of a public key file chosen in `entry` (or why it has none).
    void _log_chosen_key(PathEntry* entry);
    // The tag of the tab that holds `entry`.
    QString _tag_of(const PathEntry* entry) const;
    // Waits, with the event loop running, until `dialog` has closed.
    static void _wait_until_closed(QDialog* dialog);
    void _open_start_file();
    // The shared error path of the operations, with the operation's hint line after its log lines.
    void _report_failure(const Operation& op, const std::exception_ptr& error);
    QString _choose_file(const FileRequest& request);
    void _browse(PathEntry* entry, const FileRequest& request);

    bool _op_running = false;
    QString _stopping_what;                    // of the operation running now
    std::shared_ptr<std::atomic<bool>> _stop;  // set: the running operation's progress asks it to stop
    QElapsedTimer _progress_clock;             // since the running operation's first progress report
    bool _fitted = false;
    QSize _fitted_frame;  // the window frame's extra size when the window was last fitted
    QString _last_folder;
    std::vector<QWidget*> _tab_forms;  // the scrolled content of each tab
    bool _close_pending = false;
    QPointer<QWidget> _focus_after_busy;  // the action button that had the focus when the work began
    bool _in_operation = false;           // an operation's frame is on the stack (maybe waiting in a dialog)
    int _waits = 0;                       // nested waits for dialogs now running
    // Runs a close request that came in while something waited, once nothing waits any more.
    void _run_pending_close();
    bool _destroying = false;
    QString _start_file;
    bool _start_for_encryption = false;  // in the Encrypt tab (Explorer's "Encrypt with Orrelin")
};

}  // namespace orrelin::gui
