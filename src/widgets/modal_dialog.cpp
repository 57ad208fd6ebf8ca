/*
 * Shows a modal card over a host widget and hands its outcome to a coroutine. The caller builds
 * the dialog, adds content and actions and then awaits exec(), which places and shows it and
 * suspends until finished() is emitted. Action buttons, Escape and clicks on the barrier all meet
 * in closeWith(), which stores the result before the signal wakes exec(). An event filter on the
 * host keeps barrier and card fitted when the host is resized. exec() ends by scheduling the
 * deletion, so a dialog serves one run.
 */
#include "widgets/modal_dialog.h"

#include "theme/theme.h"

#include <QCoroSignal>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace lumen {
namespace {

class Card : public QWidget {
public:
    Card(const ModalDialog::CardLook& look, QWidget* parent) : QWidget(parent), _look(look) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), _look.radius, _look.radius);
        p.fillPath(path, _look.background);
    }
    void mousePressEvent(QMouseEvent* e) override { e->accept(); } // not a barrier click

private:
    ModalDialog::CardLook _look;
};

} // namespace

ModalDialog::ModalDialog(QWidget* host, const QString& title, const CardLook& look)
    : QWidget(host), _host(host), _look(look)
{
    setObjectName(QStringLiteral("ModalDialog"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::StrongFocus);
    const AppTheme& theme = AppTheme::current();

    _card = new Card(look, this);
    _cardLayout = new QVBoxLayout(_card);
    _cardLayout->setContentsMargins(24, 24, 24, 24);
    _cardLayout->setSpacing(16);

    _title = new QLabel(title, _card);
    _title->setFont(theme.dialogTheme.titleTextStyle.font);
    QPalette pal = _title->palette();
    pal.setColor(QPalette::WindowText, theme.dialogTheme.titleTextStyle.color);
    _title->setPalette(pal);
    _cardLayout->addWidget(_title);

    _actions = new QHBoxLayout();
    _actions->setSpacing(8);
    _actions->addStretch(1);
    _cardLayout->addSpacing(8);
    _cardLayout->addLayout(_actions);

    if (host)
        host->installEventFilter(this);
    // Hidden explicitly, so that showing the host later does not bring the dialog up with it.
    hide();
}

void ModalDialog::setContent(QWidget* content)
{
    if (_content)
        _content->deleteLater();
    _content = content;
    content->setParent(_card);
    // Index 1 is right below the title, ahead of the spacing and the action row that the
    // constructor put in the layout.
    _cardLayout->insertWidget(1, content);
}

ThemedButton* ModalDialog::addAction(const QString& text, const ThemedButton::Look& look, std::function<std::optional<QVariant>()> value)
{
    auto* button = new ThemedButton(text, look, _card);
    connect(button, &QAbstractButton::clicked, this, [this, value = std::move(value)] { closeWith(value()); });
    _actions->addWidget(button);
    return button;
}

ThemedButton* ModalDialog::action(const QString& text) const
{
    // The search covers the whole card, so a ThemedButton inside the content can match too.
    for (auto* b : _card->findChildren<ThemedButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

ModalDialog* ModalDialog::openIn(QWidget* host)
{
    if (!host)
        return nullptr;
    // A dialog counts from its construction, even before exec() shows it; closed ones still
    // waiting for deletion are skipped.
    for (auto* d : host->window()->findChildren<ModalDialog*>()) {
        if (!d->isFinished())
            return d;
    }
    return nullptr;
}

void ModalDialog::_place()
{
    if (!_host)
        return;
    setGeometry(_host->rect());
    // Read after setGeometry(), since width() must be the host's. The card leaves 80 pixels free
    // within limits of 280 and 560: a width of 1000 gives 560, 500 gives 420, and 300 gives 280
    // because the lower limit wins.
    const int maxWidth = std::max(280, std::min(560, width() - 80));
    _card->setMinimumWidth(280);
    _card->setMaximumWidth(maxWidth);
    _card->adjustSize();
    const QSize s = _card->sizeHint().expandedTo(QSize(280, 0)).boundedTo(QSize(maxWidth, height()));
    _card->setGeometry((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
}

QCoro::Task<std::optional<QVariant>> ModalDialog::exec()
{
    QPointer<ModalDialog> self(this);
    _place();
    show();
    raise();
    if (_content && _content->focusPolicy() != Qt::NoFocus)
        _content->setFocus(Qt::PopupFocusReason);
    else
        setFocus(Qt::PopupFocusReason);
    // A dialog closed before this point has already emitted its signal, and waiting for another
    // one would not end.
    if (!_finished)
        co_await qCoro(this, &ModalDialog::finished);
    // The dialog may have been destroyed with its host during the wait, so members are touched
    // only after this check.
    if (!self)
        co_return std::nullopt;
    auto result = _result;
    deleteLater();
    co_return result;
}

void ModalDialog::closeWith(std::optional<QVariant> value)
{
    // The first close wins: a later click or Escape neither replaces the result nor emits the
    // signal again.
    if (_finished)
        return;
    _finished = true;
    _result = std::move(value);
    hide();
    emit finished();
}

void ModalDialog::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), AppTheme::current().modalBarrierColor);
}

void ModalDialog::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (!_card->geometry().contains(event->position().toPoint()))
        dismiss();
}

void ModalDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    event->accept(); // nothing reaches the page underneath
}

bool ModalDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _host && event->type() == QEvent::Resize && isVisible())
        _place();
    return QWidget::eventFilter(watched, event);
}

} // namespace lumen
