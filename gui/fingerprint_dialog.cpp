/*
 * Shows a fingerprint in a modal dialog as digits in large type and, in builds with libqrencode,
 * as a QR code. The grid of modules is computed once when the view is built, and painting just
 * reads it. The dialog stacks its parts from top to bottom, grows to fit them, opens, and then
 * gives the keyboard to the Close button.
 */
#include "gui/fingerprint_dialog.hpp"

#include <QApplication>
#include <QClipboard>
#include <QPainter>
#include <QTimer>

#if defined(ORRELIN_HAS_QR)
#include <qrencode.h>
#endif

#include "core/fingerprint.hpp"
#include "gui/main_window.hpp"
#include "gui/widgets.hpp"

namespace orrelin::gui {

QrCodeView::QrCodeView(const QString& text, int module_px, QWidget* parent)
    : QWidget(parent), module_px_(module_px) {
#if defined(ORRELIN_HAS_QR)
    const QByteArray utf8 = text.toUtf8();
    // Version 0 lets the library pick the smallest symbol that holds the text. It returns null
    // when it cannot encode, and then width_ stays 0 and dark_ empty, so paintEvent leaves a plain
    // white square.
    if (QRcode* code = QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M)) {
        width_ = code->width;
        dark_.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(width_));
        // The lowest bit of each byte tells dark from light; the higher bits describe the module's
        // role and have to be masked off. The bytes run row by row, which is why paintEvent finds
        // module (x, y) at y * width_ + x.
        for (std::size_t i = 0; i < dark_.size(); ++i) dark_[i] = (code->data[i] & 1) != 0;
        QRcode_free(code);
    }
#else
    (void)text;
#endif
    // The quiet zone counts on both sides: 25 modules at 6 pixels each give (25 + 8) * 6 = 198
    // pixels.
    const int side = (width_ + 2 * kQuietModules) * module_px_;
    setFixedSize(side, side);
    setAccessibleName(QStringLiteral("QR code of the fingerprint"));
}

bool QrCodeView::available() {
#if defined(ORRELIN_HAS_QR)
    return true;
#else
    return false;
#endif
}

void QrCodeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    for (int y = 0; y < width_; ++y)
        for (int x = 0; x < width_; ++x)
            if (dark_[static_cast<std::size_t>(y * width_ + x)])
                p.fillRect((x + kQuietModules) * module_px_, (y + kQuietModules) * module_px_, module_px_,
                           module_px_, Qt::black);
}

namespace {

// "01263 08091 39967 41233 60539 …" -> four groups a line, as read aloud in two breaths.
QString in_two_lines(const QString& fingerprint) {
    QStringList groups = fingerprint.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Rounds up, so an odd count puts the extra group on the first line: 8 groups split 4 and 4, 7
    // split 4 and 3.
    const qsizetype half = (groups.size() + 1) / 2;
    return groups.mid(0, half).join(QLatin1Char(' ')) + QLatin1Char('\n') +
           groups.mid(half).join(QLatin1Char(' '));
}

}  // namespace

FingerprintModal::FingerprintModal(OrrelinGUI* master_window, const QString& file_name, const QString& fp)
    : ModalBase(master_window, kWidth, kMinHeight), fingerprint(fp) {
    const FontTable& f = OrrelinGUI::FONTS;
    setAccessibleName(QStringLiteral("Key Fingerprint"));
    title_label = make_label(QStringLiteral("Key Fingerprint"), f.h1, theme.text);
    add_stacked(stack, title_label, 22, 6, 0, 0, Qt::AlignHCenter);
    file_label = make_label(breakable_paths(file_name), f.body, theme.muted);
    file_label->setAccessibleName(file_name);
    file_label->setAlignment(Qt::AlignCenter);
    file_label->setWordWrap(true);
    file_label->setFixedWidth(kWidth - 120);
    add_stacked(stack, file_label, 0, 14, 0, 0, Qt::AlignHCenter);

    digits_label = make_label(in_two_lines(fp), FontSpec{f.mono.family, 26, true}, theme.text);
    digits_label->setAlignment(Qt::AlignCenter);
    digits_label->setAccessibleName(fp);
    digits_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    add_stacked(stack, digits_label, 0, 14, 0, 0, Qt::AlignHCenter);

    if (QrCodeView::available()) {
        qr = new QrCodeView(QString::fromStdString(fingerprint_qr_text(fp.toStdString())), 6, card);
        add_stacked(stack, qr, 0, 8, 0, 0, Qt::AlignHCenter);
        auto* scan =
            make_label(QStringLiteral("Compare the digits with the key's owner, or let them scan the code."),
                       f.small, theme.muted2);
        add_stacked(stack, scan, 0, 0, 0, 0, Qt::AlignHCenter);
    } else {
        auto* none = make_label(QStringLiteral("This build draws no QR codes."), f.small, theme.muted2);
        add_stacked(stack, none, 0, 0, 0, 0, Qt::AlignHCenter);
    }
    add_stacked(stack, make_tip(QStringLiteral("Tip: Press Enter to close")), 18, 10, 0, 0, Qt::AlignHCenter);

    copy_btn = new QPushButton(QStringLiteral("Copy"), card);
    copy_btn->setFont(make_font(f.h3));
    // A push button in a dialog is auto-default unless told otherwise, and could then take Return
    // while the focus is elsewhere.
    copy_btn->setAutoDefault(false);
    copy_btn->setAccessibleName(QStringLiteral("Copy the fingerprint"));
    style_button(copy_btn, {theme.btn_secondary, theme.btn_secondary_hover, 12, 1, theme.border, theme.text});
    ok_btn = new QPushButton(QStringLiteral("Close"), card);
    ok_btn->setFont(make_font(f.h3));
    ok_btn->setAutoDefault(false);
    style_button(ok_btn, {theme.btn_primary, theme.btn_primary_hover, 12, 0, {}, QStringLiteral("white")});
    connect(copy_btn, &QPushButton::clicked, this, [this] {
        // Copies the fingerprint as it was passed in, not the label's text, which has a line break
        // in the middle.
        QApplication::clipboard()->setText(fingerprint);
        copy_btn->setText(QStringLiteral("Copied"));
        // The button is the timer's context, so the reset is dropped if the dialog is destroyed
        // within the 1.5 seconds.
        QTimer::singleShot(1500, copy_btn, [b = copy_btn] { b->setText(QStringLiteral("Copy")); });
    });
    connect(ok_btn, &QPushButton::clicked, this, &QWidget::close);
    add_button_pair(copy_btn, ok_btn);
    grow_to_content();  // the QR code's size depends on the text it holds
    open_modal();
    // With the focus here, the application's key filter turns Return into a click on Close.
    focus_on(ok_btn);
}

}  // namespace orrelin::gui
