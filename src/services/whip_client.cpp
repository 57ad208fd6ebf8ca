/*
 * Sends HTTP requests for WHIP publishing and judges what the server answers. WhipHttp::send runs
 * one loop per exchange: sendOnce starts a request, its signal handlers fill a shared Outcome, and
 * the loop turns that into a WhipReply, follows a redirect or throws WhipError. The free functions
 * below it work on a finished WhipReply or on plain text and keep no state of their own. They rely
 * on WhipReply::url being the address that really answered, since a relative Location is resolved
 * against it.
 */
#include "services/whip_client.h"

#include "services/http_client.h"

#include <QCoroFuture>
#include <QFuture>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QRegularExpression>
#include <QTimer>
#include <memory>

namespace lumen {

namespace {

bool httpScheme(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// Parameters and case are dropped, so "Application/SDP; charset=utf-8" becomes "application/sdp"
// and callers can compare with a lower-case literal.
QByteArray mediaTypeOf(const QByteArray& contentType)
{
    const int semi = contentType.indexOf(';');
    return (semi < 0 ? contentType : contentType.left(semi)).trimmed().toLower();
}

// What one request brought back (the reply itself is gone by then).
struct Outcome {
    bool timedOut = false;
    bool tooLarge = false;
    bool hasStatus = false;
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray bytes;
    QString errorText;
};

// Sends one request; the future finishes when it has ended, whichever way.
// (A plain function: see utils/async.h on coroutine bodies.)
QFuture<void> sendOnce(QNetworkAccessManager* manager, const QByteArray& method, const QUrl& url,
                       const QString& token, const QByteArray& contentType, const QByteArray& body,
                       std::chrono::milliseconds timeLimit, const std::shared_ptr<Outcome>& outcome)
{
    QNetworkRequest request(url);
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    if (!token.isEmpty())
        request.setRawHeader(QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8());
    setPlainRequest(request);

    // Shared because QPromise cannot be copied and has to live in the finished handler after this
    // function has returned.
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    QNetworkReply* reply = manager->sendCustomRequest(request, method, body);
    // One byte above the limit: Qt stops buffering at 65537 bytes, yet an answer that is too large
    // can still be told from one of exactly 65536.
    reply->setReadBufferSize(kMaxWhipAnswerBytes + 1);
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    // The flag is set before abort(), because abort() makes finished fire and send reads the flags
    // once the promise is done. The timer is a child of the reply and goes with it.
    QObject::connect(deadline, &QTimer::timeout, reply, [reply, outcome] {
        outcome->timedOut = true;
        reply->abort();
    });
    deadline->start(timeLimit);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, outcome] {
        // A reply that was aborted is closed, and one that timed out keeps that as its reason
        // instead of being reported as too large.
        if (reply->isOpen() && reply->bytesAvailable() > kMaxWhipAnswerBytes && !outcome->timedOut) {
            outcome->tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, outcome, promise] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        outcome->hasStatus = status.isValid();
        outcome->status = status.toInt();
        outcome->headers = reply->rawHeaderPairs();
        // An aborted reply is closed and leaves `bytes` empty. Otherwise up to 65537 bytes are
        // read, so send can also reject an oversized answer that the readyRead handler did not
        // stop.
        if (reply->isOpen())
            outcome->bytes = reply->read(kMaxWhipAnswerBytes + 1);
        outcome->errorText = reply->errorString();
        // Deletion is deferred because this runs inside the reply's own signal. The promise is
        // finished last, when the Outcome is complete, as that is what lets the awaiting coroutine
        // go on.
        reply->deleteLater();
        promise->finish();
    });
    return done;
}

// A quoted or bare parameter of a Link header (`name="value"`).
QString linkParameter(const QString& link, const QString& name)
{
    // Group 1 takes a quoted value, group 2 a bare one. The name must stand between a semicolon
    // and the equals sign, so looking for `credential` does not hit `credential-type`. A parameter
    // that is absent gives an empty string.
    const QRegularExpression re(QStringLiteral(";\\s*%1\\s*=\\s*(?:\"([^\"]*)\"|([^;\\s]*))")
                                    .arg(QRegularExpression::escape(name)),
                                QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(link);
    if (!m.hasMatch())
        return {};
    return m.captured(1).isNull() ? m.captured(2) : m.captured(1);
}

// The links of a Link header value (several may share one header).
QStringList splitLinks(const QString& value)
{
    // A comma separates links only outside <...> and outside quotes. `<stun:a>; rel="x,y",
    // <stun:b>` therefore gives two parts: the comma in "x,y" is kept, the one after the closing
    // quote splits. Two commas in a row give an empty part, which whipIceServers skips because it
    // does not start with '<'.
    QStringList out;
    QString current;
    bool inUri = false, inQuote = false;
    for (const QChar c : value) {
        if (c == QLatin1Char('<') && !inQuote)
            inUri = true;
        else if (c == QLatin1Char('>') && !inQuote)
            inUri = false;
        else if (c == QLatin1Char('"') && !inUri)
            inQuote = !inQuote;
        if (c == QLatin1Char(',') && !inUri && !inQuote) {
            out << current.trimmed();
            current.clear();
            continue;
        }
        current += c;
    }
    if (!current.trimmed().isEmpty())
        out << current.trimmed();
    return out;
}

} // namespace

// The first problem found is returned. send applies the same test to the target of a redirect, so
// these rules hold after the first request too.
QString whipUrlProblem(const QUrl& url)
{
    if (!url.isValid() || url.isRelative())
        return QStringLiteral("not a valid address");
    if (!httpScheme(url))
        return QStringLiteral("only http and https addresses can be published to");
    if (url.host().isEmpty())
        return QStringLiteral("the address names no host");
    if (!url.userInfo().isEmpty())
        return QStringLiteral("the address must not hold a user name or password (give a token instead)");
    return {};
}

QByteArray WhipReply::header(const QByteArray& name) const
{
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    // An absent header and an empty one look the same to the caller.
    return {};
}

QList<QByteArray> WhipReply::allHeaders(const QByteArray& name) const
{
    QList<QByteArray> out;
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            out << v;
    return out;
}

QUrl whipResource(const WhipReply& reply)
{
    const QByteArray location = reply.header("Location").trimmed();
    if (location.isEmpty())
        return {};
    // For an answer from the path /whip/room, the Location "/session/7" gives /session/7 on the
    // same host and the Location "7" gives /whip/7.
    const QUrl resolved = reply.url.resolved(QUrl(QString::fromUtf8(location)));
    if (!resolved.isValid() || !httpScheme(resolved) || resolved.host().isEmpty())
        return {};
    return resolved;
}

rtc::Json whipIceServers(const WhipReply& reply)
{
    rtc::Json out = rtc::Json::array();
    // A server may send several Link headers or join several links in one, hence the two loops. A
    // link that does not fit is skipped without spoiling the others.
    for (const QByteArray& header : reply.allHeaders("Link")) {
        for (const QString& link : splitLinks(QString::fromUtf8(header))) {
            const int open = link.indexOf(QLatin1Char('<')), close = link.indexOf(QLatin1Char('>'));
            if (open != 0 || close < 0)
                continue;
            if (linkParameter(link.mid(close + 1), QStringLiteral("rel")).toLower() != QLatin1String("ice-server"))
                continue;
            // With '<' at 0 and '>' at `close`, the address is close - 1 characters long: in
            // `<stun:h>` close is 7 and the 6 characters "stun:h" remain.
            const QString uri = link.mid(1, close - 1).trimmed();
            if (!uri.startsWith(QLatin1String("stun:")) && !uri.startsWith(QLatin1String("turn:"))
                && !uri.startsWith(QLatin1String("turns:")))
                continue;
            rtc::Json server = {{"urls", uri.toStdString()}};
            const QString user = linkParameter(link.mid(close + 1), QStringLiteral("username"));
            const QString credential = linkParameter(link.mid(close + 1), QStringLiteral("credential"));
            // Left out when empty, so a plain stun entry carries nothing but "urls".
            if (!user.isEmpty())
                server["username"] = user.toStdString();
            if (!credential.isEmpty())
                server["credential"] = credential.toStdString();
            out.push_back(server);
        }
    }
    return out;
}

// The checks go from the status to the headers to the body, and the first that fails supplies the
// reason.
QString whipAnswerProblem(const WhipReply& reply)
{
    if (reply.status != 201) {
        // At most 120 bytes of the body go into the message, and simplified() folds line breaks
        // into spaces so that it stays on one line.
        QString text = QString::fromUtf8(reply.body.left(120)).simplified();
        return QStringLiteral("the server answered with status %1%2")
            .arg(reply.status)
            .arg(text.isEmpty() ? QString() : QStringLiteral(" (") + text + QLatin1Char(')'));
    }
    if (reply.header("Location").trimmed().isEmpty())
        return QStringLiteral("the server's answer has no Location");
    if (!whipResource(reply).isValid())
        return QStringLiteral("the server's answer has an unusable Location");
    if (mediaTypeOf(reply.header("Content-Type")) != "application/sdp")
        return QStringLiteral("the server's answer is not a session description (Content-Type \"%1\")")
            .arg(QString::fromUtf8(reply.header("Content-Type").left(60)));
    if (!reply.body.startsWith("v=0"))
        return QStringLiteral("the server's answer is not a session description");
    // A video section whose port is not 0 (0: refused).
    static const QRegularExpression video(QStringLiteral("(^|\\n)m=video (\\d+) "));
    auto it = video.globalMatch(QString::fromUtf8(reply.body));
    // One accepted video section is enough: "m=video 9 " ends the search with success, while
    // "m=video 0 " lets it go on to the next section.
    while (it.hasNext()) {
        if (it.next().captured(2) != QLatin1String("0"))
            return {};
    }
    return QStringLiteral("the server's answer takes no video");
}

bool whipAcceptsTrickle(const WhipReply& reply)
{
    // The types may be spread over several headers or listed in one with commas. Without any such
    // header the answer is false, and WhipPublisher then sends no candidates after the offer.
    for (const QByteArray& header : reply.allHeaders("Accept-Patch"))
        for (const QByteArray& type : header.split(','))
            if (mediaTypeOf(type) == "application/trickle-ice-sdpfrag")
                return true;
    return false;
}

QString withH264ProfileLevel(const QString& sdp)
{
    static const QRegularExpression rtpmap(QStringLiteral("a=rtpmap:(\\d+) H264/90000"),
                                           QRegularExpression::CaseInsensitiveOption);
    // Matches are walked in the untouched `sdp` while the edits go into `out`, so insertions do
    // not shift the iteration. For example, "a=fmtp:102 packetization-mode=1" becomes "a=fmtp:102
    // packetization-mode=1;profile-level-id=42e01f".
    QString out = sdp;
    auto it = rtpmap.globalMatch(sdp);
    while (it.hasNext()) {
        const QString pt = it.next().captured(1);
        const QRegularExpression fmtp(QStringLiteral("(a=fmtp:%1 )([^\\r\\n]*)").arg(pt));
        const auto m = fmtp.match(out);
        if (!m.hasMatch()) {
            // No format line at all: one after the rtpmap.
            const QString line = QStringLiteral("a=rtpmap:%1 H264/90000").arg(pt);
            const int at = out.indexOf(line, 0, Qt::CaseInsensitive);
            const int end = out.indexOf(QLatin1Char('\n'), at);
            // An rtpmap line with no line break after it is left as it is. Otherwise the new line
            // copies the ending of the rtpmap line, CRLF or LF.
            if (at >= 0 && end > at) {
                const QString eol = out.at(end - 1) == QLatin1Char('\r') ? QStringLiteral("\r\n") : QStringLiteral("\n");
                out.insert(end + 1, QStringLiteral("a=fmtp:%1 profile-level-id=42e01f").arg(pt) + eol);
            }
            continue;
        }
        if (m.captured(2).contains(QLatin1String("profile-level-id"), Qt::CaseInsensitive))
            continue;
        out.insert(m.capturedEnd(2), QStringLiteral(";profile-level-id=42e01f"));
    }
    return out;
}

WhipHttp::WhipHttp(QObject* parent) : QObject(parent), _manager(new QNetworkAccessManager(this))
{
    _manager->setProxy(QNetworkProxy::NoProxy);
    // send follows redirects itself; if Qt did, the target could not be checked nor the token
    // dropped before the next request went out.
    _manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

WhipHttp::~WhipHttp()
{
    // Aborting fires finished on the replies still running, so their handlers fill the Outcome and
    // finish the promises before the manager is destroyed.
    const auto replies = _manager->findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies)
        reply->abort();
}

// The arguments are taken by value because the coroutine outlives the call that made it. The loop
// also changes its own `url` and `token` as it follows redirects.
QCoro::Task<WhipReply> WhipHttp::send(QByteArray method, QUrl url, QString token, QByteArray contentType,
                                      QByteArray body, std::chrono::milliseconds timeLimit)
{
    using Clock = std::chrono::steady_clock;
    // One deadline covers all hops: with a limit of 10 s and a first hop that took 4 s, the second
    // request gets the remaining 6 s.
    const auto deadline = Clock::now() + timeLimit;
    // This text goes into error messages, so the query part of the address is left out.
    const QString what = QString::fromLatin1(method) + QLatin1Char(' ') + url.toString(QUrl::RemoveQuery);
    for (int redirects = 0;; ++redirects) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            throw WhipError((what + QStringLiteral(": no answer within %1 s").arg(timeLimit.count() / 1000.0)).toStdString());
        auto outcome = std::make_shared<Outcome>();
        QFuture<void> done = sendOnce(_manager, method, url, token, contentType, body, left, outcome);
        co_await done;
        // The two abort reasons are tested before the status, because a request cut short may
        // already have received its status line.
        if (outcome->timedOut)
            throw WhipError((what + QStringLiteral(": no answer within %1 s").arg(timeLimit.count() / 1000.0)).toStdString());
        if (outcome->tooLarge || outcome->bytes.size() > kMaxWhipAnswerBytes)
            throw WhipError((what + QStringLiteral(": answer larger than %1 bytes").arg(kMaxWhipAnswerBytes)).toStdString());
        // No status means that no HTTP answer came, as with a refused connection. An error status
        // such as 404 is an answer and is returned to the caller.
        if (!outcome->hasStatus)
            throw WhipError((what + QStringLiteral(" failed: ") + outcome->errorText).toStdString());
        WhipReply reply;
        reply.status = outcome->status;
        reply.url = url;
        reply.headers = outcome->headers;
        reply.body = outcome->bytes;
        // Other redirect codes, such as 302, are returned like any final answer; whipAnswerProblem
        // then rejects them for not being 201.
        if (reply.status != 307 && reply.status != 308)
            co_return reply;
        // `redirects` starts at 0, so with a limit of 3 up to four requests are sent, and a
        // redirect in the fourth answer throws.
        if (redirects == kMaxRedirects)
            throw WhipError((what + QStringLiteral(": more than %1 redirects").arg(kMaxRedirects)).toStdString());
        const QUrl next = url.resolved(QUrl(QString::fromUtf8(reply.header("Location").trimmed())));
        // An empty Location is tested on its own: it would resolve to the current address, pass
        // whipUrlProblem and repeat the same request.
        if (reply.header("Location").trimmed().isEmpty() || !whipUrlProblem(next).isEmpty())
            throw WhipError((what + QStringLiteral(": redirected to an unusable address")).toStdString());
        // The step from http to https is allowed, but it counts as another origin below and costs
        // the token.
        if (url.scheme().toLower() == QLatin1String("https") && next.scheme().toLower() != QLatin1String("https"))
            throw WhipError((what + QStringLiteral(": redirected from https to plain http")).toStdString());
        // The token goes along only to the same origin.
        if (next.scheme() != url.scheme() || next.host() != url.host() || next.port() != url.port())
            token.clear();
        // A cleared token stays cleared, even if a later hop leads back to the first origin.
        url = next;
    }
}

} // namespace lumen
