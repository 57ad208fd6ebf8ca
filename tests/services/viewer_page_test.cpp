// The browser page as built into the program: self-contained, and its
// policy names exactly its own inline script and style.
#include "services/viewer_page.h"

#include <QCryptographicHash>
#include <QMap>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace lumen;

namespace {

QByteArray between(const QByteArray& html, const QByteArray& open, const QByteArray& close)
{
    const qsizetype start = html.indexOf(open);
    const qsizetype end = html.indexOf(close, start);
    return start < 0 || end < 0 ? QByteArray() : html.mid(start + open.size(), end - start - open.size());
}

QByteArray sourceHash(const QByteArray& text)
{
    return "'sha256-" + QCryptographicHash::hash(text, QCryptographicHash::Sha256).toBase64() + "'";
}

} // namespace

TEST(ViewerPageTest, ThePolicyAllowsItsOwnScriptAndStyleAndNothingElse)
{
    const QByteArray html = viewerPageHtml();
    ASSERT_FALSE(html.isEmpty());
    EXPECT_EQ(html.count("<script"), 1) << "one inline script";
    EXPECT_EQ(html.count("<style"), 1) << "one inline style";
    const QByteArray script = between(html, "<script>", "</script>");
    const QByteArray style = between(html, "<style>", "</style>");
    ASSERT_FALSE(script.isEmpty());
    ASSERT_FALSE(style.isEmpty());

    const QByteArray policy = viewerPagePolicy(html);
    QMap<QByteArray, QByteArray> directives;
    for (const QByteArray& part : policy.split(';')) {
        const QByteArray d = part.trimmed();
        const qsizetype space = d.indexOf(' ');
        directives.insert(d.left(space), d.mid(space + 1));
    }
    EXPECT_EQ(directives.value("default-src"), "'none'");
    EXPECT_EQ(directives.value("script-src"), sourceHash(script));
    EXPECT_EQ(directives.value("style-src"), sourceHash(style));
    EXPECT_EQ(directives.value("connect-src"), "'self'");
    EXPECT_EQ(directives.value("frame-ancestors"), "'none'");
    EXPECT_EQ(directives.value("base-uri"), "'none'");
    EXPECT_FALSE(policy.contains("unsafe")) << policy.constData();

    // A page changed by one byte of its script no longer runs under the old policy.
    QByteArray changed = html;
    changed.replace("'use strict';", "'use strict'; ");
    EXPECT_NE(viewerPagePolicy(changed), policy);
}

TEST(ViewerPageTest, NothingIsLoadedFromElsewhere)
{
    const QString html = QString::fromUtf8(viewerPageHtml());
    // No attribute that loads something, but the empty icon (which keeps the
    // browser from asking for /favicon.ico).
    const QRegularExpression loads(QStringLiteral(R"re(\b(src|href|action|srcset|poster|data)\s*=\s*"([^"]*)")re"));
    for (auto it = loads.globalMatch(html); it.hasNext();) {
        const auto m = it.next();
        EXPECT_EQ(m.captured(2), QStringLiteral("data:,")) << m.captured(0).toStdString();
    }
    EXPECT_FALSE(html.contains(QStringLiteral("@import")));
    EXPECT_FALSE(html.contains(QStringLiteral("url(")));
    EXPECT_FALSE(html.contains(QStringLiteral("import(")));
    EXPECT_FALSE(QRegularExpression(QStringLiteral(R"(https?://)")).match(html).hasMatch());
    // The PIN field brings up a phone's number pad.
    EXPECT_TRUE(html.contains(QStringLiteral(R"(inputmode="numeric")")));
}

TEST(ViewerPageTest, TheAnswerCarriesThePageAndItsHeaders)
{
    const SignalAnswer a = viewerPageAnswer();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, viewerPageHtml());
    const QByteArray bytes = formatAnswer(a);
    EXPECT_TRUE(bytes.contains("\r\nContent-Type: text/html; charset=utf-8\r\n"));
    EXPECT_TRUE(bytes.contains("\r\nContent-Security-Policy: " + viewerPagePolicy(viewerPageHtml()) + "\r\n"));
    EXPECT_TRUE(bytes.contains("\r\nX-Frame-Options: DENY\r\n"));
    EXPECT_FALSE(bytes.toLower().contains("access-control-"));
    EXPECT_TRUE(bytes.endsWith("\r\n\r\n" + viewerPageHtml()));
}
