#include "gui/dialogs.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QWindow>
#include <algorithm>

#include "gui/keyboard.hpp"
#include "gui/main_window.hpp"
#include "gui/widgets.hpp"

namespace orrelin::gui {
namespace {

// Top left corner that centres a w × h window over the main window's client area.
QPoint centred_over(QWidget* master, int w, int h) {
    // Layout changes still in the queue are carried out first, so that the geometry read next is
    // the current one.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QRect g = master->geometry();
    // Halves rounding down for negative values too: -3 gives -2, where plain integer division
    // would give -1.
    auto half = [](int v) { return v >= 0 ? v / 2 : (v - 1) / 2; };
    // Each length is halved by itself before subtracting. A main window at x = 100 and 1001 wide
    // puts a 500 wide dialog at 100 + 500 - 250 = 350.
    return {g.x() + half(g.width()) - half(w), g.y() + half(g.height()) - half(h)};
}

QFont glyph_font(int px) {
    return make_font(FontSpec{"Segoe UI", px, true});
}

// The dialogs that hold the application's input, in the order they opened.
std::vector<QPointer<QWidget>>& input_holders() {
    static std::vector<QPointer<QWidget>> holders;
    return holders;
}

// The one that holds it now: the last opened that is still on screen.
QWidget* holding_window() {
    const auto& holders = input_holders();
    for (auto it = holders.rbegin(); it != holders.rend(); ++it)
        if (*it && (*it)->isVisible()) return *it;
    return nullptr;
}

// Swallows mouse and keyboard input meant for any window but one, for as long as that one is on
// screen and no dialog opened after it is. Unlike Qt's modality it leaves the other windows
// unblocked, so the window manager's close requests still reach the main window.
class InputHoldFilter : public QObject {
public:
    explicit InputHoldFilter(QWidget* keep) : QObject(keep), keep_(keep) {
        auto& holders = input_holders();
        std::erase_if(holders, [](const QPointer<QWidget>& w) { return w.isNull(); });
        holders.emplace_back(keep);
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (event->type() == QEvent::WindowActivate) {
            // Another window of the application became the active one (a click on it, or an
            // activation asked for earlier): the keyboard goes back to the dialog, as with Qt's
            // modality.
            auto* w = qobject_cast<QWidget*>(target);
            if (w != nullptr && w->isWindow() && w != keep_ && holding_window() == keep_ &&
                !w->testAttribute(Qt::WA_ShowWithoutActivating))
                QTimer::singleShot(0, keep_, [keep = keep_] {
                    if (keep->isVisible() && holding_window() == keep) {
                        keep->raise();
                        keep->activateWindow();
                    }
                });
            return false;
        }
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::Wheel:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::ContextMenu:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
                break;
            default:
                return false;
        }
        if (holding_window() != keep_) return false;
        bool elsewhere = false;
        if (auto* w = qobject_cast<QWidget*>(target))
            elsewhere = w->window() != keep_;
        else if (auto* window = qobject_cast<QWindow*>(target))
            elsewhere = window != keep_->windowHandle();
        // A key meant for another window is taken as that window's own, so that no shortcut of
        // that window fires either.
        if (elsewhere && event->type() == QEvent::ShortcutOverride) event->accept();
        return elsewhere;
    }

private:
    QWidget* keep_;
};

}  // namespace

// ---------------------------------------------------------------- Toast

