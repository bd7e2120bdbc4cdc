/*
 * Styles widgets through generated style sheets, stacks them with explicit gaps, and implements
 * the small custom widgets the windows use. The styling helpers build a sheet from the given
 * colours and also store those colours as dynamic properties, so they can be read back without
 * parsing the sheet. Stacking starts with make_stack, which removes the layout's own margins and
 * spacing, and add_stacked then puts each item in a row between spacers. The widget classes react
 * to Qt events and run a stored callback or emit a signal.
 */
#include "gui/widgets.hpp"

#include <QAction>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QSpacerItem>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <atomic>

namespace orrelin::gui {
namespace {

// Keeps a name that is already set and generates "w1", "w2" and so on only for widgets without
// one. style_frame needs the name for its "#name" selector.
QString unique_name(QWidget* w) {
    static std::atomic<int> counter{0};
    if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("w%1").arg(++counter));
    return w->objectName();
}

// The Preferred policy lets the layout squeeze the gap below `h`, down to zero, while widgets keep
// their minimum heights.
QSpacerItem* vspace(int h) {
    return new QSpacerItem(0, h, QSizePolicy::Minimum, QSizePolicy::Preferred);
}

// Horizontal margins come from a row; vertical ones from shrinkable spacers.
void add_row(QVBoxLayout* stack, QLayoutItem* item, int above, int below) {
    if (above > 0) stack->addItem(vspace(above));
    stack->addItem(item);
    if (below > 0) stack->addItem(vspace(below));
}

}  // namespace

void style_frame(QWidget* frame, const QString& fill, int radius, const QString& border) {
    const QString name = unique_name(frame);
    // The "#name" selector ties the rule to this one widget; bare declarations would be inherited
    // by its children too. Name "w1", fill "#fff", radius 8 and no border give "#w1 {
    // background-color: #fff; border-radius: 8px; border: none; }".
    QString css =
        QStringLiteral("#%1 { background-color: %2; border-radius: %3px; ").arg(name, fill).arg(radius);
    css += border.isEmpty() ? QStringLiteral("border: none; }")
                            : QStringLiteral("border: 1px solid %1; }").arg(border);
    // Without this attribute a plain QWidget does not paint the background its style sheet asks
    // for.
    frame->setAttribute(Qt::WA_StyledBackground, true);
    frame->setStyleSheet(css);
    frame->setProperty("fill", fill);
    frame->setProperty("border", border);
}

void style_label(QLabel* label, const QString& colour) {
    label->setTextFormat(Qt::PlainText);  // "<filename>" and paths are text, never markup
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(colour));
    label->setProperty("fg", colour);
}

void style_button(QPushButton* button, const ButtonLook& look) {
    QString css =
        QStringLiteral("QPushButton { background-color: %1; border-radius: %2px; padding: 2px 12px; ")
            .arg(look.fill)
            .arg(look.radius);
    css += look.border_width > 0
               ? QStringLiteral("border: %1px solid %2; ").arg(look.border_width).arg(look.border)
               : QStringLiteral("border: none; ");
    // Leaving the declaration out, rather than writing an empty one, keeps the default text
    // colour.
    if (!look.text.isEmpty()) css += QStringLiteral("color: %1; ").arg(look.text);
    css += QStringLiteral("} QPushButton:hover { background-color: %1; }").arg(look.hover);
    css += QStringLiteral(" QPushButton:disabled { color: palette(mid); }");
    button->setStyleSheet(css);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty("fill", look.fill);
    button->setProperty("hover", look.hover);
    // Mirrors what is drawn: with a width of 0 the property is empty even if `look.border` names a
    // colour.
    button->setProperty("border", look.border_width > 0 ? look.border : QString());
    button->setProperty("border_width", look.border_width);
    button->setProperty("fg", look.text);
}

void style_input(QWidget* input, const QString& fill, const QString& border, const QString& text,
                 int radius) {
    // Whatever is not a QLineEdit is taken for a QPlainTextEdit, so pass only these two or their
    // subclasses. A type selector also matches subclasses such as PathEntry.
    const char* cls = input->inherits("QLineEdit") ? "QLineEdit" : "QPlainTextEdit";
    input->setStyleSheet(
        QStringLiteral("%1 { background-color: %2; border: 1px solid %3; border-radius: %4px; "
                       "color: %5; padding: 4px 10px; selection-background-color: #3b82f6; }")
            .arg(QLatin1String(cls), fill, border)
            .arg(radius)
            .arg(text));
    input->setProperty("fill", fill);
    input->setProperty("border", border);
    input->setProperty("fg", text);
}

