#pragma once
// The "发布到服务器" dialog of the share view: the media server's WHIP
// address, an optional token (hidden as it is typed) and "记住令牌".
#include "services/publish_settings.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace lumen {

class PublishDialog : public QDialog {
    Q_OBJECT
public:
    enum class Choice { cancel, publish, stop };
    // `publishing`: a target is set now ("停止发布" is offered).
    PublishDialog(const PublishSettings& initial, bool publishing, QWidget* parent = nullptr);

    Choice choice() const { return _choice; }
    // What was entered (the token even when it is not to be remembered).
    PublishSettings settings() const;

    QLineEdit* urlEdit() const { return _url; }
    QLineEdit* tokenEdit() const { return _token; }
    QCheckBox* rememberBox() const { return _remember; }
    QPushButton* publishButton() const { return _publish; }
    QPushButton* stopButton() const { return _stop; }
    QLabel* errorLabel() const { return _error; }

private:
    void _tryPublish();

    Choice _choice = Choice::cancel;
    QLineEdit* _url = nullptr;
    QLineEdit* _token = nullptr;
    QCheckBox* _remember = nullptr;
    QPushButton* _publish = nullptr;
    QPushButton* _stop = nullptr;
    QLabel* _error = nullptr;
};

} // namespace lumen
