/*
 * Encodes a text as a QR code with libqrencode and paints it at a fixed number of pixels per
 * module. setText() caches the module grid, so painting never encodes; the widget's size follows
 * from the grid and the module size. An empty grid, from an empty text or a failed encoding, gives
 * size zero and paints nothing.
 */
#include "widgets/qr_code_view.h"

#include "theme/theme.h"

#include <QPainter>
#include <memory>
#include <qrencode.h>

namespace lumen {

std::vector<std::vector<bool>> qrModules(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    if (utf8.isEmpty())
        return {};
    // Version 0: the smallest that holds the text; case kept as it is.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M), &QRcode_free);
    // The encoder returns null on failure, for instance when the text is too long for the largest
    // version.
    if (!code)
        return {};
    const int width = code->width;
    std::vector<std::vector<bool>> rows(static_cast<std::size_t>(width), std::vector<bool>(static_cast<std::size_t>(width)));
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width; ++x)
            rows[std::size_t(y)][std::size_t(x)] = code->data[y * width + x] & 1; // bit 0: dark
    return rows;
}

QrCodeView::QrCodeView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void QrCodeView::setText(const QString& text)
{
    if (text == _text)
        return;
    _text = text;
    _modules = qrModules(text);
    updateGeometry();
    resize(sizeHint());
    update();
}

void QrCodeView::setModuleSize(int pixels)
{
    _moduleSize = std::max(1, pixels);
    updateGeometry();
    resize(sizeHint());
    update();
}

QSize QrCodeView::sizeHint() const
{
    if (_modules.empty())
        return {0, 0};
    // The quiet zone counts on both sides: 21 modules at 4 pixels give (21 + 8) * 4 = 116.
    const int side = (int(_modules.size()) + 2 * kQuietModules) * _moduleSize;
    return {side, side};
}

void QrCodeView::paintEvent(QPaintEvent*)
{
    if (_modules.empty())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The light plate, rounded like the badges beside it; the modules in the
    // page's own dark colour.
    p.setBrush(QColor(0xF5, 0xF5, 0xF5));
    p.drawRoundedRect(QRectF(rect()), 4, 4);
    // Smoothing is for the plate's corners only; the squares need hard edges so that neighbouring
    // dark modules join without seams.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setBrush(AppTheme::current().pageBackground());
    const int n = int(_modules.size());
    // The grid starts at a fixed offset and is not scaled to the widget, so the margins are even
    // only while the widget keeps the size from sizeHint().
    const int origin = kQuietModules * _moduleSize;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (_modules[std::size_t(y)][std::size_t(x)])
                p.drawRect(origin + x * _moduleSize, origin + y * _moduleSize, _moduleSize, _moduleSize);
}

} // namespace lumen
