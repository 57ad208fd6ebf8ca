#pragma once
// A short message laid over the bottom centre of its host widget for a few
// seconds, then gone. It takes no input and blocks nothing: the user goes on
// working while it shows. A new message replaces the one shown and starts the
// time again.
#include <QString>
#include <QTimer>
#include <QWidget>

namespace lumen {

class TransientNotice : public QWidget {
    Q_OBJECT
public:
    // How long a message stays, and its distance from the host's bottom edge.
    static constexpr int kShowMs = 4000;
    static constexpr int kBottomMargin = 72;

    explicit TransientNotice(QWidget* host);

    void showMessage(const QString& text);
    // The message shown now; empty when none is.
    QString message() const { return isVisible() ? _text : QString(); }
    int durationMs() const { return _hideTimer.interval(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _place();

    QString _text;
    QTimer _hideTimer;
};

} // namespace lumen
