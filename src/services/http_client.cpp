#include "services/http_client.h"

#include "protocol/protocol.h"

#include <QCoroNetworkReply>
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

QCoro::Task<HttpBody> postJson(QString url, QByteArray jsonBody)
{
    // A manager of its own for this one request.
    auto manager = std::make_unique<QNetworkAccessManager>();
    manager->setProxy(QNetworkProxy::NoProxy);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setTransferTimeout(0); // no time limit
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    std::unique_ptr<QNetworkReply> reply(manager->post(request, jsonBody));
    QNetworkReply* pending = reply.get();
    co_await pending;

    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QByteArray bytes = reply->readAll();
    if (!statusAttr.isValid()) {
        throw HttpError(0, QStringLiteral("POST %1 failed: %2").arg(url, reply->errorString()).toStdString());
    }
    const int status = statusAttr.toInt();
    if (status < 200 || status > 299) {
        throw HttpError(status, QStringLiteral("POST %1 answered with status %2: %3")
                                    .arg(url).arg(status).arg(excerpt(bytes)).toStdString());
    }
    if (reply->error() != QNetworkReply::NoError) {
        // A status in range but the transfer broke off.
        throw HttpError(status, QStringLiteral("POST %1 failed: %2").arg(url, reply->errorString()).toStdString());
    }
    co_return decodeBody(reply->rawHeader("Content-Type"), bytes);
}

} // namespace lumen
