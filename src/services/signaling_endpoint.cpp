#include "services/signaling_endpoint.h"

#include "utils/async.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <stdexcept>

namespace lumen {

namespace {

const QByteArray kPlainText = QByteArrayLiteral("text/plain; charset=utf-8");

QByteArray headerValue(const QHttpServerRequest& request, const QByteArray& name)
{
    for (const auto& [key, value] : request.headers()) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

void writeAnswer(QHttpServerResponder& responder, const SignalAnswer& answer)
{
    responder.write(answer.body, kPlainText, static_cast<QHttpServerResponder::StatusCode>(answer.status));
}

// Runs one handler and answers its request, unless the connection is gone by
// then. Parameters live in the coroutine frame for the whole run.
QCoro::Task<> serve(SignalHandler handler, SignalRequest request, QPointer<QTcpSocket> socket,
                    QHttpServerResponder responder)
{
    SignalAnswer answer;
    try {
        auto handling = handler(std::move(request)); // see the note on co_await in screen_server.cpp
        answer = co_await std::move(handling);
    } catch (...) {
        answer = {500, QByteArrayLiteral("Internal Server Error")};
    }
    // The responder refers to the socket and to the request object that the
    // server keeps with it; both live exactly as long as the socket.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        co_return;
    writeAnswer(responder, answer);
}

} // namespace

QByteArray bodyAsUtf8(const SignalRequest& request)
{
    // Content-Type: type/subtype; param=value; charset="name"
    const QList<QByteArray> parts = request.contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq < 0 || param.left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray name = param.mid(eq + 1).trimmed();
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"'))
            name = name.mid(1, name.size() - 2);
        const QByteArray lower = name.toLower();
        if (lower == "utf-8" || lower == "utf8")
            return request.body;
        QStringDecoder decoder(name.constData(), QStringDecoder::Flag::Stateless);
        if (!decoder.isValid())
            throw std::runtime_error("unsupported character set");
        const QString text = decoder.decode(request.body);
        if (decoder.hasError())
            throw std::runtime_error("body is not valid in its character set");
        return text.toUtf8();
    }
    return request.body;
}

QHttpServer* startSignalingHttp(QObject* parent, quint16 port, std::vector<SignalRoute> routes)
{
    auto tcp = std::make_unique<QTcpServer>();
    if (!tcp->listen(QHostAddress::AnyIPv4, port))
        throw std::runtime_error(QStringLiteral("signalling endpoint cannot listen on port %1: %2")
                                     .arg(port)
                                     .arg(tcp->errorString())
                                     .toStdString());

    auto* server = new QHttpServer(parent);
    for (SignalRoute& route : routes) {
        SignalHandler handler = std::move(route.handler);
        server->route(route.path, QHttpServerRequest::Method::Post,
                      [handler](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                          SignalRequest r{request.body(), headerValue(request, "content-type"),
                                          request.remoteAddress()};
                          QPointer<QTcpSocket> socket(responder.socket());
                          detach(serve(handler, std::move(r), socket, std::move(responder)), "signalling request");
                      });
    }
    server->setMissingHandler([](const QHttpServerRequest&, QHttpServerResponder&& responder) {
        writeAnswer(responder, {404, QByteArrayLiteral("Route not found")});
    });
    server->bind(tcp.release());
    return server;
}

} // namespace lumen
