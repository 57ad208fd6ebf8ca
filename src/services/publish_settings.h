#pragma once
// What the "发布到服务器" entry remembers: the media server's address and,
// only when the user ticks "记住令牌", its token. The file is the user's
// own (no one else may read it).
#include <QString>

namespace lumen {

struct PublishSettings {
    QString url;
    QString token; // empty unless remembered
    bool rememberToken = false;
};

// The settings file in the user's configuration directory.
QString publishSettingsPath();
// What the file holds (empty settings when there is none).
PublishSettings loadPublishSettings(const QString& path);
// Writes the address, and the token only when rememberToken is set (a token
// remembered before is removed otherwise).
void savePublishSettings(const QString& path, const PublishSettings& settings);

} // namespace lumen
