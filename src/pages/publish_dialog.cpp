/*
 * Asks for a publishing target and reports the result in two parts: choice() says which button
 * ended the dialog, settings() gives what the fields hold. Publishing passes through a check of
 * the address, while stopping and cancelling do not. A failed check keeps the dialog open with the
 * reason shown.
 */
#include "pages/publish_dialog.h"

#include "services/whip_client.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace lumen {

PublishDialog::PublishDialog(const PublishSettings& initial, bool publishing, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("发布到服务器"));
    setModal(true);
    auto* column = new QVBoxLayout(this);
    auto* hint = new QLabel(QStringLiteral("把共享的画面发布到媒体服务器（WHIP），让更多观众通过服务器观看。"), this);
    hint->setWordWrap(true);
    column->addWidget(hint);
    auto* form = new QFormLayout();
    _url = new QLineEdit(initial.url, this);
    _url->setPlaceholderText(QStringLiteral("https://服务器/whip/endpoint/…"));
    _url->setMinimumWidth(380);
    form->addRow(QStringLiteral("地址"), _url);
    _token = new QLineEdit(initial.token, this);
    _token->setEchoMode(QLineEdit::Password);
    _token->setPlaceholderText(QStringLiteral("可不填"));
    form->addRow(QStringLiteral("令牌"), _token);
    column->addLayout(form);
    _remember = new QCheckBox(QStringLiteral("记住令牌"), this);
    _remember->setChecked(initial.rememberToken);
    column->addWidget(_remember);
    _error = new QLabel(this);
    _error->setStyleSheet(QStringLiteral("color: #d32f2f;"));
    _error->setWordWrap(true);
    _error->hide();
    column->addWidget(_error);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    _stop = new QPushButton(QStringLiteral("停止发布"), this);
    _stop->setVisible(publishing);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    _publish = new QPushButton(QStringLiteral("发布"), this);
    // The default button is pressed by Enter in a field, so Enter runs the same check as a click.
    _publish->setDefault(true);
    buttons->addWidget(_stop);
    buttons->addWidget(cancel);
    buttons->addWidget(_publish);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_stop, &QPushButton::clicked, this, [this] {
        // The choice is set before accept(), which closes the dialog and signals its end; a
        // listener then reads the right value. Cancel and Escape go through reject() and leave
        // Choice::cancel.
        _choice = Choice::stop;
        accept();
    });
    connect(_publish, &QPushButton::clicked, this, [this] { _tryPublish(); });
}

PublishSettings PublishDialog::settings() const
{
    return PublishSettings {_url->text().trimmed(), _token->text().trimmed(), _remember->isChecked()};
}

void PublishDialog::_tryPublish()
{
    // StrictMode makes QUrl refuse a malformed address instead of repairing it, so the check
    // judges what was typed, less the outer blanks that settings() drops too.
    const QString problem = whipUrlProblem(QUrl(_url->text().trimmed(), QUrl::StrictMode));
    if (!problem.isEmpty()) {
        _error->setText(QStringLiteral("地址不可用: ") + problem);
        _error->show();
        return;
    }
    _choice = Choice::publish;
    accept();
}

} // namespace lumen
