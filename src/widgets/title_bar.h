#pragma once
// The program's own title bar: name, a centre area that carries the page's
// controls and moves the window, and the minimise, maximise and close buttons.
#include <QColor>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

namespace lumen {

// A window button with hover feedback. Its only state is the hover flag.
class WindowButton : public QWidget {
    Q_OBJECT
public:
    enum class Icon { minimize, maximize, close };

    WindowButton(Icon icon, std::function<void()> onTap, const QString& tooltip, bool isClose,
                 QWidget* parent = nullptr);

    Icon icon() const { return _icon; }
    bool isClose() const { return _isClose; }
    bool hovering() const { return _hovering; }
    // The background drawn now (animated towards the hover target).
    QColor currentBackground() const { return _background; }
    // The background and symbol colour the current hover flag asks for.
    QColor targetBackground() const;
    QColor symbolColor() const;
    // The fade between the drawn background and the target.
    const QVariantAnimation& hoverAnimation() const { return _animation; }

    QSize sizeHint() const override { return {46, 48}; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _setHovering(bool hovering);

    Icon _icon;
    std::function<void()> _onTap;
    bool _isClose;
    bool _hovering = false;
    QColor _background;
    QVariantAnimation _animation;
};

// The centre of the title bar: shows its child centred; a press that starts
// to move drags the window, a double click toggles maximise.
class TitleBarCentre : public QWidget {
    Q_OBJECT
public:
    explicit TitleBarCentre(QWidget* child, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    bool _pressed = false;
    QPoint _pressPos;
};

class WindowTitleBar : public QWidget {
    Q_OBJECT
public:
    explicit WindowTitleBar(QWidget* child, QWidget* parent = nullptr);

    QWidget* child() const { return _child; }
    WindowButton* minimizeButton() const { return _min; }
    WindowButton* maximizeButton() const { return _max; }
    WindowButton* closeButton() const { return _close; }
    QWidget* centreArea() const { return _centre; }
    QWidget* titleLabel() const { return _title; }

    // Maximises a normal window and restores a maximised one.
    static void toggleMaximize();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<QWidget> _child;
    QWidget* _title = nullptr;
    TitleBarCentre* _centre = nullptr;
    WindowButton* _min = nullptr;
    WindowButton* _max = nullptr;
    WindowButton* _close = nullptr;
};

} // namespace lumen
