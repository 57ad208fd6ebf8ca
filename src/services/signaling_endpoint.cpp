/*
 * Serves HTTP requests on the event loop, one Connection object per accepted socket. Its pump()
 * feeds the request reader until a request is whole, dispatch() checks Host and Origin, finds the
 * route and starts the handler coroutine, and answer() writes the result and pumps again for the
 * next request. The flags _busy, _lingering and _gone decide what a socket signal or timer may
 * still do. The server holds the list of connections and a count per address, and a Connection
 * gives both places back in its destructor.
 */
#include "services/signaling_endpoint.h"

#include "services/http_request_reader.h"
#include "services/request_origin.h"
#include "services/socket_calls.h"
#include "services/viewer_sessions.h"
#include "utils/async.h"

#include <QNetworkInterface>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <optional>
#include <stdexcept>

namespace lumen {

namespace {

const QByteArray kPlainText = QByteArrayLiteral("text/plain; charset=utf-8");

// Answers waiting to be sent on one connection, at most; beyond that the
// next request waits until the client has read some.
constexpr qint64 kMaxUnsentBytes = 64 * 1024;

// A handler may choose a status that is not listed; it then goes out with "Unknown", so the status
// line still has its three parts.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

} // namespace

// A 404 with the body "Route not found" starts "HTTP/1.1 404 Not Found" and carries Content-Length
// 15. The length counts bytes, and a client that keeps the connection open relies on it to find
// where the next answer begins.
QByteArray formatAnswer(const SignalAnswer& answer, bool closing)
{
    QByteArray out;
    out.reserve(answer.body.size() + 128);
    out += "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    out += "Content-Type: " + (answer.contentType.isEmpty() ? kPlainText : answer.contentType) + "\r\n";
    out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    for (const auto& [name, value] : answer.headers)
        out += name + ": " + value + "\r\n";
    if (closing)
        out += "Connection: close\r\n";
    out += "\r\n";
    out += answer.body;
    return out;
}

// One accepted connection: reads one request at a time within the limits,
// runs its handler, writes its answer.
class SignalingHttpServer::Connection : public QObject {
public:
    Connection(SignalingHttpServer* server, QTcpSocket* socket, const QHostAddress& peer)
        : QObject(server), _server(server), _socket(socket), _peer(peer)
    {
        // The socket arrives as a child of the listener. Taking it over makes it die with this
        // connection.
        _socket->setParent(this);
        // Once this much is unread, Qt stops taking bytes from the system. A client that sends
        // ahead while a handler runs is therefore slowed by TCP and does not fill our memory.
        _socket->setReadBufferSize(HttpRequestReader::readChunk);
        _deadline.setSingleShot(true);
        _deadline.setInterval(server->_requestTimeoutMs);
        connect(&_deadline, &QTimer::timeout, this, [this] {
            if (!_busy)
                closeNow();
        });
        connect(_socket, &QTcpSocket::readyRead, this, &Connection::pump);
        // A pump() that stopped because too much was unsent may get no further readyRead for bytes
        // already buffered, so progress in writing has to wake it too.
        connect(_socket, &QTcpSocket::bytesWritten, this, &Connection::pump);
        connect(_socket, &QTcpSocket::disconnected, this, &Connection::closeNow);
        _deadline.start();
        pump(); // bytes that came with the connection
    }

    // Uses the server's list and counts, so a connection must be destroyed while those members
    // still exist.
    ~Connection() override { _server->connectionClosed(this, _peer); }

    void closeNow()
    {
        if (_gone)
            return;
        // Set before abort(), which emits disconnected at once and so enters this method again.
        // Deletion is deferred because the call often comes from one of the socket's own signals.
        _gone = true;
        _deadline.stop();
        _socket->abort();
        deleteLater();
    }

private:
    void pump()
    {
        if (_gone)
            return;
        if (_lingering) {
            _socket->readAll(); // dropped
            return;
        }
        if (_busy || _socket->bytesToWrite() > kMaxUnsentBytes)
            return;
        // The reader first goes on with what it already holds; the socket is read only if that
        // does not make a whole request.
        HttpRequestReader::Status status = _reader.resume();
        while (status == HttpRequestReader::Status::needMore && _reader.wantsBytes() && _socket->bytesAvailable() > 0)
            status = _reader.feed(_socket->read(HttpRequestReader::readChunk));
        // The flag is taken whatever the status is, but the interim answer goes out only while
        // part of the request is still awaited.
        if (_reader.takeContinueRequest() && status == HttpRequestReader::Status::needMore)
            _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        if (status == HttpRequestReader::Status::failed)
            refuse(_reader.errorStatus());
        else if (status == HttpRequestReader::Status::complete)
            dispatch(_reader.take());
    }

