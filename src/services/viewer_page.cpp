/*
 * Builds the HTTP answer that carries the viewer page. The page is read from the program's
 * resources, its inline script and style are hashed into a Content-Security-Policy, and page and
 * policy are kept for later answers. Because the policy is derived from the bytes that are served,
 * the two cannot drift apart.
 */
#include "services/viewer_page.h"

#include <QCryptographicHash>
#include <QFile>
#include <stdexcept>

namespace lumen {

namespace {

// 'sha256-…' of the text between the first <tag> and its </tag>.
QByteArray hashSource(const QByteArray& html, const QByteArray& tag)
{
    // The tag must appear without attributes: a page with <script defer> and no plain <script>
    // makes this throw.
    const QByteArray open = '<' + tag + '>';
    const QByteArray close = "</" + tag + '>';
    const qsizetype start = html.indexOf(open);
    const qsizetype end = start < 0 ? -1 : html.indexOf(close, start);
    if (start < 0 || end < 0)
        throw std::runtime_error("viewer page lacks its <" + tag.toStdString() + ">");
    // For "<script>ab</script>" start is 0, the opening tag is 8 long and end is 10, which leaves
    // "ab". Browsers hash the exact text, so white space must not be trimmed.
    const QByteArray body = html.mid(start + open.size(), end - start - open.size());
    return "'sha256-" + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toBase64() + '\'';
}

} // namespace

const QByteArray& viewerPageHtml()
{
    // Read on the first call only; if that throws, the next call tries again.
    static const QByteArray html = [] {
        QFile file(QStringLiteral(":/lumen/viewer_page.html"));
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("viewer page missing from the program's resources");
        return file.readAll();
    }();
    return html;
}

QByteArray viewerPagePolicy(const QByteArray& html)
{
    return "default-src 'none'; script-src " + hashSource(html, "script") + "; style-src " +
           hashSource(html, "style") +
           "; connect-src 'self'; media-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
}

SignalAnswer viewerPageAnswer()
{
    static const QByteArray policy = viewerPagePolicy(viewerPageHtml());
    SignalAnswer answer{200, viewerPageHtml(), QByteArrayLiteral("text/html; charset=utf-8"), {}};
    answer.headers = {
        {"Content-Security-Policy", policy},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
    };
    return answer;
}

} // namespace lumen