Toast::Toast(OrrelinGUI* master, const QString& title, const QString& message, const QString& kind,
             int duration_ms)
    // Input passes through to whatever lies under the toast: a click on the tab bar below it is a
    // click on the tab bar.
    : QWidget(master, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput) {
    const Palette& t = *master->current_theme;
    const FontTable& f = OrrelinGUI::FONTS;
    // Together with the window flags and the focus policy, this leaves the keyboard focus where it
    // is, so a toast that appears while the user types does not interrupt the typing.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    accent = accent_colour(t, kind, t.neutral);
    style_frame(this, t.toast_bg, 0);
    setFixedSize(380, 116);
    try {
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QRect g = master->geometry();
        // Top right corner, 24 pixels in from both edges: with the main window at x = 100 and 1200
        // wide, the toast lands at 100 + 1200 - 380 - 24 = 896. An exception while placing it is
        // dropped, and the toast still opens.
        move(g.x() + g.width() - 380 - 24, g.y() + 24);
    } catch (...) {
    }

    auto* outer = make_stack(this);
    auto* body = new QFrame(this);
    style_frame(body, t.toast_bg, 16, t.border);
    outer->addWidget(body);
    auto* stack = make_stack(body);

    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    auto* dot = new QFrame(body);
    style_frame(dot, accent, 11);
    dot->setFixedSize(22, 22);
    auto* dot_layout = new QHBoxLayout(dot);
    dot_layout->setContentsMargins(6, 6, 6, 6);
    auto* blank = new QLabel(dot);
    // The 10 pixel blank and the 6 pixel margins on both sides add up to the dot's 22 pixels. The
    // corner radius of 11, half of that, makes the dot round.
    blank->setFixedSize(10, 10);
    blank->setStyleSheet(QStringLiteral("background: transparent;"));
    dot_layout->addWidget(blank);
    row->addWidget(dot);
    row->addSpacing(10);
    title_label = new QLabel(title, body);
    title_label->setFont(make_font(f.h2));
    style_label(title_label, t.text);
    row->addWidget(title_label, 1);
    add_stacked(stack, row, 12, 6, 12, 12);

    auto* msg = message_label = new QLabel(message, body);
    msg->setFont(make_font(f.body));
    style_label(msg, t.muted);
    msg->setWordWrap(true);
    msg->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The toast's 380 pixels less 12 on either side. Longer lines wrap, as the toast itself has a
    // fixed size.
    msg->setMaximumWidth(356);
    add_stacked(stack, msg, 0, 10, 12, 12);
    stack->addStretch(1);

    show();
    raise();
    // The toast is the timer's context object, so if the main window destroys it first, the
    // callback is dropped and never touches a dead object. deleteLater both takes the toast off
    // the screen and frees it.
    QTimer::singleShot(duration_ms, this, [this] { deleteLater(); });
}

// ---------------------------------------------------------------- the modal dialogs

ModalBase::ModalBase(OrrelinGUI* master_window, int w, int h)
    : QDialog(master_window), master(master_window), theme(*master_window->current_theme) {
    setWindowTitle(QString());
    setAttribute(Qt::WA_DeleteOnClose);
    setSizeGripEnabled(false);
    style_frame(this, theme.bg, 0);
    setFixedSize(w, h);
    try {
        move(centred_over(master, w, h));
    } catch (...) {
    }
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // On a screen too small for the dialog, the card keeps its sizes and gaps and scrolls.
    scroller = new QScrollArea(this);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setFocusPolicy(Qt::NoFocus);
    scroller->setWidgetResizable(true);
    scroller->setObjectName(QStringLiteral("dialog_scroller"));
    content = new QWidget;
    content->setObjectName(QStringLiteral("dialog_content"));
    scroller->setStyleSheet(QStringLiteral("#dialog_scroller, #dialog_content { background: transparent; }"));
    scroller->viewport()->setAutoFillBackground(false);
    auto* around = new QVBoxLayout(content);
    around->setContentsMargins(20, 20, 20, 20);
    card = new QFrame(content);
    style_frame(card, theme.panel, 20, theme.border);
    around->addWidget(card);
    stack = make_stack(card);
    scroller->setWidget(content);
    outer->addWidget(scroller);
}

QFrame* ModalBase::make_badge(int size, const QString& colour, const QString& glyph, int glyph_px,
                              const QString& meaning) {
    auto* badge = new QFrame(card);
    // A radius of half the size turns the square frame into a disc.
    style_frame(badge, colour, size / 2);
    badge->setFixedSize(size, size);
    auto* layout = new QVBoxLayout(badge);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(glyph, badge);
    label->setFont(glyph_font(glyph_px));
    style_label(label, QStringLiteral("white"));
    label->setAlignment(Qt::AlignCenter);
    // A glyph such as "X" or "!" tells a screen reader's user little, so the label carries the
    // meaning in words as its accessible name.
    label->setAccessibleName(meaning);
    layout->addWidget(label);
    return badge;
}

QLabel* ModalBase::make_label(const QString& text, const FontSpec& font, const QString& colour) {
    auto* label = new QLabel(text, card);
    label->setFont(make_font(font));
    style_label(label, colour);
    return label;
}

