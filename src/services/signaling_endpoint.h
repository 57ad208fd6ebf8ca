#pragma once
// The HTTP side of the signalling endpoint: a QHttpServer on all IPv4
// addresses with POST routes whose handlers are coroutines. Each request is
// answered when its handler finishes; a handler that fails is answered
// 500 "Internal Server Error", unmatched requests 404 "Route not found". An
// answer whose connection has gone meanwhile (or whose server was deleted) is
// dropped. Every answer body goes out as plain text.
#include <QByteArray>
#include <QCoroTask>
#include <QHostAddress>
#include <QString>
#include <functional>
#include <vector>

class QHttpServer;
class QObject;

namespace lumen {

struct SignalRequest {
    QByteArray body;        // as received
    QByteArray contentType; // the Content-Type header, empty when absent
    QHostAddress peer;      // the connection's remote address
};

struct SignalAnswer {
    int status = 200;
    QByteArray body;
};

using SignalHandler = std::function<QCoro::Task<SignalAnswer>(SignalRequest)>;

struct SignalRoute {
    QString path;
    SignalHandler handler;
};

// Builds the server with the given POST routes and binds 0.0.0.0:port.
// Throws std::runtime_error (and builds nothing) when the port cannot be bound.
QHttpServer* startSignalingHttp(QObject* parent, quint16 port, std::vector<SignalRoute> routes);

// The body as UTF-8 text: re-encoded when the content type names another
// character set; throws when that character set is unknown.
QByteArray bodyAsUtf8(const SignalRequest& request);

} // namespace lumen