void add_stacked(QVBoxLayout* stack, QWidget* w, int above, int below, int left, int right,
                 Qt::Alignment align) {
    // The side margins belong to a row of their own, so each item in the stack can have different
    // ones.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(left, 0, right, 0);
    row->setSpacing(0);
    row->addWidget(w, 0, align);
    add_row(stack, row, above, below);
}

void add_stacked(QVBoxLayout* stack, QLayout* inner, int above, int below, int left, int right) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(left, 0, right, 0);
    row->setSpacing(0);
    row->addLayout(inner);
    add_row(stack, row, above, below);
}

// `on` must not have a layout yet, since Qt does not replace an existing one. With margins and
// spacing at zero, the gaps given to add_stacked are the only ones.
QVBoxLayout* make_stack(QWidget* on) {
    auto* stack = new QVBoxLayout(on);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    return stack;
}

bool is_stay_on_top(const QWidget* window) {
    return window != nullptr && window->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

QRect moved_inside(QRect r, const QRect& area) {
    // Right and bottom are clamped before left and top, so a rectangle too large for `area` keeps
    // its top left corner visible. With an area spanning x 0 to 99, a width of 50 at x 80 moves to
    // 50; a width of 150 first lands at -50, then at 0 and sticks out on the right.
    r.moveRight(std::min(r.right(), area.right()));
    r.moveBottom(std::min(r.bottom(), area.bottom()));
    r.moveLeft(std::max(r.left(), area.left()));
    r.moveTop(std::max(r.top(), area.top()));
    return r;
}

void set_stay_on_top(QWidget* window, bool on) {
    if (window == nullptr || is_stay_on_top(window) == on) return;
    Qt::WindowFlags flags = window->windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    // setWindowFlags() would hide the window; change the flag on the native window instead.
    window->overrideWindowFlags(flags);
    // There is no handle until the native window has been created; then only the widget's own
    // flags change here.
    if (QWindow* handle = window->windowHandle()) handle->setFlags(flags);
}

ToggleSwitch::ToggleSwitch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
}

QSize ToggleSwitch::sizeHint() const {
    const QFontMetrics fm(font());
    // Track, gap, text and 2 spare pixels, matching the positions in paintEvent. Text 100 wide in
    // a font 17 high gives 146 by 24, as 17 + 4 is below the minimum of 24.
    return {36 + 8 + fm.horizontalAdvance(text()) + 2, std::max(24, fm.height() + 4)};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(1, (height() - 18) / 2.0, 36, 18);
    const QPalette& pal = palette();
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? pal.color(QPalette::Highlight) : pal.color(QPalette::Mid));
    p.drawRoundedRect(track, 9, 9);
    // The knob is 14 wide and stays 2 pixels inside the track, which runs from x 1 to 37: it
    // starts at 21 when checked and at 3 when not.
    const qreal knob_x = isChecked() ? track.right() - 16 : track.left() + 2;
    p.setBrush(QColor(underMouse() ? "#ffffff" : "#e8edf5"));
    p.drawEllipse(QRectF(knob_x, track.top() + 2, 14, 14));
    p.setPen(pal.color(QPalette::WindowText));
    p.setFont(font());
    p.drawText(QRect(int(track.right()) + 8, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

QString breakable_paths(const QString& text) {
    return QString(text).replace(QLatin1Char('/'), QStringLiteral("/\u200b"));
}

QString spoken(const QString& text) {
    qsizetype start = 0;
    while (start < text.size() && !text[start].isLetterOrNumber()) ++start;
    // A text without any letter or digit gives an empty string.
    return text.mid(start);
}

ClickLabel::ClickLabel(const QString& text, std::function<void()> cmd, QWidget* parent)
    : QLabel(text, parent), cmd_(std::move(cmd)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Set only here, so a later setText() leaves the accessible name as it was.
    setAccessibleName(spoken(text));
}

void ClickLabel::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // Returning without the base call leaves the event accepted, so the key does not
            // travel on to the parent, even when there is no command.
            if (cmd_) cmd_();
            return;
        default:
            QLabel::keyPressEvent(event);
    }
}

void ClickLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && cmd_) {
        cmd_();
        return;
    }
    QLabel::mousePressEvent(event);
}

namespace {
// One line of the font, with room below the descent for an underscore, which some fonts draw
// lower than their descent says.
int one_line_height(const QFontMetrics& fm) {
    return fm.height() + 2;
}
}  // namespace

OneLineLabel::OneLineLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    // Ignored keeps the text's width out of the layout, so a long path cannot widen the form;
    // paintEvent elides it to whatever width results.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(one_line_height(fontMetrics()));
}

void OneLineLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // The fixed height was computed from the old font and would otherwise cut off or pad the new
    // one.
    if (event->type() == QEvent::FontChange) setFixedHeight(one_line_height(fontMetrics()));
}

void OneLineLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect area = contentsRect();
    p.setPen(palette().color(foregroundRole()));
    // Replaces QLabel's own drawing, so markup in the text appears literally. text() keeps the
    // full string; only the drawn copy is elided.
    p.drawText(area, int(alignment()), fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width()));
}

PathEntry::PathEntry(QWidget* parent) : QLineEdit(parent) {
    setAcceptDrops(true);
}

QKeySequence PathEntry::fingerprint_keys() {
    return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F);
}

// Call this once per entry: every call creates another QShortcut, and Qt treats two on the same
// keys as ambiguous and activates neither normally.
void PathEntry::set_fingerprint_action(std::function<void()> cmd) {
    fingerprint_cmd_ = std::move(cmd);
    auto* shortcut = new QShortcut(fingerprint_keys(), this);
    // Fires only while this entry itself has the focus, so several entries in one window can use
    // the same keys.
    shortcut->setContext(Qt::WidgetShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
        if (fingerprint_cmd_) fingerprint_cmd_();
    });
}

// The caller owns the returned menu and must see to its deletion.
QMenu* PathEntry::make_context_menu() {
    QMenu* menu = createStandardContextMenu();
    if (fingerprint_cmd_) {
        auto* action = new QAction(QStringLiteral("Fingerprint…"), menu);
        action->setShortcut(fingerprint_keys());
        action->setObjectName(QStringLiteral("fingerprint_action"));
        // With `this` as context for both the connection and the timer, a pending call is dropped
        // if the entry is destroyed first.
        connect(action, &QAction::triggered, this, [this] {
            // After the menu has gone: the dialog it opens runs a nested wait of its own.
            QTimer::singleShot(0, this, [this] {
                if (fingerprint_cmd_) fingerprint_cmd_();
            });
        });
        // Taken before inserting, so first() still means the old first action. Both inserts go in
        // front of it, giving "Fingerprint…", separator, then the standard items; on an empty menu
        // nullptr appends them.
        const QList<QAction*> actions = menu->actions();
        menu->insertAction(actions.isEmpty() ? nullptr : actions.first(), action);
        menu->insertSeparator(actions.isEmpty() ? nullptr : actions.first());
    }
    return menu;
}

void PathEntry::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = make_context_menu();
    // popup() returns at once, so the menu has to outlive this handler and delete itself when
    // closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

namespace {
QString dropped_local_path(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls()) return {};
    const auto urls = mime->urls();
    // Only the first URL counts when several files are dropped. An empty result, as for a web
    // link, makes the drag handlers fall back to QLineEdit.
    if (urls.isEmpty() || !urls.first().isLocalFile()) return {};
    return urls.first().toLocalFile();
}
}  // namespace

void PathEntry::dragEnterEvent(QDragEnterEvent* event) {
    if (!dropped_local_path(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    QLineEdit::dragEnterEvent(event);
}

void PathEntry::dragMoveEvent(QDragMoveEvent* event) {
    // Repeats the test of dragEnterEvent because Qt asks again as the pointer moves, and the base
    // class would decide by its own rules.
    if (!dropped_local_path(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    QLineEdit::dragMoveEvent(event);
}

void PathEntry::dropEvent(QDropEvent* event) {
    const QString path = dropped_local_path(event->mimeData());
    if (path.isEmpty()) {
        QLineEdit::dropEvent(event);
        return;
    }
    event->acceptProposedAction();
    // Replaces the whole content, where a normal text drop inserts at the cursor. The text is set
    // before the signal, so slots already find the new path in text().
    setText(path);
    emit pathDropped(path);
}

}  // namespace orrelin::gui