QLabel* ModalBase::make_tip(const QString& text) {
    auto* tip = make_label(text, OrrelinGUI::FONTS.small, theme.muted2);
    tip->setAlignment(Qt::AlignCenter);
    return tip;
}

void ModalBase::open_modal() {
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* sc = new QShortcut(QKeySequence(key), this);
        connect(sc, &QShortcut::activated, this, [this] { on_return(); });
    }
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(esc, &QShortcut::activated, this, [this] { on_escape(); });
    // Every other window of the application stops taking input while it is open.
    new InputHoldFilter(this);
    fit_to_screen();
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    show();
    raise();
    activateWindow();
}

void ModalBase::grow_to_content() {
    const int w = width();
    // Measured on the card itself: the layouts around it may still hold the card's size from
    // before it was filled. Wrapped lines take their height at the card's width.
    const QMargins around = content->layout()->contentsMargins();
    QLayout* inside = card->layout();
    const int card_w = w - around.left() - around.right();
    const int card_h = inside->hasHeightForWidth() ? std::max(inside->totalHeightForWidth(card_w),
                                                              inside->totalMinimumSize().height())
                                                   : inside->totalSizeHint().height();
    const int h = std::max(height(), card_h + around.top() + around.bottom());
    if (h == height()) return;
    setFixedSize(w, h);
    try {
        move(centred_over(master, w, h));
    } catch (...) {
    }
}

void ModalBase::fit_to_screen() {
    const QRect area = master->screen_area();
    if (area.isEmpty()) return;
    // The dialog's frame is not known before it shows: the main window's stands in for it.
    const QSize extra = master->frame_extra();
    const QSize full = size();
    const QSize room = area.size() - extra;
    QSize fitted = full.boundedTo(room);
    // The height the content cannot do without: all of it (every gap), except in a dialog whose
    // own scrolled part may give up height first.
    int least_h = full.height();
    if (inner_scroll != nullptr) {
        // What the scrolled part gets at the full size, less what it keeps at least.
        content->resize(full);
        for (QLayout* l : {content->layout(), card->layout()}) {
            l->invalidate();
            l->activate();
        }
        least_h = full.height() - std::max(0, inner_scroll->height() - inner_scroll->minimumHeight());
    }
    const bool scrolls = least_h > fitted.height();
    // Room for the scroll bar beside the content where there is some, so that scrolling one way
    // does not make the content scroll the other way too.
    const int bar = scroller->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroller);
    if (scrolls) fitted.setWidth(std::min(full.width() + bar, room.width()));
    if (fitted != full) {
        // The content keeps that height and scrolls; it gives up the scroll bar's width where the
        // screen has no room for it, and scrolls sideways only below its least width.
        QSize least(full.width(), scrolls ? least_h : 0);
        if (scrolls && fitted.width() < full.width() + bar)
            least.setWidth(std::max(content->minimumSizeHint().width(), fitted.width() - bar));
        content->setMinimumSize(least);
        setFixedSize(fitted);
    }
    try {
        // Centred over the main window as far as the screen allows; a window that is mostly off the
        // screen (a guide with its button below the panel) is no use.
        const QRect outer(centred_over(master, fitted.width(), fitted.height()), fitted + extra);
        move(moved_inside(outer, area).topLeft());
    } catch (...) {
    }
}

void ModalBase::focus_on(QWidget* w) {
    w->setFocus(Qt::OtherFocusReason);
    // The first request can be lost while the window is still being activated, so it is checked
    // again on the next turn of the event loop. w is the timer's context: if the dialog and its
    // children are gone by then, nothing runs. For that reason w must be a widget inside this
    // dialog.
    QTimer::singleShot(0, w, [w, this] {
        if (isVisible() && QApplication::focusWidget() != w) {
            activateWindow();
            w->setFocus(Qt::OtherFocusReason);
        }
    });
}

void ModalBase::add_button_pair(QPushButton* left, QPushButton* right) {
    left->setFixedHeight(44);
    right->setFixedHeight(44);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(16);
    // Equal stretch gives both buttons the same width, whatever their texts.
    buttons->addWidget(left, 1);
    buttons->addWidget(right, 1);
    add_stacked(stack, buttons, 0, 20, 24, 24);
}

