// The viewer's HTTP client against a small HTTP/1.1 server on the loopback
// interface that answers with exactly the bytes each case needs.
#include "services/http_client.h"
#include "support/async_test.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>

using namespace lumen;
using testsupport::runTask;

namespace {

// Accepts connections, reads one request at a time (headers and a
// Content-Length body) and answers it with `answer`, keeping the connection
// open. Records what it saw.
class RawHttpServer : public QObject {
public:
    struct Request {
        QByteArray head; // request line and headers
        QByteArray body;
    };

    RawHttpServer()
    {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = _server.nextPendingConnection()) {
                ++connections;
                auto buffer = std::make_shared<QByteArray>();
                connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    buffer->append(s->readAll());
                    for (;;) {
                        const int end = buffer->indexOf("\r\n\r\n");
                        if (end < 0)
                            return;
                        const QByteArray head = buffer->left(end);
                        qsizetype length = 0;
                        for (const QByteArray& line : head.split('\n'))
                            if (line.toLower().startsWith("content-length:"))
                                length = line.mid(15).trimmed().toLongLong();
                        if (buffer->size() < end + 4 + length)
                            return;
                        requests.push_back({head, buffer->mid(end + 4, length)});
                        buffer->remove(0, end + 4 + length);
                        s->write(answer);
                    }
                });
            }
        });
        _server.listen(QHostAddress::LocalHost, 0);
    }

    QString url(const char* path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(QLatin1String(path));
    }

    static QByteArray response(const QByteArray& statusLine, const QByteArray& contentType, const QByteArray& body)
    {
        QByteArray r = "HTTP/1.1 " + statusLine + "\r\n";
        if (!contentType.isEmpty())
            r += "Content-Type: " + contentType + "\r\n";
        r += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        return r;
    }

    QByteArray answer;
    std::vector<Request> requests;
    int connections = 0;

private:
    QTcpServer _server;
};

TEST(HttpClient, PostsTheJsonBodyAsApplicationJson)
{
    RawHttpServer server;
    server.answer = RawHttpServer::response("200 OK", "text/plain", "ok");
    const QByteArray body = R"({"pin":"123456","sdp":"v=0\r\n"})";
    const HttpBody answer = runTask(postJson(server.url("/exchange"), body));
    ASSERT_EQ(server.requests.size(), 1u);
    const QByteArray head = server.requests[0].head;
    EXPECT_TRUE(head.startsWith("POST /exchange HTTP/1.1\r\n")) << head.toStdString();
    EXPECT_TRUE(head.toLower().contains("\r\ncontent-type: application/json")) << head.toStdString();
    EXPECT_EQ(server.requests[0].body, body);
    ASSERT_TRUE(std::holds_alternative<QString>(answer));
    EXPECT_EQ(std::get<QString>(answer), QStringLiteral("ok"));
}

TEST(HttpClient, HandsBackJsonWhenLabelledAsJsonAndTextOtherwise)
{
    const QByteArray json = R"({"sdp":"v=0","type":"answer"})";
    struct Case {
        const char* what;
        QByteArray statusLine, contentType, body;
        bool decoded;    // a JSON value, else text
        QString text;    // the text expected when not decoded
    };
    const Case cases[] = {
        {"JSON sent as plain text", "200 OK", "text/plain", json, false, QString::fromUtf8(json)},
        {"no content type", "200 OK", "", json, false, QString::fromUtf8(json)},
        {"labelled JSON", "200 OK", "application/json", json, true, {}},
        {"labelled JSON with a charset", "200 OK", "Application/JSON; charset=utf-8", json, true, {}},
        {"a +json type", "200 OK", "application/sdp+json", json, true, {}},
        {"UTF-8 text", "200 OK", "text/plain; charset=utf-8", "PIN 正确", false, QStringLiteral("PIN 正确")},
        {"Latin-1 text", "200 OK", "text/plain; charset=iso-8859-1", "caf\xe9", false, QStringLiteral("café")},
        {"201 is a success", "201 Created", "text/plain", "made", false, QStringLiteral("made")},
        {"299 is a success", "299 Whatever", "text/plain", "odd", false, QStringLiteral("odd")},
        {"an empty body", "204 No Content", "", "", false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawHttpServer server;
        server.answer = RawHttpServer::response(c.statusLine, c.contentType, c.body);
        const HttpBody answer = runTask(postJson(server.url("/exchange"), "{}"));
        ASSERT_EQ(std::holds_alternative<nlohmann::ordered_json>(answer), c.decoded);
        if (c.decoded) {
            const auto& value = std::get<nlohmann::ordered_json>(answer);
            EXPECT_EQ(value, nlohmann::ordered_json::parse(json.toStdString()));
        } else {
            EXPECT_EQ(std::get<QString>(answer), c.text);
        }
    }
}

TEST(HttpClient, EveryStatusOutside200To299IsAFailure)
{
    struct Case {
        QByteArray statusLine;
        int status;
        QByteArray body;
    };
    const Case cases[] = {
        {"403 Forbidden", 403, "PIN error"},
        {"500 Internal Server Error", 500, "Internal Server Error"},
        {"404 Not Found", 404, "Route not found"},
        {"300 Multiple Choices", 300, ""},
        {"302 Found\r\nLocation: /elsewhere", 302, ""},
        {"308 Permanent Redirect\r\nLocation: /elsewhere", 308, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statusLine.toStdString());
        RawHttpServer server;
        server.answer = RawHttpServer::response(c.statusLine, "text/plain", c.body);
        try {
            runTask(postJson(server.url("/exchange"), R"({"pin":"1"})"));
            ADD_FAILURE() << "no failure";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status, c.status);
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QString::number(c.status))) << e.what();
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QString::fromUtf8(c.body))) << e.what();
        }
        EXPECT_EQ(server.requests.size(), 1u) << "redirects are not followed";
    }
}

TEST(HttpClient, UndecodableBodiesAndUnreachableServersFail)
{
    {
        RawHttpServer server;
        server.answer = RawHttpServer::response("200 OK", "application/json", "{not json");
        EXPECT_ANY_THROW(runTask(postJson(server.url("/exchange"), "{}")));
    }
    {
        RawHttpServer server;
        server.answer = RawHttpServer::response("200 OK", "text/plain", "bad \xff\xfe bytes");
        EXPECT_ANY_THROW(runTask(postJson(server.url("/exchange"), "{}")));
    }
    {
        // A port that nobody listens on: refused at once.
        quint16 port;
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            port = probe.serverPort();
        }
        try {
            runTask(postJson(QStringLiteral("http://127.0.0.1:%1/ice").arg(port), "{}"));
            ADD_FAILURE() << "no failure";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status, 0);
        }
    }
}

TEST(HttpClient, EveryRequestTravelsOnAConnectionOfItsOwn)
{
    RawHttpServer server; // keeps connections open after answering
    server.answer = RawHttpServer::response("200 OK", "text/plain", "ok");
    runTask(postJson(server.url("/ice"), "{}"));
    runTask(postJson(server.url("/ice"), "{}"));
    EXPECT_EQ(server.requests.size(), 2u);
    EXPECT_EQ(server.connections, 2);
}

} // namespace
