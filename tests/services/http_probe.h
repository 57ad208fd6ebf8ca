#pragma once
// A raw HTTP/1.1 client for tests: sends exactly the bytes given and reads
// one answer, keeping the Qt event loop running meanwhile (the server under
// test may live in the same process).
#include "support/async_test.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTcpSocket>
#include <memory>

namespace testsupport {

struct HttpResult {
    bool connected = false; // false: refused or unreachable
    int status = 0;         // 0: no complete answer
    QByteArray contentType;
    QByteArray body;
};

// Parses one complete answer from `data`; false while it is incomplete.
inline bool parseHttpAnswer(const QByteArray& data, HttpResult& out)
{
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = data.left(end).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    qsizetype length = 0;
    QByteArray type;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray key = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (key == "content-length")
            length = value.toLongLong();
        else if (key == "content-type")
            type = value;
    }
    if (data.size() < end + 4 + length)
        return false;
    out.status = statusLine.value(1).toInt();
    out.contentType = type;
    out.body = data.mid(end + 4, length);
    return true;
}

// Sends `raw` and waits for one answer, the connection's end or the timeout.
// With abortAfterSend the connection is cut right after sending (no answer is
// awaited then).
// With `from`, the connection is made from that local address.
inline HttpResult rawHttp(const QString& host, quint16 port, const QByteArray& raw, int timeoutMs = 5000,
                          bool abortAfterSend = false, const QHostAddress& from = {})
{
    HttpResult result;
    auto socket = std::make_unique<QTcpSocket>();
    if (!from.isNull() && !socket->bind(from))
        return result;
    QByteArray received;
    bool ended = false;
    QObject::connect(socket.get(), &QTcpSocket::readyRead, [&] { received += socket->readAll(); });
    QObject::connect(socket.get(), &QTcpSocket::disconnected, [&] { ended = true; });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, [&] { ended = true; });
    socket->connectToHost(host, port);
    waitUntil([&] { return socket->state() == QAbstractSocket::ConnectedState || ended; }, timeoutMs);
    if (socket->state() != QAbstractSocket::ConnectedState)
        return result;
    result.connected = true;
    socket->write(raw);
    if (abortAfterSend) {
        waitUntil([&] { return socket->bytesToWrite() == 0; }, timeoutMs);
        socket->abort();
        return result;
    }
    waitUntil([&] { return parseHttpAnswer(received, result) || ended; }, timeoutMs);
    if (result.status == 0)
        parseHttpAnswer(received, result);
    socket->abort();
    return result;
}

inline QByteArray postRequest(const QByteArray& path, const QByteArray& body,
                              const QByteArray& contentType = "application/json")
{
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

inline QByteArray getRequest(const QByteArray& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

} // namespace testsupport
