#pragma once
// The HTTP side of the signalling endpoint: a small HTTP/1.1 server on all
// IPv4 addresses with POST routes whose handlers are coroutines, everything
// on the Qt event loop.
//
// Every request is bounded before it is held: request line and headers at
// most 16 KiB (else 431), a body at most 256 KiB (else 413), at most 64 open
// connections (16 from one address), and a request must arrive whole within
// 10 s of the connection's start or of its previous answer, else the
// connection is closed. A request is read only once the previous one on its
// connection is answered.
//
// Each request is answered when its handler finishes; a handler that fails is
// answered 500 "Internal Server Error", unmatched requests 404 "Route not
// found". An answer whose connection has gone meanwhile (or whose server was
// deleted) is dropped. An answer body goes out as plain text unless its
// handler names another type.
//
// Only requests meant for this machine reach a handler (services/
// request_origin.h): a Host header that names neither an address of this
// machine nor localhost is answered 421, more than one Host header 400, and
// an Origin header of a page not served by us 403. No answer carries a CORS
// permission, and no preflight (OPTIONS) is served.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QCoroTask>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <functional>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace lumen {

struct SignalRequest {
    QByteArray body;        // as received
    QByteArray contentType; // the Content-Type header, empty when absent
    QHostAddress peer;      // the connection's remote address
};

struct SignalAnswer {
    int status = 200;
    QByteArray body;
    QByteArray contentType;                         // empty: plain text
    QList<QPair<QByteArray, QByteArray>> headers;   // sent after the standard ones
};

using SignalHandler = std::function<QCoro::Task<SignalAnswer>(SignalRequest)>;

struct SignalRoute {
    QString path;
    SignalHandler handler;
    QByteArray method = QByteArrayLiteral("POST");
};

// The bytes of one answer as the endpoint sends them.
QByteArray formatAnswer(const SignalAnswer& answer, bool closing = false);

class SignalingHttpServer : public QObject {
    Q_OBJECT
public:
    static constexpr int maxConnections = 64;
    static constexpr int maxConnectionsPerAddress = 16;
    static constexpr int requestTimeoutMs = 10'000;
    // After a refusal (413, 431, 400) the answer is sent, then what the
    // client still sends is read and dropped for this long before closing,
    // so that the client gets to read the answer.
    static constexpr int lingerMs = 2'000;

    explicit SignalingHttpServer(std::vector<SignalRoute> routes, QObject* parent = nullptr);
    // Drops every open connection at once.
    ~SignalingHttpServer() override;

    // Binds 0.0.0.0:port. Throws std::runtime_error when it cannot.
    void listen(quint16 port);

    int openConnections() const { return int(_connections.size()); }

    // The addresses that a Host header may name (the machine's own, by
    // default; the connection's local address always counts).
    void setOwnAddresses(std::function<QList<QHostAddress>()> list) { _ownAddresses = std::move(list); }

private:
    class Connection;
    friend class Connection;
    friend class SignalingHttpServerProbe; // tests

    void acceptPending();
    void connectionClosed(Connection* connection, const QHostAddress& peer);
    const SignalHandler* handlerFor(const QByteArray& method, const QByteArray& path) const;

    std::vector<SignalRoute> _routes;
    std::function<QList<QHostAddress>()> _ownAddresses;
    QTcpServer* _tcp = nullptr;
    int _requestTimeoutMs = requestTimeoutMs; // for connections accepted from now on
    QList<Connection*> _connections;
    QHash<QHostAddress, int> _openByAddress;
};

// Builds the server with the given routes and binds 0.0.0.0:port.
// Throws std::runtime_error (and builds nothing) when the port cannot be bound.
SignalingHttpServer* startSignalingHttp(QObject* parent, quint16 port, std::vector<SignalRoute> routes);

} // namespace lumen