namespace {
QPushButton* dialog_button(QWidget* parent, const QString& text, const FontSpec& font,
                           const ButtonLook& look) {
    auto* b = new QPushButton(text, parent);
    b->setFont(make_font(font));
    // QDialog presses an auto-default or default button by itself when Enter is typed. With both
    // turned off, Enter is left to the shortcuts set up in open_modal.
    b->setAutoDefault(false);
    b->setDefault(false);
    style_button(b, look);
    return b;
}
}  // namespace

// Counts the line breaks in the message, not the lines that wrapping adds, and keeps the height
// between 360 and 540. An empty or one-line message gives 338, raised to 360; five lines give 410;
// thirteen give 554, cut to 540.
QSize SuccessModal::default_size(const QString& message) {
    const int lines = int(message.count(QLatin1Char('\n'))) + 1;
    return {600, std::min(540, std::max(360, 320 + 18 * lines))};
}

SuccessModal::SuccessModal(OrrelinGUI* master_window, const QString& title, const QString& message,
                           const QString& icon, const QString& kind, std::optional<QSize> size,
                           const QString& footer_text)
    : ModalBase(master_window, size ? size->width() : 600,
                size ? size->height() : default_size(message).height()) {
    const FontTable& f = OrrelinGUI::FONTS;
    colour = accent_colour(theme, kind, theme.success);
    const int w = size ? size->width() : 600;

    setAccessibleName(title);
    add_stacked(
        stack,
        make_badge(72, colour, icon, 34,
                   icon == QLatin1String("i") ? QStringLiteral("Information") : QStringLiteral("Success")),
        24, 16, 0, 0, Qt::AlignHCenter);
    title_label = make_label(title, f.h1, theme.text);
    title_label->setAlignment(Qt::AlignCenter);
    add_stacked(stack, title_label, 0, 10, 0, 0, Qt::AlignHCenter);

    auto* holder = new QFrame(card);
    holder->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* holder_layout = make_stack(holder);
    msg_label = make_label(breakable_paths(message), f.body, theme.muted);
    msg_label->setAccessibleName(message);
    msg_label->setParent(holder);
    msg_label->setWordWrap(true);
    msg_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    msg_label->setMaximumWidth(w - 80);
    msg_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    holder_layout->addWidget(msg_label);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(24, 0, 24, 0);
    row->addWidget(holder);
    stack->addLayout(row, 1);
    stack->addSpacing(10);

    footer_label = make_label(footer_text, f.small, theme.muted2);
    footer_label->setAlignment(Qt::AlignCenter);
    footer_label->setWordWrap(true);
    add_stacked(stack, footer_label, 0, 8, 24, 24);
    add_stacked(stack, make_tip(QStringLiteral("Tip: Press Enter to close")), 0, 10, 0, 0, Qt::AlignHCenter);

    ok_btn =
        dialog_button(card, QStringLiteral("OK"), f.h2, {colour, colour, 14, 0, {}, QStringLiteral("white")});
    ok_btn->setFixedWidth(180);
    ok_btn->setMinimumHeight(14);
    connect(ok_btn, &QPushButton::clicked, this, &QWidget::close);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_btn, 0);
    buttons->addStretch(1);
    add_stacked(stack, buttons, 0, 5, 24, 24);

    open_modal();
    set_stay_on_top(this, true);
    focus_on(ok_btn);
}

