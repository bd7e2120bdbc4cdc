/*
 * Builds the application's single main window and runs its life from splash to shutdown. The
 * constructor lays everything out while the window is hidden; a timer then removes the splash,
 * fits the window to the screen, shows it and opens a file given at start-up. Password and
 * confirmation questions wait in nested event loops counted by _waits. A close request therefore
 * may not destroy the window directly: it is remembered in _close_pending and taken up again when
 * no wait or operation is left on the stack. After any nested wait, code has to check that the
 * window still exists.
 */
#include "gui/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTabBar>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "front/links.hpp"
#include "gui/dialogs.hpp"
#include "gui/errors.hpp"
#include "gui/keyboard.hpp"
#include "gui/platform.hpp"

namespace orrelin::gui {

// The entries are matched to the table's fields by position, so their order has to follow that of
// FontTable.
const FontTable OrrelinGUI::FONTS = {
    {"Segoe UI", 20, true},   // logo
    {"Segoe UI", 16, true},   // h1
    {"Segoe UI", 13, true},   // h2
    {"Segoe UI", 12, true},   // h3
    {"Segoe UI", 12, false},  // body
    {"Segoe UI", 10, false},  // small
    {"Consolas", 10, false},  // mono
};

namespace {

QString to_q(std::string_view s) {
    // A string_view need not end in a zero byte, so the length is passed along.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A region's frame placed in a grid cell with margins around it.
QLayout* with_margins(QWidget* w, int left, int top, int right, int bottom) {
    // Created without a parent: the grid that receives it through addLayout takes it over. The
    // widget inside already has the window as its parent.
    auto* box = new QVBoxLayout;
    box->setContentsMargins(left, top, right, bottom);
    box->addWidget(w);
    return box;
}

ButtonLook secondary_look(const Palette& t, int radius, bool with_text) {
    return {
        t.btn_secondary, t.btn_secondary_hover, radius, 1, t.border, with_text ? QString(t.text) : QString()};
}

}  // namespace

OrrelinGUI::OrrelinGUI() : QWidget(nullptr) {
    setWindowTitle(QStringLiteral("Orrelin: Post-Quantum Encryption"));
    resize(990, 800);
    setMinimumSize(900, 690);
    _locked_w = 990;
    _locked_h = 800;
    // Not resizable by the user: the window manager gets equal minimum and maximum sizes.
    setFixedSize(_locked_w, _locked_h);
    theme_mode = QStringLiteral("dark");
    // The theme has to be set before _build_ui, whose builders all read their colours through this
    // pointer.
    current_theme = &ThemeManager::DARK;
    style_frame(this, current_theme->bg, 0);
    _themed_tab_buttons = nullptr;
    _thank_on_close_shown = false;
    _did_any_action = false;
    hide();
    KeyboardAids::install();
    // The status line and the log entry below write into widgets made here, so neither can come
    // earlier.
    _build_ui();
    _set_status(QStringLiteral("Ready: choose an action."), QStringLiteral("neutral"));
    _log(QStringLiteral("SYSTEM"), QStringLiteral("Orrelin GUI initialized."));
    _show_splash_then_main();
}

OrrelinGUI::~OrrelinGUI() = default;

void OrrelinGUI::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _enforce_fixed_size();
}

void OrrelinGUI::moveEvent(QMoveEvent* event) {
    // The frame last fitted for is kept in _fitted_frame. While the real frame still equals it, an
    // ordinary drag of the window costs one comparison and no new fit.
    QWidget::moveEvent(event);
    // The window manager has framed or moved the window: the frame's size may be known only now.
    if (isVisible() && frameGeometry().size() - geometry().size() != _fitted_frame) _fit_to_current_screen();
}

void OrrelinGUI::_fit_to_current_screen() {
    const QRect area = screen_area();
    if (!area.isEmpty()) _fit_to_screen(area);
}

QRect OrrelinGUI::screen_area() const {
    // A function set in available_area takes precedence over the real screen. Without it and
    // without a screen the result is empty, and _fit_to_current_screen then leaves the size alone.
    if (available_area) return available_area();
    if (QScreen* s = screen()) return s->availableGeometry();
    return {};
}

void OrrelinGUI::_fit_to_screen(const QRect& available) {
    const QSize frame = frame_extra();
    _fitted_frame = frame;
    // The frame is taken off the free area before the limits apply. With 1366 x 728 free and a
    // frame adding 2 x 30, the size is min(990, 1364) x min(800, 698) = 990 x 698, and the window
    // counts as fitted; with 1920 x 1040 free it stays 990 x 800.
    const QSize size(std::min(990, available.width() - frame.width()),
                     std::min(800, available.height() - frame.height()));
    const bool fitted = size != QSize(990, 800);
    // Nothing changed, so layouts and position stay untouched. This also makes it cheap to call
    // the fit again after a show, a move or a change of screen.
    if (fitted == _fitted && size == QSize(_locked_w, _locked_h)) return;
    _fitted = fitted;
    // Short of height, the forms keep their natural spacing and scroll, rather than squeeze; the
    // log gives up height before the status bar does.
    for (QWidget* form : _tab_forms) form->setMinimumHeight(fitted ? form->sizeHint().height() : 0);
    log->setMinimumHeight(fitted ? 80 : 200);
    // The lock is updated before setFixedSize, so that the resize event this causes finds the size
    // it expects and _enforce_fixed_size has nothing to correct.
    _locked_w = size.width();
    _locked_h = size.height();
    setFixedSize(size);
    if (fitted && isVisible()) {
        // Inside the free area, title bar included.
        const QRect outer = moved_inside(frameGeometry(), available);
        // Moved just when the corner really changes, as each move brings another moveEvent.
        if (outer.topLeft() != frameGeometry().topLeft()) move(outer.topLeft());
    }
}

void OrrelinGUI::_enforce_fixed_size() {
    // The correction waits for the event loop, so that it does not resize the window from within
    // its own resize event. The lambda reads the lock when it runs, so a fit made in between is
    // respected. Once the sizes agree no further timer is started.
    if (width() != _locked_w || height() != _locked_h)
        QTimer::singleShot(0, this, [this] { resize(_locked_w, _locked_h); });
}

// ---------------------------------------------------------------- layout

void OrrelinGUI::_build_ui() {
    // The builders below cast layout() to QGridLayout and add themselves to it, so this grid has
    // to exist first. Top bar and status bar span both columns of rows 0 and 2; the sidebar and
    // the tabs share row 1, where the tabs' column takes all spare width.
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(0, 0);
    grid->setRowStretch(1, 1);
    grid->setRowStretch(2, 0);
    _build_topbar();
    _build_sidebar();
    _build_main_content();
    _build_statusbar();
    auto bind = [this](const QKeySequence& keys, void (OrrelinGUI::*slot)()) {
        auto* sc = new QShortcut(keys, this);
        sc->setContext(Qt::WindowShortcut);
        connect(sc, &QShortcut::activated, this, slot);
    };
    bind(QKeySequence(Qt::CTRL | Qt::Key_L), &OrrelinGUI::_clear_log);
    bind(QKeySequence(Qt::CTRL | Qt::Key_H), &OrrelinGUI::_show_help);
    bind(QKeySequence(Qt::Key_F1), &OrrelinGUI::_show_help);
    // Tab switching from anywhere in the window, wrapping round at either end.
    for (const QKeySequence& keys :
         {QKeySequence(QKeySequence::NextChild), QKeySequence(Qt::CTRL | Qt::Key_PageDown)})
        bind(keys, &OrrelinGUI::_next_tab);
    for (const QKeySequence& keys :
         {QKeySequence(QKeySequence::PreviousChild), QKeySequence(Qt::CTRL | Qt::Key_PageUp)})
        bind(keys, &OrrelinGUI::_previous_tab);
    // Escape during a long operation asks whether to stop it; otherwise it does nothing here.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    // Connected through a lambda because _ask_to_stop returns an answer, which has no use here,
    // and so does not fit the void slots that bind takes.
    connect(escape, &QShortcut::activated, this, [this] { _ask_to_stop(); });
}

void OrrelinGUI::_next_tab() {
    // From the last of the four tabs, (3 + 1) % 4 leads back to 0. The count cannot be zero here,
    // since _build_tabs has added the pages.
    tabs->setCurrentIndex((tabs->currentIndex() + 1) % tabs->count());
}

void OrrelinGUI::_previous_tab() {
    // Adding the count before subtracting keeps the left side from going negative, as -1 % 4 is -1
    // in C++. From tab 0 this gives (0 + 4 - 1) % 4 = 3.
    tabs->setCurrentIndex((tabs->currentIndex() + tabs->count() - 1) % tabs->count());
}

void OrrelinGUI::_build_topbar() {
    const Palette& t = *current_theme;
    topbar = new QFrame(this);
    style_frame(topbar, t.panel, 18, t.border);
    static_cast<QGridLayout*>(layout())->addLayout(with_margins(topbar, 18, 18, 18, 10), 0, 0, 1, 2);
    auto* grid = new QGridLayout(topbar);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setColumnStretch(0, 1);

    auto* left = new QWidget(topbar);
    left->setAttribute(Qt::WA_TranslucentBackground);
    auto* lstack = new QVBoxLayout(left);
    lstack->setContentsMargins(16, 14, 16, 14);
    lstack->setSpacing(0);
    logo_label = new QLabel(QStringLiteral("◼ Orrelin"), left);
    logo_label->setFont(make_font(FONTS.logo));
    // The symbol in front of the name is decoration; the accessible name gives screen readers the
    // plain word. The links, the Help button and the tips title do the same.
    logo_label->setAccessibleName(QStringLiteral("Orrelin"));
    style_label(logo_label, t.text);
    lstack->addWidget(logo_label);
    lstack->addSpacing(2);
    subtitle_label = new QLabel(QStringLiteral("Hybrid X25519 + ML-KEM-768: Quantum-Resistant"), left);
    subtitle_label->setFont(make_font(FONTS.small));
    style_label(subtitle_label, t.muted2);
    lstack->addWidget(subtitle_label);
    grid->addWidget(left, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);

    auto* right = new QWidget(topbar);
    right->setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(right);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(0);
    linkedin_link = _link_label(right, QStringLiteral("⊡ LinkedIn"), [this] { _open_linkedin(); });
    github_link = _link_label(right, QStringLiteral("⬡ GitHub"), [this] { _open_github(); });
    linkedin_link->setAccessibleName(QStringLiteral("LinkedIn profile"));
    github_link->setAccessibleName(QStringLiteral("GitHub profile"));
    row->addWidget(linkedin_link);
    row->addSpacing(12);
    row->addWidget(github_link);
    row->addSpacing(16);
    theme_switch = new ToggleSwitch(QStringLiteral("Light mode"), right);
    theme_switch->setFont(make_font(FONTS.h3));
    // The starting state is set before the signal is connected, so that building the bar cannot
    // run _toggle_theme on a half-built window.
    theme_switch->setChecked(false);
    connect(theme_switch, &QAbstractButton::toggled, this, [this] { _toggle_theme(); });
    row->addWidget(theme_switch);
    row->addSpacing(12);
    help_btn = new QPushButton(QStringLiteral("◉ Help"), right);
    help_btn->setFont(make_font(FONTS.h3));
    help_btn->setAccessibleName(QStringLiteral("Help"));
    help_btn->setFixedHeight(34);
    help_btn->setAutoDefault(false);
    style_button(help_btn, secondary_look(t, 12, false));
    connect(help_btn, &QPushButton::clicked, this, &OrrelinGUI::_show_help);
    row->addWidget(help_btn);
    grid->addWidget(right, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
}

void OrrelinGUI::_build_sidebar() {
    const Palette& t = *current_theme;
    sidebar = new QFrame(this);
    style_frame(sidebar, t.panel, 18, t.border);
    static_cast<QGridLayout*>(layout())->addLayout(with_margins(sidebar, 18, 0, 10, 10), 1, 0);
    auto* stack = make_stack(sidebar);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    log_title = new QLabel(QStringLiteral("Activity Log"), sidebar);
    log_title->setFont(make_font(FONTS.h2));
    style_label(log_title, t.text);
    header->addWidget(log_title, 1);
    log_clear_btn = new QPushButton(QStringLiteral("Clear"), sidebar);
    log_clear_btn->setFont(make_font(FONTS.small));
    log_clear_btn->setAccessibleName(QStringLiteral("Clear activity log"));
    log_clear_btn->setFixedSize(70, 32);
    log_clear_btn->setAutoDefault(false);
    style_button(log_clear_btn, secondary_look(t, 10, false));
    connect(log_clear_btn, &QPushButton::clicked, this, &OrrelinGUI::_clear_log);
    header->addWidget(log_clear_btn);
    add_stacked(stack, header, 16, 10, 16, 16);

    log = new QPlainTextEdit(sidebar);
    log->setFont(make_font(FONTS.mono));
    log->setAccessibleName(QStringLiteral("Activity log"));
    style_input(log, t.input, t.border, t.text, 14);
    // Long paths and tokens wrap anywhere rather than scroll sideways.
    log->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab leaves the log for the next control, so that keyboard users are not held in it.
    log->setTabChangesFocus(true);
    log->setReadOnly(true);
    log->setMinimumHeight(200);
    log->setFixedWidth(250);
    log->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    auto* log_row = new QHBoxLayout;
    log_row->setContentsMargins(16, 0, 16, 0);
    log_row->addWidget(log);
    // The log is the one part of the sidebar with a stretch factor: it takes the spare height, and
    // gives it up first when the window is made lower, down to its minimum height.
    stack->addLayout(log_row, 1);
    stack->addSpacing(14);

    hint = new QFrame(sidebar);
    style_frame(hint, t.card, 18);
    auto* hstack = make_stack(hint);
    hint_title = new QLabel(QStringLiteral("➤ Security Tips"), hint);
    hint_title->setFont(make_font(FONTS.h2));
    hint_title->setAccessibleName(QStringLiteral("Security Tips"));
    style_label(hint_title, t.text);
    add_stacked(hstack, hint_title, 12, 6, 14, 14);
    hint_text = new QLabel(
        QStringLiteral(
            "• Keep private keys offline\n• Share only public keys\n• Use strong passwords\n• Back up "
            "keys securely"),
        hint);
    hint_text->setFont(make_font(FONTS.body));
    style_label(hint_text, t.muted);
    hint_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    add_stacked(hstack, hint_text, 0, 12, 14, 14);
    add_stacked(stack, hint, 0, 14, 16, 16);

    shortcuts_label = new QLabel(QStringLiteral("Shortcuts: Ctrl+L • F1"), sidebar);
    shortcuts_label->setFont(make_font(FONTS.small));
    style_label(shortcuts_label, t.muted2);
    add_stacked(stack, shortcuts_label, 0, 10, 16, 16, Qt::AlignLeft);

    auto* links = new QHBoxLayout;
    links->setSpacing(0);
    docs_link = _link_label(sidebar, QStringLiteral("⬡ AboutME"), [this] { _open_docs(); });
    package_link = _link_label(sidebar, QStringLiteral("⊟ PyPI"), [this] { _open_package_page(); });
    docs_link->setAccessibleName(QStringLiteral("About me"));
    package_link->setAccessibleName(QStringLiteral("Package index page"));
    links->addWidget(docs_link);
    links->addSpacing(10);
    links->addWidget(package_link);
    links->addStretch(1);
    add_stacked(stack, links, 0, 10, 16, 16);
}

void OrrelinGUI::_build_main_content() {
    const Palette& t = *current_theme;
    main = new QFrame(this);
    style_frame(main, t.panel2, 18, t.border);
    static_cast<QGridLayout*>(layout())->addLayout(with_margins(main, 10, 0, 18, 10), 1, 1);
    auto* cell = new QGridLayout(main);
    cell->setContentsMargins(0, 0, 0, 0);
    _build_tabs(main);
}

QString tabview_stylesheet(const Palette& t, const QString& tab_text) {
    // The arguments go in with a single arg call, which replaces all markers in one pass, so a
    // value holding a percent sign is not expanded again. Marker 5 appears both for the bar and
    // for its tabs: "white" puts "color: white;" in both rules, and an empty tab_text leaves the
    // text colour out.
    QString css =
        QStringLiteral(
            "QTabWidget::pane { background-color: %1; border: none; border-radius: 18px; top: -1px; }"
            "QTabWidget::tab-bar { alignment: center; }"
            "QTabBar { background: transparent; %5 }"
            "QTabBar::tab { background-color: %2; padding: 6px 18px; margin: 0px; border: 2px solid %2; "
            "min-width: 60px; %5 }"
            "QTabBar::tab:first { border-top-left-radius: 8px; border-bottom-left-radius: 8px; }"
            "QTabBar::tab:last { border-top-right-radius: 8px; border-bottom-right-radius: 8px; }"
            "QTabBar::tab:selected { background-color: %3; border-color: %3; }"
            "QTabBar::tab:selected:hover { background-color: %4; border-color: %4; }")
            .arg(t.panel2, t.card, t.btn_primary, t.btn_primary_hover,
                 tab_text.isEmpty() ? QString() : QStringLiteral("color: %1;").arg(tab_text));
    return css;
}

void OrrelinGUI::_build_tabs(QWidget* parent) {
    const Palette& t = *current_theme;
    tabs = new QTabWidget(parent);
    tabs->setDocumentMode(false);
    tabs->setStyleSheet(tabview_stylesheet(t, {}));
    tabs->setProperty("fill", QString(t.panel2));
    tabs->tabBar()->setFont(make_font(FONTS.h3));
    tabs->tabBar()->setDrawBase(false);
    tabs->tabBar()->setExpanding(false);
    static_cast<QGridLayout*>(parent->layout())->addWidget(tabs, 0, 0);
    static_cast<QGridLayout*>(parent->layout())->setContentsMargins(18, 18, 18, 18);
    _themed_tabviews.emplace_back(tabs);
    // The order fixes the tab numbers used elsewhere: the builders below index _tab_forms by it,
    // and _open_start_file selects 1 for Encrypt and 2 for Decrypt.
    const char* names[] = {"Keys", "Encrypt", "Decrypt", "Info"};
    for (int i = 0; i < 4; ++i) {
        // Each page scrolls its form; on a screen of normal size the form fits and no bar shows.
        auto* page = new QScrollArea;
        page->setFrameShape(QFrame::NoFrame);
        page->setFocusPolicy(Qt::NoFocus);  // Tab goes to the form's controls, not to the page
        page->setWidgetResizable(true);
        page->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        page->setObjectName(QStringLiteral("page_%1").arg(QLatin1String(names[i])));
        auto* form = new QWidget;
        form->setObjectName(QStringLiteral("form_%1").arg(QLatin1String(names[i])));
        // The rule names the two widgets by their object names, such as #page_Keys and #form_Keys.
        // Without the names it would apply to every control inside the form and make those
        // transparent too.
        page->setStyleSheet(QStringLiteral("#%1, #%2 { background: transparent; }")
                                .arg(page->objectName(), form->objectName()));
        page->viewport()->setAutoFillBackground(false);
        // The scroll area takes ownership of the form, and the tab widget of the page, so neither
        // needs deleting here.
        page->setWidget(form);
        tabs->addTab(page, QLatin1String(names[i]));
        _tab_forms.push_back(form);
    }
    _themed_tab_buttons = tabs->tabBar();
    // The forms are filled after all four pages exist. These calls have to come before the loop
    // over the path entries at the end, which uses each entry without a null check.
    _build_tab_keys(_tab_forms[0]);
    _build_tab_encrypt(_tab_forms[1]);
    _build_tab_decrypt(_tab_forms[2]);
    _build_tab_info(_tab_forms[3]);
    // A tab that shows takes the keyboard to its first empty field, so that the focus never stays
    // behind on a control of the tab that went (Qt would pass it on to the top bar's first link).
    connect(tabs, &QTabWidget::currentChanged, this, [this] {
        // While the window is still hidden, a change of tab sets no focus; _end_splash does that
        // once the window is up.
        if (isVisible()) _focus_first_empty_field();
    });
    for (PathEntry* key : {keys_save, enc_pub, enc_sender_priv, dec_priv, dec_sender_pub})
        key->set_fingerprint_action([this, key] { _show_fingerprint(key); });
}

void OrrelinGUI::_focus_first_empty_field() {
    const int i = tabs->currentIndex();
    // The current index is -1 when the tab widget has no page.
    if (i < 0 || i >= static_cast<int>(_tab_forms.size())) return;
    QWidget* form = _tab_forms[static_cast<std::size_t>(i)];
    for (const QPointer<PathEntry>& entry : _themed_entries)
        if (entry && form->isAncestorOf(entry) && entry->text().trimmed().isEmpty()) {
            entry->setFocus(Qt::OtherFocusReason);
            return;
        }
    // No field is left to fill in, so the focus goes to this tab's action button and Return can
    // start the work.
    for (QPushButton* action : {btn_keys, btn_enc, btn_dec, btn_info})
        if (action != nullptr && form->isAncestorOf(action)) action->setFocus(Qt::OtherFocusReason);
}

void OrrelinGUI::_build_statusbar() {
    const Palette& t = *current_theme;
    statusbar = new QFrame(this);
    style_frame(statusbar, t.panel, 18, t.border);
    static_cast<QGridLayout*>(layout())->addLayout(with_margins(statusbar, 18, 0, 18, 18), 2, 0, 1, 2);
    statusbar->setMinimumHeight(40);  // room for the 18-pixel corners
    auto* grid = new QGridLayout(statusbar);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setColumnStretch(0, 1);
    status_label = new QLabel(QString(), statusbar);
    status_label->setFont(make_font(FONTS.small));
    style_label(status_label, t.muted);
    status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A long file name must not push the progress bar or widen the fixed-size window.
    status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status_label->setContentsMargins(14, 10, 14, 10);
    grid->addWidget(status_label, 0, 0);
    progress = new QProgressBar(statusbar);
    progress->setFixedSize(200, 10);
    progress->setTextVisible(false);
    progress->setAccessibleName(QStringLiteral("Operation progress"));
    progress->setRange(0, 100);
    progress->setValue(0);
    QSizePolicy keep = progress->sizePolicy();
    // Keeps the bar's place reserved while it is hidden, so that the texts beside it do not jump
    // when an operation starts or ends.
    keep.setRetainSizeWhenHidden(true);
    progress->setSizePolicy(keep);
    progress->hide();
    progress_text = new QLabel(QString(), statusbar);
    progress_text->setFont(make_font(FONTS.small));
    style_label(progress_text, t.muted);
    progress_text->setAccessibleName(QStringLiteral("Progress"));
    progress_text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* cell = new QHBoxLayout;
    cell->setContentsMargins(14, 10, 14, 10);
    cell->setSpacing(10);
    cell->addWidget(progress_text, 0, Qt::AlignRight | Qt::AlignVCenter);
    cell->addWidget(progress, 0, Qt::AlignRight | Qt::AlignVCenter);
    grid->addLayout(cell, 0, 1, Qt::AlignRight);
}

// ---------------------------------------------------------------- splash

void OrrelinGUI::_show_splash_then_main() {
    const Palette& t = *current_theme;
    // The Window flag makes the splash a top-level window of its own although the main window is
    // its parent, so it can show while the main window is hidden and is destroyed with it at the
    // latest.
    auto* s = new QWidget(this, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    splash = s;
    s->setObjectName(QStringLiteral("splash"));
    style_frame(s, t.bg, 0);
    // Delivers the layout requests queued while the main window was built, so that they are done
    // before the splash shows.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    s->setFixedSize(420, 160);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->geometry();
        // Half of the splash's 420 x 160 is taken off the middle of the screen: on 1920 x 1080 its
        // corner lands at (750, 460).
        s->move(g.width() / 2 - 210, g.height() / 2 - 80);
    }
    auto* outer = new QVBoxLayout(s);
    outer->setContentsMargins(12, 12, 12, 12);
    auto* card = new QFrame(s);
    style_frame(card, t.panel, 18, t.border);
    outer->addWidget(card);
    auto* stack = make_stack(card);
    auto line = [&](const QString& text, const FontSpec& font, const char* colour, int above, int below) {
        auto* l = new QLabel(text, card);
        l->setFont(make_font(font));
        style_label(l, colour);
        add_stacked(stack, l, above, below, 0, 0, Qt::AlignHCenter);
    };
    line(QStringLiteral("■ Orrelin"), FONTS.logo, t.text, 18, 4);
    line(QStringLiteral("Application loaded successfully."), FONTS.body, t.muted, 0, 0);
    line(QStringLiteral("Preparing GUI…"), FONTS.small, t.muted2, 8, 0);
    stack->addStretch(1);
    s->show();
    s->raise();
    // The constructor returns without waiting for the splash. Until the event loop has run for
    // this long the main window stays hidden, which is why open_on_start may have to store its
    // file.
    QTimer::singleShot(1500, this, [this] { _end_splash(); });
}

void OrrelinGUI::_end_splash() {
    // Deleting is harmless if the splash has already gone, as the pointer is then null.
    delete splash.data();
    // Fitted once before showing, so that the window does not first appear too large for a small
    // screen.
    _fit_to_current_screen();
    show();
    raise();
    activateWindow();
    _fit_to_current_screen();  // again, now that the window has a frame
    _focus_first_empty_field();
    // The native window handle exists only after the window has been created by show, so the
    // connection cannot be made in the constructor. It refits the window when it is moved to
    // another screen.
    if (QWindow* handle = windowHandle())
        connect(handle, &QWindow::screenChanged, this, [this] { _fit_to_current_screen(); });
    // Comes last, so that the tab chosen for the file is not followed by another change of focus
    // from here.
    if (!_start_file.isEmpty()) _open_start_file();
}

void OrrelinGUI::open_on_start(const QString& path, bool for_encryption) {
    _start_file = path;
    _start_for_encryption = for_encryption;
    // Before the splash has ended the path just waits in _start_file for _end_splash; a window
    // already on screen takes it at once.
    if (isVisible()) _open_start_file();
}

void OrrelinGUI::_open_start_file() {
    // Taking the path out and leaving an empty one makes sure that a file is opened once for each
    // request.
    const QString path = std::exchange(_start_file, QString());
    const QFileInfo info(path);
    QString problem;
    // The tests run from the plainest reason to the least plain, so a folder is reported as such
    // and not as a read error. The file is opened just to try it: nothing is read, and it is
    // closed again when this chain ends.
    if (!info.exists())
        problem = QStringLiteral("it does not exist");
    else if (info.isDir())
        problem = QStringLiteral("it is a folder");
    else if (QFile file(path); !file.open(QIODevice::ReadOnly))
        problem = QStringLiteral("it cannot be read (%1)").arg(file.errorString());
    if (!problem.isEmpty()) {
        // The log gets the whole path, the short notice only the file name.
        _log(QStringLiteral("SYSTEM"), QStringLiteral("Cannot open %1: %2.").arg(path, problem));
        _toast(QStringLiteral("Open File"), QStringLiteral("Cannot open %1.").arg(info.fileName()),
               QStringLiteral("warn"));
        return;
    }
    // The whole path, as a file chosen with Browse gives it.
    const QString full = info.absoluteFilePath();
    if (_start_for_encryption) {
        tabs->setCurrentIndex(1);
        // The tab is switched first, as showing it moves the focus to its first empty field.
        _take_path(enc_file, full);
        _log(QStringLiteral("SYSTEM"), QStringLiteral("Opened for encryption: %1").arg(full));
        return;
    }
    tabs->setCurrentIndex(2);
    _take_path(dec_file, full);
    _log(QStringLiteral("SYSTEM"), QStringLiteral("Opened for decryption: %1").arg(full));
}

// ---------------------------------------------------------------- log, status, busy

QString OrrelinGUI::_stamp() {
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

void OrrelinGUI::_log(const QString& tag, const QString& msg) {
    // All three values go in with one arg call, so a message that itself contains "%1", such as a
    // file name, is kept as it is. A finished line reads "[14:05:09] SYSTEM: Activity log
    // cleared."
    const QString line = QStringLiteral("[%1] %2: %3\n").arg(_stamp(), tag, msg);
    log->setReadOnly(false);
    // A cursor of its own on the document leaves the reader's cursor and selection in the log
    // alone.
    QTextCursor cursor(log->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(line);
    // Scrolls to the end, so that the newest entry is in view even if the reader had scrolled up.
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
    log->setReadOnly(true);
}

void OrrelinGUI::_clear_log() {
    log->setReadOnly(false);
    log->clear();
    log->setReadOnly(true);
    // Logged after the clearing, so the emptied log starts with the record of it.
    _log(QStringLiteral("SYSTEM"), QStringLiteral("Activity log cleared."));
    _toast(QStringLiteral("Log Cleared"), QStringLiteral("Activity log has been cleared."),
           QStringLiteral("neutral"));
}

void OrrelinGUI::_set_status(const QString& text, const QString& kind) {
    status_label->setText(text);
    style_label(status_label, status_colour(*current_theme, kind));
}

void OrrelinGUI::_busy(bool on, const QString& message) {
    // A focused button that is disabled hands the focus on to the next control in the Tab order,
    // the top bar's first link at worst, where the next Return would open a web page. The button
    // lets it go instead, and takes it back when the work is over.
    QWidget* focused = focusWidget();
    for (QPushButton* b : {btn_keys, btn_enc, btn_dec, btn_info}) {
        if (b == nullptr) continue;
        if (on && b == focused) {
            // The focus has to be let go before the button is disabled below, or Qt would already
            // have passed it on. A second call with `on` set keeps the remembered button, which no
            // longer has the focus by then.
            _focus_after_busy = b;
            b->clearFocus();
        }
        b->setEnabled(!on);
    }
    if (!on && _focus_after_busy) {
        // Also when a result dialog has the keyboard now: the window's focus is set for its return.
        if (focusWidget() == nullptr || qobject_cast<ClickLabel*>(focusWidget()) != nullptr)
            _focus_after_busy->setFocus(Qt::OtherFocusReason);
        _focus_after_busy = nullptr;
    }
    if (on) {
        progress->show();
        progress->setRange(0, 0);  // indeterminate: the style animates it
        _set_status(message, QStringLiteral("neutral"));
    } else {
        // Leaves the busy animation behind by giving the bar a real range again, so the next
        // operation starts from an empty bar.
        progress->setRange(0, 100);
        progress->setValue(0);
        progress->hide();
    }
    progress_text->clear();
}

void OrrelinGUI::_show_help() {
    new HelpModal(this);
}

// ---------------------------------------------------------------- links

QLabel* OrrelinGUI::_link_label(QWidget* parent, const QString& text, std::function<void()> cmd) {
    // The links are ClickLabels, which is the type _busy looks for when it decides whether the
    // focus has strayed to a link.
    auto* label = new ClickLabel(text, std::move(cmd), parent);
    label->setFont(make_font(FONTS.small));
    style_label(label, current_theme->btn_primary);
    return label;
}

bool OrrelinGUI::_is_wsl() const {
    return platform::is_wsl_here();
}

void OrrelinGUI::_open_url(const QString& url) {
    set_stay_on_top(this, false);
    try {
        platform::open_url(url);
    } catch (...) {
        const QString details =
            _format_exception(std::current_exception(), {QStringLiteral("open a web link")});
        _log(QStringLiteral("SYSTEM"), QStringLiteral("Failed to open URL:\n%1").arg(details));
        new ErrorModal(this, QStringLiteral("Could Not Open Link"), details.left(1500),
                       QStringLiteral("Could not open:\n%1").arg(url));
    }
}

void OrrelinGUI::_open_linkedin() {
    _open_url(to_q(links::kMakerLinkedIn));
}
void OrrelinGUI::_open_github() {
    _open_url(to_q(links::kMakerGitHub));
}
void OrrelinGUI::_open_docs() {
    _open_url(to_q(links::kMakerWebsite));
}
void OrrelinGUI::_open_package_page() {
    _open_url(to_q(links::kPackageIndexPage));
}

// Needs no window: the start-up code calls it while Qt itself is still being brought up.
void OrrelinGUI::_fatal_startup_error(const QString& title, const QString& message) {
    platform::fatal_startup_error(title, message);
}

// ---------------------------------------------------------------- dialogs

PasswordAnswer OrrelinGUI::_ask_password(const QString& title, const QString& prompt, bool confirm) {
    // When a provider is set it answers in place of the dialog, and no window opens or waits.
    if (password_provider) return password_provider(title, prompt, confirm);
    // Held through a QPointer because the dialog can be destroyed during the nested wait, for
    // instance together with the main window. In that case the answer stays as
    // default-constructed.
    QPointer<PasswordModal> dialog = new PasswordModal(this, title, prompt, confirm);
    _wait_until_closed(dialog);
    PasswordAnswer answer;
    if (dialog) {
        answer.value = dialog->value;
        answer.confirm_value = dialog->confirm_value;
        // Leave as little of the typed text behind as Qt lets us.
        dialog->entry->setText(QString(dialog->entry->text().size(), QLatin1Char(' ')));
        dialog->entry->clear();
        if (dialog->entry2) {
            dialog->entry2->setText(QString(dialog->entry2->text().size(), QLatin1Char(' ')));
            dialog->entry2->clear();
        }
        dialog->deleteLater();
    }
    return answer;
}

ConfirmModal* OrrelinGUI::_replace_key_question(const QString& path) {
    return new ConfirmModal(
        this, QStringLiteral("Replace Private Key?"),
        QStringLiteral("A private key file already exists:\n%1\n\nReplacing it makes every file encrypted to "
                       "that key impossible to decrypt. Replace it?")
            .arg(path),
        QStringLiteral("Yes, replace"), QStringLiteral("No"));
}

bool OrrelinGUI::_confirm_replace_key(const QString& path) {
    QPointer<ConfirmModal> dialog = _replace_key_question(path);
    _wait_until_closed(dialog);
    // A dialog that was destroyed while waiting counts as "No", so a key is not replaced without a
    // clear yes.
    const bool yes = dialog && dialog->accepted_answer;
    if (dialog) dialog->deleteLater();
    return yes;
}

void OrrelinGUI::_wait_until_closed(QDialog* dialog) {
    // A dialog that is already closed has sent its signal; waiting for it would never end.
    if (dialog == nullptr || !dialog->isVisible()) return;
    auto* gui = qobject_cast<OrrelinGUI*>(dialog->parentWidget());
    QPointer<OrrelinGUI> self(gui);
    // Counts rather than flags, because waits can nest. While it is above zero, _on_close puts off
    // destroying the window.
    if (gui) ++gui->_waits;
    QEventLoop wait;
    connect(dialog, &QDialog::finished, &wait, &QEventLoop::quit);
    // The second way out, for a dialog that is deleted without having finished; otherwise the loop
    // would run on with nothing left to end it.
    connect(dialog, &QObject::destroyed, &wait, &QEventLoop::quit);
    wait.exec();
    // The window may have been destroyed during the loop, so no member is touched before this
    // test. The count has to drop first, since _run_pending_close does nothing while a wait is
    // open.
    if (self) {
        --self->_waits;
        self->_run_pending_close();
    }
}

void OrrelinGUI::_run_pending_close() {
    // Goes on only when a close was asked for and no operation or wait is left. Otherwise the
    // request stays in place for the next call.
    if (!_close_pending || _destroying || _in_operation || _waits > 0 || _op_running) return;
    QTimer::singleShot(0, qApp, [self = QPointer<OrrelinGUI>(this)] {
        // Checked again, because the window may have gone, or new work may have begun, between
        // queuing this call and running it.
        if (!self || self->_destroying || !self->_close_pending) return;
        if (self->_in_operation || self->_waits > 0 || self->_op_running) return;
        // Reset before _on_close runs, since there a pending close seen within the sequence means
        // that a second request came in and the thank-you dialog is skipped.
        self->_close_pending = false;
        self->_on_close();
    });
}

void OrrelinGUI::_toast(const QString& title, const QString& msg, const QString& kind) {
    try {
        new Toast(this, title, msg, kind);
    } catch (...) {
        // A notice that cannot be built (out of memory) is simply not shown.
    }
}

QString OrrelinGUI::_format_exception(const std::exception_ptr& error, const QStringList& steps) const {
    return format_exception(error, steps);
}

QString OrrelinGUI::_get_user_friendly_error(const std::exception_ptr& error) const {
    return user_friendly_error(error_kind_name(error));
}

// ---------------------------------------------------------------- closing

void OrrelinGUI::closeEvent(QCloseEvent* event) {
    // Only a window already on its way out accepts the event. Every other request is refused here
    // and handled by _on_close, so Qt does not hide the window by itself.
    if (_destroying) {
        event->accept();
        return;
    }
    event->ignore();
    // Run from the event loop, not inside the close event: the thank-you dialog's nested wait must
    // not keep Qt's close handling on the stack while a second request destroys the window.
    QTimer::singleShot(0, qApp, [self = QPointer<OrrelinGUI>(this)] {
        if (self) self->_on_close();
    });
}

void OrrelinGUI::_on_close() {
    if (_op_running) {
        // The operation's frame is still on the stack: close once it has finished, which a long
        // one does at once when the user stops it. "Continue working" keeps the window open.
        if (_stopping_what.isEmpty() || _ask_to_stop()) _close_pending = true;
        return;
    }
    auto open_dialogs = [this] {
        // The dialogs are collected first and held by guarded pointers: closing one can change the
        // list of children or destroy others, which would upset a loop over children() itself.
        std::vector<QPointer<ModalBase>> open;
        for (QObject* child : children())
            if (auto* d = qobject_cast<ModalBase*>(child); d && d->isVisible()) open.emplace_back(d);
        return open;
    };
    if (_in_operation || _waits > 0) {
        // Something waits for a dialog: a password, a question, or the close sequence itself for
        // the thank-you dialog. Those dialogs close now (a password or a question as if cancelled)
        // and the request runs once the waits have ended; within the close sequence the window then
        // goes at once.
        _close_pending = true;
        // Each closed dialog ends its own wait, and the last of these reaches _run_pending_close
        // with the count back at zero.
        for (const QPointer<ModalBase>& d : open_dialogs())
            if (d) d->close();
        return;
    }
    QPointer<OrrelinGUI> self(this);
    try {
        if (_did_any_action && !_thank_on_close_shown) {
            // Set before the waits below, so the dialog is offered at most once. If a second
            // request arrives while it is open, the branch above closes it, the wait here returns
            // and the window is destroyed; the call queued by _run_pending_close then finds
            // _destroying set or the window gone and does nothing.
            _thank_on_close_shown = true;
            // The thank-you dialog comes after the dialogs already open (an operation's result),
            // so that it never opens under or over one and the keyboard stays in the one on top.
            for (const QPointer<ModalBase>& d : open_dialogs()) {
                if (d) _wait_until_closed(d);
                // The wait ran the event loop, in which the window can have been destroyed; from
                // then on no member may be used.
                if (!self) return;
            }
            // A request that came in during the waits above means the user asked again, so the
            // window goes without the thank-you.
            if (!_close_pending) {
                QPointer<SuccessModal> thanks =
                    new SuccessModal(this, QStringLiteral("Thank you!"),
                                     QStringLiteral("Thank you for using Orrelin; Ulvaresk"),
                                     QStringLiteral("✓"), QStringLiteral("neutral"), QSize(380, 380));
                _wait_until_closed(thanks);
                if (!self) return;
            }
        }
    } catch (...) {
        // Whatever failed, the window goes.
    }
    if (self) _destroy_window();
}

void OrrelinGUI::_destroy_window() {
    // Makes repeated calls harmless, and _destroying also tells closeEvent to accept from here on.
    if (_destroying) return;
    _destroying = true;
    _close_pending = false;
    hide();
    // Deleted from the event loop once the calls now on the stack have returned. The start-up code
    // quits the application on the window's destroyed signal, so hiding it is not enough to end
    // the program.
    deleteLater();
}

}  // namespace orrelin::gui
