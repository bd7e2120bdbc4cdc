// A key file's fingerprint, to compare with its owner: the digits in large type, a Copy button,
// and a QR code of the fingerprint for a phone to scan.
#pragma once

#include <QWidget>
#include <vector>

#include "gui/dialogs.hpp"

namespace orrelin::gui {

// A QR code drawn black on white with its quiet zone, whatever the theme, so that a camera reads it.
class QrCodeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kQuietModules = 4;
    // `text` encoded at error-correction level M; `module_px` pixels per module.
    explicit QrCodeView(const QString& text, int module_px, QWidget* parent = nullptr);
    // False in a build without QR codes (the view then stays empty).
    static bool available();
    int modules() const { return width_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int width_ = 0;  // modules per side, without the quiet zone
    int module_px_;
    std::vector<bool> dark_;
};

class FingerprintModal : public ModalBase {
    Q_OBJECT
public:
    FingerprintModal(OrrelinGUI* master, const QString& file_name, const QString& fingerprint);
    static constexpr int kWidth = 560;
    static constexpr int kMinHeight = 400;  // it grows to its content

    QLabel* title_label;
    QLabel* file_label;
    QLabel* digits_label;      // the fingerprint in two lines of four groups
    QrCodeView* qr = nullptr;  // absent in a build without QR codes
    QPushButton* copy_btn;
    QPushButton* ok_btn;
    QString fingerprint;
};

}  // namespace orrelin::gui
