// The sharers remembered between runs: order, bound, and a settings file
// that cannot be used.
#include "services/recent_sharers.h"
#include "utils/log.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace lumen;

namespace {

QString fileIn(const QTemporaryDir& dir) { return dir.path() + "/lumenframe/recent-sharers.conf"; }

void write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

TEST(RecentSharersTest, NewestFirstOncePerAddressAtMostTenAndKeptBetweenRuns)
{
    QTemporaryDir dir;
    const QString path = fileIn(dir);
    {
        RecentSharers recent(path);
        EXPECT_TRUE(recent.entries().empty());
        for (int i = 1; i <= 12; ++i)
            recent.remember({QStringLiteral("10.0.0.%1").arg(i), QStringLiteral("10.0.0.%1").arg(i)});
        recent.remember({"projector.lan", "projector.lan"});
        recent.remember({"10.0.0.5", "10.0.0.5"}); // again: to the front, not twice
        recent.forget("10.0.0.12");
        recent.forget("10.9.9.9"); // never remembered: nothing happens
    }
    RecentSharers again(path); // the next run
    std::vector<QString> addresses;
    for (const RecentSharer& r : again.entries())
        addresses.push_back(r.address);
    EXPECT_EQ(addresses, (std::vector<QString>{"10.0.0.5", "projector.lan", "10.0.0.11", "10.0.0.10", "10.0.0.9",
                                               "10.0.0.8", "10.0.0.7", "10.0.0.6", "10.0.0.4"}));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.contains("projector.lan"));
    EXPECT_FALSE(text.contains("pin")) << text.constData();
}

// A file that cannot be used is ignored with one log line and written anew:
// the next run reads it without a word.
TEST(RecentSharersTest, AnUnusableFileIsIgnoredWithOneLineAndRewritten)
{
    struct Case {
        const char* name;
        QByteArray bytes; // written as the file; empty: a directory in its place
    };
    QByteArray eleven = "[sharers]\n";
    for (int i = 1; i <= 11; ++i)
        eleven += QByteArray::number(i) + "\\address=10.0.0." + QByteArray::number(i) + "\n" + QByteArray::number(i)
            + "\\name=x\n";
    eleven += "size=11\n";
    const Case cases[] = {
        {"binary garbage", QByteArray("\x00\xff\xfe[\x01\x02=\x7f\n\x80\x81", 12) + QByteArray(3000, '\xee')},
        {"not ours", "[General]\nfoo=bar\n"},
        {"an address that is none", "[sharers]\n1\\address=http://x/\n1\\name=x\nsize=1\n"},
        {"no name", "[sharers]\n1\\address=10.0.0.1\nsize=1\n"},
        {"the same address twice", "[sharers]\n1\\address=10.0.0.1\n1\\name=a\n2\\address=10.0.0.1\n2\\name=b\nsize=2\n"},
        {"eleven entries", eleven},
        {"a directory in its place", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = fileIn(dir);
        if (c.bytes.isEmpty())
            ASSERT_TRUE(QDir().mkpath(path + "/inside"));
        else
            write(path, c.bytes);
        LogRecorder rec;
        RecentSharers recent(path);
        EXPECT_TRUE(recent.entries().empty());
        EXPECT_EQ(rec.messages("client").size(), 1) << rec.messages("client").join('\n').toStdString();
        recent.remember({"10.0.0.9", "10.0.0.9"}); // kept for this run at least
        EXPECT_EQ(recent.entries().size(), 1u);
        if (c.bytes.isEmpty())
            continue; // a directory is not removed: nothing can be written there
        rec.clear();
        RecentSharers next(path);
        EXPECT_TRUE(rec.messages("client").isEmpty()) << "the file was not written anew";
        ASSERT_EQ(next.entries().size(), 1u);
        EXPECT_EQ(next.entries().front().address, "10.0.0.9");
    }
}
