// What the "发布到服务器" entry remembers: the address always, the token only
// when the user ticks "记住令牌", in a file no one else may read.
#include "services/publish_settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace lumen;

// Saves three settings in turn to one path and after each save checks what loading returns, the
// file's raw bytes and its permission bits. The steps share the file, so each save must also
// replace what the one before it left.
TEST(PublishSettings, TheTokenIsWrittenOnlyWhenRememberedAndTheFileIsTheUsersOwn)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("config/lumenframe/publish.ini"));
    auto fileText = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    // Not even the config/lumenframe directories exist yet: loading must cope with that, and the
    // first save has to create them.
    EXPECT_TRUE(loadPublishSettings(path).url.isEmpty());

    struct Step {
        const char* name;
        PublishSettings saved;
        bool tokenInFile;
    } steps[] = {
        {"not remembered", {"https://media.example/whip/endpoint/a", "tok-one", false}, false},
        {"remembered", {"https://media.example/whip/endpoint/a", "tok-two", true}, true},
        {"no longer remembered", {"http://10.0.0.2:7080/whip/endpoint/b", "tok-three", false}, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        savePublishSettings(path, s.saved);
        const PublishSettings back = loadPublishSettings(path);
        EXPECT_EQ(back.url, s.saved.url);
        EXPECT_EQ(back.rememberToken, s.saved.rememberToken);
        EXPECT_EQ(back.token, s.tokenInFile ? s.saved.token : QString());
        const QByteArray text = fileText();
        // All three tokens start with "tok-", so this also finds one left by an earlier step:
        // "tok-two" surviving the third save would fail here.
        EXPECT_EQ(text.contains("tok-"), s.tokenInFile) << text.toStdString();
        EXPECT_EQ(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                                              | QFileDevice::WriteOther),
                  QFileDevice::Permissions());
    }
}
