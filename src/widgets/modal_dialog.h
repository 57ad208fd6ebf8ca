#pragma once
// A modal dialog drawn inside the window: a barrier over the whole host that
// takes all input, and a card with a title, content and a row of actions.
// It closes with a value, or with nothing when dismissed (a click on the
// barrier or Escape).
#include "widgets/buttons.h"

#include <QCoroTask>
#include <QColor>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace lumen {

class ModalDialog : public QWidget {
    Q_OBJECT
public:
    struct CardLook {
        QColor background;
        qreal radius = 28;
    };

    // The dialog covers host (normally the window's content) until it closes.
    ModalDialog(QWidget* host, const QString& title, const CardLook& look);

    QWidget* card() const { return _card; }
    QLabel* titleLabel() const { return _title; }
    // Content below the title; the dialog takes ownership.
    void setContent(QWidget* content);
    // Adds an action at the end of the row; a press closes the dialog with
    // what value() yields at that moment (nothing, or a value).
    ThemedButton* addAction(const QString& text, const ThemedButton::Look& look, std::function<std::optional<QVariant>()> value);
    ThemedButton* action(const QString& text) const;

    // Shows the dialog and waits until it closes; the dialog deletes itself
    // afterwards. Yields the value it closed with, or nothing.
    QCoro::Task<std::optional<QVariant>> exec();

    void closeWith(std::optional<QVariant> value);
    void dismiss() { closeWith(std::nullopt); }
    bool isFinished() const { return _finished; }

    // The open dialog in host's window, if any (for tests and the page).
    static ModalDialog* openIn(QWidget* host);

signals:
    void finished();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _place();

    QPointer<QWidget> _host;
    QWidget* _card = nullptr;
    QLabel* _title = nullptr;
    QVBoxLayout* _cardLayout = nullptr;
    QHBoxLayout* _actions = nullptr;
    QWidget* _content = nullptr;
    CardLook _look;
    bool _finished = false;
    std::optional<QVariant> _result;
};

} // namespace lumen