HelpModal::HelpModal(OrrelinGUI* master_window) : ModalBase(master_window, 620, 720) {
    const FontTable& f = OrrelinGUI::FONTS;
    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    setAccessibleName(QStringLiteral("Orrelin: Quick Guide"));
    header->addWidget(make_badge(48, theme.btn_primary, QStringLiteral("?"), 28, QStringLiteral("Help")));
    header->addSpacing(12);
    header->addWidget(make_label(QStringLiteral("Orrelin: Quick Guide"), f.logo, theme.text), 1);
    add_stacked(stack, header, 20, 16, 24, 24);

    auto* scroll = inner_scroll = new QScrollArea(card);
    // On a short screen the sections scroll here, down to a few lines, before the dialog does.
    scroll->setMinimumHeight(120);
    // It takes what the rest leaves, and gives it up first: the gaps around it stay as they are.
    scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    style_frame(scroll, theme.card, 16, theme.border);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* guide = new QWidget;
    guide->setObjectName(QStringLiteral("help_content"));
    guide->setStyleSheet(QStringLiteral("#help_content { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    auto* sections = make_stack(guide);
    const std::pair<const char*, const char*> texts[] = {
        {"► Keys Tab", "Generate a new keypair. Keep private key secure.\nShare only the _public.key file."},
        {"▣ Encrypt Tab",
         "Choose file and recipient public key.\nAlso choose YOUR private key for signing.\nOutput: "
         "<filename>.crelt"},
        {"▢ Decrypt Tab",
         "Choose .crelt file and your private key.\nAlso choose the SENDER public key for "
         "verification.\nEnter "
         "your password when prompted."},
        {"◉ Info Tab", "View encryption details of .crelt files."},
        {"⌨ Keyboard Shortcuts", "Ctrl+L: Clear activity log\nF1: Show help"},
        {"→ Links", "If links do not open in WSL: this build uses a WSL-safe opener."},
    };
    for (const auto& [title, text] : texts) {
        auto* section = new QWidget(guide);
        auto* s = make_stack(section);
        auto* t = new QLabel(QString::fromUtf8(title), section);
        t->setFont(make_font(f.h2));
        style_label(t, theme.text);
        add_stacked(s, t, 0, 6);
        auto* body = new QLabel(QString::fromUtf8(text), section);
        body->setFont(make_font(f.body));
        style_label(body, theme.muted);
        body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        s->addWidget(body);
        add_stacked(sections, section, 12, 12, 16, 16);
    }
    sections->addStretch(1);
    // A short guide scrolls its sections rather than squeeze the gaps between them.
    guide->setMinimumHeight(sections->totalSizeHint().height());
    scroll->setWidget(guide);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(24, 0, 24, 0);
    row->addWidget(scroll);
    stack->addLayout(row, 1);
    stack->addSpacing(10);

    add_stacked(stack, make_tip(QStringLiteral("Tip: Press Enter to close")), 0, 8, 0, 0, Qt::AlignHCenter);
    ok_btn = dialog_button(card, QStringLiteral("Got it!"), f.h2,
                           {theme.btn_primary, theme.btn_primary_hover, 14, 0, {}, QStringLiteral("white")});
    ok_btn->setFixedHeight(44);
    connect(ok_btn, &QPushButton::clicked, this, &QWidget::close);
    add_stacked(stack, ok_btn, 0, 20, 24, 24);
    open_modal();
    focus_on(ok_btn);
}

ErrorModal::ErrorModal(OrrelinGUI* master_window, const QString& title, const QString& message,
                       const std::optional<QString>& user_friendly_msg, const std::optional<QString>& hint)
    : ModalBase(master_window, 680, 460) {
    const FontTable& f = OrrelinGUI::FONTS;
    setAccessibleName(title);
    add_stacked(stack, make_badge(64, theme.danger, QStringLiteral("X"), 32, QStringLiteral("Error")), 20, 12,
                0, 0, Qt::AlignHCenter);
    title_label = make_label(title, f.h1, theme.text);
    title_label->setAlignment(Qt::AlignCenter);
    add_stacked(stack, title_label, 0, 10, 0, 0, Qt::AlignHCenter);
    const bool friendly = user_friendly_msg && !user_friendly_msg->isEmpty();
    if (friendly) {
        friendly_label = make_label(*user_friendly_msg, f.body, theme.text);
        friendly_label->setWordWrap(true);
        friendly_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        friendly_label->setMaximumWidth(620);
        add_stacked(stack, friendly_label, 0, 10, 18, 18);
    }
    details = new QPlainTextEdit(card);
    details->setFont(make_font(f.mono));
    style_input(details, theme.input, theme.border, theme.muted, 14);
    // Long paths and tokens wrap anywhere rather than scroll sideways.
    details->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    details->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    details->setTabChangesFocus(true);
    details->setAccessibleName(QStringLiteral("Error details"));
    details->setMinimumHeight(friendly ? 210 : 250);
    details->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    details->setPlainText(message);
    details->moveCursor(QTextCursor::Start);
    details->setReadOnly(true);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(18, 0, 18, 0);
    row->addWidget(details);
    stack->addLayout(row, 1);
    stack->addSpacing(10);
    if (hint && !hint->isEmpty()) {
        hint_label = make_label(breakable_paths(*hint), f.body, theme.text);
        hint_label->setAccessibleName(*hint);
        hint_label->setWordWrap(true);
        hint_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        hint_label->setMaximumWidth(620);
        add_stacked(stack, hint_label, 0, 10, 18, 18);
    }
    add_stacked(stack, make_tip(QStringLiteral("Tip: Press Enter to close")), 0, 10, 0, 0, Qt::AlignHCenter);
    ok_btn = dialog_button(card, QStringLiteral("OK"), f.h2, {theme.danger, "#dc2626", 14, 0, {}, "white"});
    ok_btn->setFixedHeight(44);
    connect(ok_btn, &QPushButton::clicked, this, &QWidget::close);
    add_stacked(stack, ok_btn, 0, 18, 18, 18);
    // As the password dialog: every gap and height kept, the dialog grows when they need more room.
    grow_to_content();
    open_modal();
    focus_on(ok_btn);
}

PasswordModal::PasswordModal(OrrelinGUI* master_window, const QString& title, const QString& prompt,
                             bool confirm)
    : ModalBase(master_window, 500, confirm ? 340 : 300), _confirm(confirm) {
    const FontTable& f = OrrelinGUI::FONTS;
    // The caller reads the answer after the window has closed, then disposes of the dialog.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Return is Continue wherever the focus is, on Cancel and on the show/hide button too.
    setProperty(kReturnEverywhere, true);
    setAccessibleName(title);
    add_stacked(stack,
                make_badge(56, theme.btn_primary, QStringLiteral("KEY"), 18, QStringLiteral("Password")), 20,
                16, 0, 0, Qt::AlignHCenter);
    auto* title_label = make_label(title, f.h1, theme.text);
    add_stacked(stack, title_label, 0, 8, 0, 0, Qt::AlignHCenter);
    auto* prompt_label = make_label(prompt, f.body, theme.muted);
    prompt_label->setAlignment(Qt::AlignCenter);
    prompt_label->setWordWrap(true);
    prompt_label->setFixedWidth(440);
    add_stacked(stack, prompt_label, 0, 16, 0, 0, Qt::AlignHCenter);

    auto make_entry = [&](const QString& placeholder) {
        auto* e = new QLineEdit(card);
        e->setPlaceholderText(placeholder);
        e->setEchoMode(QLineEdit::Password);
        e->setAccessibleName(placeholder);
        e->setFixedHeight(44);
        e->setFont(make_font(f.body));
        style_input(e, theme.input, theme.border, theme.text, 12);
        e->setStyleSheet(e->styleSheet() +
                         QStringLiteral(" QLineEdit { lineedit-password-character: 8226; }"));
        add_stacked(stack, e, 0, 10, 24, 24);
        return e;
    };
    entry = make_entry(QStringLiteral("Password"));
    if (_confirm) entry2 = make_entry(QStringLiteral("Confirm password"));
    add_stacked(stack, make_tip(QStringLiteral("Tip: Press Enter to confirm")), 0, 10, 0, 0,
                Qt::AlignHCenter);

    show_btn = dialog_button(card, QStringLiteral("[SHOW] Show Password"), f.small,
                             {theme.btn_secondary, theme.btn_secondary_hover, 10, 1, theme.border, {}});
    show_btn->setFixedHeight(36);
    show_btn->setAccessibleName(QStringLiteral("Show password"));
    connect(show_btn, &QPushButton::clicked, this, &PasswordModal::_toggle_show);
    add_stacked(stack, show_btn, 0, 16, 24, 24, Qt::AlignHCenter);

    cancel_btn = dialog_button(card, QStringLiteral("Cancel"), f.h3,
                               {theme.btn_secondary, theme.btn_secondary_hover, 12, 1, theme.border, {}});
    continue_btn =
        dialog_button(card, QStringLiteral("Continue"), f.h3,
                      {theme.btn_primary, theme.btn_primary_hover, 12, 0, {}, QStringLiteral("white")});
    connect(cancel_btn, &QPushButton::clicked, this, &PasswordModal::_cancel);
    connect(continue_btn, &QPushButton::clicked, this, &PasswordModal::_ok);
    add_button_pair(cancel_btn, continue_btn);

    // The badge, the entries, the buttons and the gaps between them alone take more than 300
    // pixels: the dialog grows to hold every one of them at its size, with the text of our fonts.
    grow_to_content();
    open_modal();
    focus_on(entry);
}

ConfirmModal::ConfirmModal(OrrelinGUI* master_window, const QString& title, const QString& message,
                           const QString& yes_text, const QString& no_text, const QString& tip)
    : ModalBase(master_window, 500, 360) {
    const FontTable& f = OrrelinGUI::FONTS;
    setAccessibleName(title);
    add_stacked(stack, make_badge(56, theme.warn, QStringLiteral("!"), 28, QStringLiteral("Warning")), 20, 16,
                0, 0, Qt::AlignHCenter);
    title_label = make_label(title, f.h1, theme.text);
    add_stacked(stack, title_label, 0, 8, 0, 0, Qt::AlignHCenter);
    msg_label = make_label(breakable_paths(message), f.body, theme.muted);
    // The accessible name keeps the message as passed, without what breakable_paths does to the
    // visible text.
    msg_label->setAccessibleName(message);
    msg_label->setAlignment(Qt::AlignCenter);
    msg_label->setWordWrap(true);
    msg_label->setFixedWidth(440);
    add_stacked(stack, msg_label, 0, 16, 0, 0, Qt::AlignHCenter);
    // Spare height goes between the message and the tip, which keeps the tip and the buttons at
    // the bottom.
    stack->addStretch(1);
    add_stacked(stack, make_tip(tip), 0, 10, 0, 0, Qt::AlignHCenter);

    yes_btn = dialog_button(card, yes_text, f.h3,
                            {theme.btn_secondary, theme.btn_secondary_hover, 12, 1, theme.border, {}});
    no_btn = dialog_button(card, no_text, f.h3,
                           {theme.btn_primary, theme.btn_primary_hover, 12, 0, {}, QStringLiteral("white")});
    connect(yes_btn, &QPushButton::clicked, this, [this] {
        // Recorded before close(), so that code reacting to the closing already finds the answer.
        // WA_DeleteOnClose stays on in this constructor, so the member has to be read before the
        // dialog is deleted.
        accepted_answer = true;
        close();
    });
    // Refusing only closes the window and leaves accepted_answer as it was.
    connect(no_btn, &QPushButton::clicked, this, &QWidget::close);
    add_button_pair(yes_btn, no_btn);
    // Runs against the order on screen, where yes is on the left: the focus starts on no, and Tab
    // then leads to yes. Agreeing therefore takes a deliberate step.
    setTabOrder(no_btn, yes_btn);
    open_modal();
    focus_on(no_btn);
}

// Switches both entries together, so they are never shown in different modes. Only the display
// changes, not the text typed. The button's caption and accessible name are changed too, as they
// name what the next press will do.
void PasswordModal::_toggle_show() {
    _show = !_show;
    const auto mode = _show ? QLineEdit::Normal : QLineEdit::Password;
    entry->setEchoMode(mode);
    if (entry2) entry2->setEchoMode(mode);
    show_btn->setText(_show ? QStringLiteral("[HIDE] Hide Password")
                            : QStringLiteral("[SHOW] Show Password"));
    show_btn->setAccessibleName(_show ? QStringLiteral("Hide password") : QStringLiteral("Show password"));
}

void PasswordModal::_ok() {
    // White space at both ends is dropped, so " abc " becomes "abc", and the confirmation is
    // trimmed alike so the two can be compared. An empty entry still yields a value, an empty
    // string, unlike a cancelled dialog. The two texts are not compared here; that is left to
    // whoever reads them.
    value = entry->text().trimmed();
    if (_confirm && entry2) confirm_value = entry2->text().trimmed();
    close();
}

void PasswordModal::_cancel() {
    // Both answers are cleared before closing, so a cancelled dialog holds no value at all, which
    // tells it apart from an empty password.
    value.reset();
    confirm_value.reset();
    close();
}

}  // namespace orrelin::gui