    void dispatch(HttpRequest request)
    {
        // Holds pump() back until answer() clears it, so answers leave in the order of their
        // requests.
        _busy = true;
        _deadline.stop(); // the request is whole
        const bool keepAlive = request.keepAlive;
        // Checked before the route lookup: a request with a foreign Host gets 421 even when its
        // path does not exist.
        if (const std::optional<SignalAnswer> refusal = foreignRefusal(request)) {
            answer(*refusal, keepAlive);
            return;
        }
        const SignalHandler* handler = _server->handlerFor(request.method, request.path());
        if (!handler) {
            answer({404, QByteArrayLiteral("Route not found")}, keepAlive);
            return;
        }
        SignalRequest r{std::move(request.body), request.header("content-type"), _peer};
        // The coroutine owns copies of the handler and the request and watches the connection
        // through a QPointer, so it can finish after the connection or the whole server has been
        // deleted.
        detach(run(*handler, std::move(r), QPointer<Connection>(this), keepAlive), "signalling request");
    }

    // A request not meant for this machine, or sent by another site's page.
    std::optional<SignalAnswer> foreignRefusal(const HttpRequest& request) const
    {
        int hosts = 0;
        for (const auto& header : request.headers)
            hosts += header.first.compare("host", Qt::CaseInsensitive) == 0;
        if (hosts > 1)
            return SignalAnswer{400, QByteArrayLiteral("Bad Request")};
        const QByteArray host = request.header("host").trimmed();
        QList<QHostAddress> own = _server->_ownAddresses ? _server->_ownAddresses() : QList<QHostAddress>();
        // The socket's own end counts even when the supplied list lacks it. It is normalised so
        // that an IPv4-mapped form compares as plain IPv4.
        own.append(normalisedPeer(_socket->localAddress()));
        if (!hostNamesUs(host, own))
            return SignalAnswer{421, QByteArrayLiteral("Misdirected Request")};
        if (!originIsUs(request.header("origin").trimmed(), host))
            return SignalAnswer{403, QByteArrayLiteral("Origin not allowed")};
        return std::nullopt;
    }

    // Parameters live in the coroutine frame for the whole run.
    static QCoro::Task<> run(SignalHandler handler, SignalRequest request, QPointer<Connection> connection,
                             bool keepAlive)
    {
        SignalAnswer result;
        try {
            // The call sits inside the try as well as the co_await, because a handler can throw
            // before it returns a task.
            auto handling = handler(std::move(request)); // see the note on co_await in screen_server.cpp
            result = co_await std::move(handling);
        } catch (...) {
            result = {500, QByteArrayLiteral("Internal Server Error")};
        }
        // The connection may have been deleted during the wait; the QPointer is then null and the
        // result is dropped.
        if (connection)
            connection->answer(result, keepAlive);
    }

