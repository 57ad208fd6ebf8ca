#include "services/http_client.h"

#include "protocol/protocol.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <memory>

namespace lumen {

namespace {

// The media type of a Content-Type value, lower case, without parameters.
QByteArray mediaType(const QByteArray& contentType)
{
    const int semi = contentType.indexOf(';');
    return (semi < 0 ? contentType : contentType.left(semi)).trimmed().toLower();
}

// The value of the "charset" parameter, or an empty array.
QByteArray charset(const QByteArray& contentType)
{
    const auto parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray p = parts[i].trimmed();
        const int eq = p.indexOf('=');
        if (eq > 0 && p.left(eq).trimmed().toLower() == "charset") {
            QByteArray v = p.mid(eq + 1).trimmed();
            if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
                v = v.mid(1, v.size() - 2);
            return v;
        }
    }
    return {};
}

// At most the first 200 characters of a body, for an error text.
QString excerpt(const QByteArray& bytes)
{
    QString text = QString::fromUtf8(bytes.left(200));
    text.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

} // namespace

HttpBody decodeBody(const QByteArray& contentType, const QByteArray& bytes)
{
    const QByteArray type = mediaType(contentType);
    if (type == "application/json" || type.endsWith("+json"))
        return protocol::parseJson(bytes);

    QByteArray name = charset(contentType);
    if (name.isEmpty())
        name = QByteArrayLiteral("UTF-8");
    QStringDecoder decoder(name.constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid())
        decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw HttpError(0, "answer body is not valid text in its character set");
    return text;
}

void setPlainRequest(QNetworkRequest& request)
{
    // The answer as sent: its size is what is limited, and nothing inflates it.
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
}

// What became of one request, taken from its reply when it finished (the
// reply itself is gone by the time the caller reads this).
struct HttpClient::Outcome {
    enum class End { finished, timedOut, tooLarge, cancelled } end = End::finished;
    bool complete = false;
    bool hasStatus = false;
    int status = 0;
    QByteArray contentType;
    QByteArray bytes;
    bool transferError = false;
    QString errorText;
};

namespace {

QString seconds(std::chrono::milliseconds ms)
{
    return QString::number(ms.count() / 1000.0, 'g', 3);
}

} // namespace

HttpClient::HttpClient(QObject* parent) : QObject(parent), _manager(new QNetworkAccessManager(this))
{
    _manager->setProxy(QNetworkProxy::NoProxy);
    _manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HttpClient::~HttpClient()
{
    // Abort what is still under way while the manager is alive; each caller
    // is resumed later, from the event loop, with a failure.
    const auto replies = _manager->findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies)
        reply->abort();
}

// Sends the request and arranges for `outcome` to be filled in when it ends,
// whichever way; the future finishes then. A plain function, not part of the
// coroutine below (see utils/async.h on GCC 12 and coroutine bodies).
QFuture<void> HttpClient::_send(const QString& url, const QByteArray& jsonBody, std::chrono::milliseconds timeLimit,
                                QPointer<QObject> cancelWith, qint64 maxAnswerBytes,
                                const std::shared_ptr<Outcome>& outcome)
{
    const bool cancellable = !cancelWith.isNull();
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    setPlainRequest(request);

    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();

    QNetworkReply* reply = _manager->post(request, jsonBody);
    ++_pending;
    reply->setReadBufferSize(maxAnswerBytes + 1);

    auto stop = [reply, outcome](Outcome::End why) {
        if (outcome->complete)
            return;
        if (outcome->end == Outcome::End::finished)
            outcome->end = why;
        reply->abort();
    };
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [stop] { stop(Outcome::End::timedOut); });
    deadline->start(timeLimit);

    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, stop, maxAnswerBytes] {
        if (!reply->isOpen())
            return;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxAnswerBytes)
            stop(Outcome::End::tooLarge);
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, stop, maxAnswerBytes] {
        if (reply->isOpen() && reply->bytesAvailable() > maxAnswerBytes)
            stop(Outcome::End::tooLarge);
    });
    if (cancellable)
        connect(cancelWith.data(), &QObject::destroyed, reply, [stop] { stop(Outcome::End::cancelled); });

    QPointer<HttpClient> self(this);
    connect(reply, &QNetworkReply::finished, reply, [self, reply, outcome, promise, maxAnswerBytes] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        outcome->hasStatus = status.isValid();
        outcome->status = status.toInt();
        outcome->contentType = reply->rawHeader("Content-Type");
        if (reply->isOpen()) // an aborted reply is closed
            outcome->bytes = reply->read(maxAnswerBytes + 1);
        outcome->transferError = reply->error() != QNetworkReply::NoError;
        outcome->errorText = reply->errorString();
        outcome->complete = true; // our other handlers do nothing from now on
        // (The reply keeps its own connections: an abort tells the network
        // thread to close the connection only after this signal.)
        reply->deleteLater();
        if (self) {
            --self->_pending;
            if (outcome->end != Outcome::End::finished)
                self->_dropIdleConnectionsLater();
        }
        promise->finish();
    });
    return done;
}

// The network manager opens connections ahead of the requests it has queued;
// when such a request is aborted before it was sent, its connection stays
// open and idle, to a peer that was given up on. Once nothing is under way
// any more, every idle connection is closed (after the aborted replies'
// own connections have been let go).
void HttpClient::_dropIdleConnectionsLater()
{
    QTimer::singleShot(0, this, [this] {
        if (_pending == 0)
            _manager->clearConnectionCache();
    });
}

QCoro::Task<HttpBody> HttpClient::postJson(QString url, QByteArray jsonBody, std::chrono::milliseconds timeLimit,
                                           QPointer<QObject> cancelWith, qint64 maxAnswerBytes)
{
    auto outcome = std::make_shared<Outcome>();
    QFuture<void> done = _send(url, jsonBody, timeLimit, cancelWith, maxAnswerBytes, outcome);
    co_await done;

    switch (outcome->end) {
    case Outcome::End::timedOut:
        throw HttpError(0, QStringLiteral("POST %1: no whole answer within %2 s").arg(url, seconds(timeLimit)).toStdString(),
                        HttpError::Kind::timedOut);
    case Outcome::End::tooLarge:
        throw HttpError(outcome->status,
                        QStringLiteral("POST %1: answer larger than %2 bytes").arg(url).arg(maxAnswerBytes).toStdString(),
                        HttpError::Kind::tooLarge);
    case Outcome::End::cancelled:
        throw HttpError(0, QStringLiteral("POST %1: cancelled").arg(url).toStdString(), HttpError::Kind::cancelled);
    case Outcome::End::finished:
        break;
    }
    if (!outcome->hasStatus)
        throw HttpError(0, QStringLiteral("POST %1 failed: %2").arg(url, outcome->errorText).toStdString());
    const int status = outcome->status;
    if (status < 200 || status > 299) {
        throw HttpError(status,
                        QStringLiteral("POST %1 answered with status %2: %3").arg(url).arg(status).arg(excerpt(outcome->bytes)).toStdString(),
                        HttpError::Kind::status);
    }
    if (outcome->transferError) {
        // A status in range but the transfer broke off.
        throw HttpError(status, QStringLiteral("POST %1 failed: %2").arg(url, outcome->errorText).toStdString());
    }
    if (outcome->bytes.size() > maxAnswerBytes) {
        throw HttpError(status,
                        QStringLiteral("POST %1: answer larger than %2 bytes").arg(url).arg(maxAnswerBytes).toStdString(),
                        HttpError::Kind::tooLarge);
    }
    co_return decodeBody(outcome->contentType, outcome->bytes);
}

} // namespace lumen
