#pragma once
// A painted push button: rounded box, optional fill and inner border, a text
// label, and a hover / press highlight that stays inside the rounded corners.
#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QMargins>

namespace lumen {

class ThemedButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        QColor background = Qt::transparent;
        QColor foreground;
        QColor border = Qt::transparent; // 1-pixel line inside the box
        QFont font;
        QMargins padding{24, 0, 24, 0};
        int minHeight = 40;
        qreal radius = -1; // negative: half the height (a stadium)
        bool elevated = false; // a soft shadow under the box
    };

    explicit ThemedButton(const QString& text, const Look& look, QWidget* parent = nullptr);

    const Look& look() const { return _look; }
    void setLook(const Look& look);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Look _look;
    bool _hovered = false;
};

} // namespace lumen
