#pragma once
// A QR code of a short text (the address a browser watches a share at),
// drawn as dark squares on a light plate with the standard quiet zone of
// four modules, so that a phone's camera reads it from the screen.
#include <QString>
#include <QWidget>
#include <vector>

namespace lumen {

// The modules of the QR code of `text` (error correction level M, the
// smallest version that holds it), row by row: true is dark. Empty when the
// text cannot be encoded.
std::vector<std::vector<bool>> qrModules(const QString& text);

class QrCodeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kQuietModules = 4;

    explicit QrCodeView(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return _text; }
    // Pixels per module; the widget's size follows from it.
    void setModuleSize(int pixels);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString _text;
    std::vector<std::vector<bool>> _modules;
    int _moduleSize = 4;
};

} // namespace lumen