    void answer(const SignalAnswer& result, bool keepAlive)
    {
        if (_gone)
            return;
        _socket->write(formatAnswer(result));
        _busy = false;
        if (!keepAlive) {
            // From here pump() ignores further input, and closeNow() returns early. That is why
            // disconnected is connected to deleteLater separately below.
            _gone = true;
            connect(_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
            _socket->disconnectFromHost(); // once the answer is written
            // A socket that is already down may emit no further disconnected signal, so the
            // deletion is asked for here.
            if (_socket->state() == QAbstractSocket::UnconnectedState) {
                deleteLater();
            } else {
                QTimer::singleShot(lingerMs, this, [this] { // a client that does not read
                    _socket->abort();
                    deleteLater();
                });
            }
            return;
        }
        _deadline.start(); // the next request has its own 10 s
        pump();            // it may be here already
    }

    // A request that breaks the rules: answer, stop sending, drop what still
    // comes for a while, then close.
    void refuse(int status)
    {
        _busy = true;
        // pump() tests this flag before _busy, so input that still arrives is thrown away and not
        // left in the buffer. Closing with unread input can make TCP send a reset, which may
        // destroy the answer before the client has read it.
        _lingering = true;
        _deadline.stop();
        const QByteArray phrase = reasonPhrase(status);
        _socket->write(formatAnswer({status, phrase}, true));
        _socket->readAll();
        // Qt buffers writes itself, so the sending half is ended only when that buffer is empty;
        // ending it sooner would cut the answer off. The check below covers a buffer that is empty
        // already, for which no signal would come.
        connect(_socket, &QTcpSocket::bytesWritten, this, [this] {
            if (_socket->bytesToWrite() == 0)
                shutdownWrite(_socket);
        });
        if (_socket->bytesToWrite() == 0)
            shutdownWrite(_socket);
        QTimer::singleShot(lingerMs, this, &Connection::closeNow);
    }

    SignalingHttpServer* const _server;
    QTcpSocket* const _socket;
    const QHostAddress _peer;
    HttpRequestReader _reader;
    QTimer _deadline;
    bool _busy = false;      // a handler runs, or the connection is being refused
    bool _lingering = false; // refused: input is dropped until the close
    bool _gone = false;      // closing: nothing more is read or written
};

// The default address list is a function called for each request, so an address the machine gains
// later is accepted without a restart.
SignalingHttpServer::SignalingHttpServer(std::vector<SignalRoute> routes, QObject* parent)
    : QObject(parent), _routes(std::move(routes)), _ownAddresses([] { return QNetworkInterface::allAddresses(); })
{
}

// Works on a copy of the list, since each delete calls connectionClosed(), which removes an entry
// from _connections.
SignalingHttpServer::~SignalingHttpServer()
{
    // Before the members go: each connection reports its close to us.
    const QList<Connection*> open = _connections;
    for (Connection* c : open)
        delete c;
}

void SignalingHttpServer::listen(quint16 port)
{
    auto tcp = std::make_unique<QTcpServer>(this);
    if (!tcp->listen(QHostAddress::AnyIPv4, port))
        throw std::runtime_error(QStringLiteral("signalling endpoint cannot listen on port %1: %2")
                                     .arg(port)
                                     .arg(tcp->errorString())
                                     .toStdString());
    // Stored only after a successful listen; on failure the unique_ptr destroys the listener and
    // _tcp stays null. After release() the parent given above still owns it.
    _tcp = tcp.release();
    connect(_tcp, &QTcpServer::newConnection, this, &SignalingHttpServer::acceptPending);
    // A failed accept (out of descriptors, say) pauses the listener; it is
    // resumed shortly after, whatever the cause.
    connect(_tcp, &QTcpServer::acceptError, this, [this] {
        QTimer::singleShot(100, this, [this] {
            if (_tcp)
                _tcp->resumeAccepting();
        });
    });
}

void SignalingHttpServer::acceptPending()
{
    // One newConnection signal can stand for several waiting sockets, so the queue is emptied each
    // time.
    while (QTcpSocket* socket = _tcp->nextPendingConnection()) {
        const QHostAddress peer = normalisedPeer(socket->peerAddress());
        // With 16 connections open from one address its 17th is aborted without an answer, while
        // other addresses are still accepted until 64 are open in total.
        if (_connections.size() >= maxConnections || _openByAddress.value(peer) >= maxConnectionsPerAddress) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Counted before the Connection exists. Its constructor may already close it, but the
        // deletion waits for the event loop, so connectionClosed() finds both entries in place.
        ++_openByAddress[peer];
        _connections.append(new Connection(this, socket, peer));
    }
}

// The counter is erased when it reaches 0, so the table holds only addresses with an open
// connection.
void SignalingHttpServer::connectionClosed(Connection* connection, const QHostAddress& peer)
{
    _connections.removeOne(connection);
    auto it = _openByAddress.find(peer);
    if (it != _openByAddress.end() && --*it <= 0)
        _openByAddress.erase(it);
}

// Method and path must match exactly, so a GET on a POST route is a 404 too. The pointer refers
// into _routes, which is not changed after construction.
const SignalHandler* SignalingHttpServer::handlerFor(const QByteArray& method, const QByteArray& path) const
{
    for (const SignalRoute& route : _routes)
        if (route.method == method && route.path.toUtf8() == path)
            return &route.handler;
    return nullptr;
}

// If listen() throws, the unique_ptr destroys the server. On success the parent owns it; with a
// null parent the caller must delete it.
SignalingHttpServer* startSignalingHttp(QObject* parent, quint16 port, std::vector<SignalRoute> routes)
{
    auto server = std::make_unique<SignalingHttpServer>(std::move(routes), parent);
    server->listen(port);
    return server.release();
}

} // namespace lumen
