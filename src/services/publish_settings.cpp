/*
 * Reads and writes the publish entry's url, token and rememberToken flag in an INI file. Both
 * functions open their own QSettings on the path passed in and keep nothing between calls. The
 * flag governs the token both ways: without it, a token is neither written nor read.
 */
#include "services/publish_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace lumen {

QString publishSettingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/lumenframe/publish.ini");
}

PublishSettings loadPublishSettings(const QString& path)
{
    PublishSettings out;
    if (!QFileInfo::exists(path))
        return out;
    QSettings settings(path, QSettings::IniFormat);
    out.url = settings.value(QStringLiteral("publish/url")).toString();
    out.rememberToken = settings.value(QStringLiteral("publish/rememberToken"), false).toBool();
    if (out.rememberToken)
        out.token = settings.value(QStringLiteral("publish/token")).toString();
    return out;
}

void savePublishSettings(const QString& path, const PublishSettings& s)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Made the user's own before anything is written into it.
    if (!QFileInfo::exists(path)) {
        // Opening for writing creates an empty file, which setPermissions below needs to act on.
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.close();
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(QStringLiteral("publish/url"), s.url);
    settings.setValue(QStringLiteral("publish/rememberToken"), s.rememberToken);
    // An empty token is removed even when the flag is set; loading then gives rememberToken true
    // with an empty token.
    if (s.rememberToken && !s.token.isEmpty())
        settings.setValue(QStringLiteral("publish/token"), s.token);
    else
        settings.remove(QStringLiteral("publish/token"));
    settings.sync();
}

} // namespace lumen
