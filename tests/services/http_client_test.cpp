// The viewer's HTTP client against a small HTTP/1.1 server on the loopback
// interface that answers with exactly the bytes each case needs.
#include "services/http_client.h"
#include "support/async_test.h"
#include "utils/async.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

using namespace lumen;
using namespace std::chrono_literals;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// Accepts connections, reads one request at a time (headers and a
// Content-Length body) and answers it with `answer`, keeping the connection
// open. Records what it saw.
class RawHttpServer : public QObject {
public:
    // The head stops before the blank line that ends it; the body is exactly as long as
    // Content-Length says.
    struct Request {
        QByteArray head; // request line and headers
        QByteArray body;
    };

    // Each socket gets its own buffer and parser, wired up before listening starts. Everything
    // runs from the event loop, so a test has to keep that loop turning for the server to answer.
    RawHttpServer()
    {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* s = _server.nextPendingConnection()) {
                ++connections;
                connect(s, &QTcpSocket::disconnected, this, [this] { ++closed; });
                // Holds the bytes of a request that arrives in pieces. The handler's capture keeps
                // it alive for as long as the connection to the socket's signal exists.
                auto buffer = std::make_shared<QByteArray>();
                connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    buffer->append(s->readAll());
                    // A read may bring part of a request or more than one: the loop takes out each
                    // complete request and returns when the rest is too short, leaving it for the
                    // next readyRead.
                    for (;;) {
                        const int end = buffer->indexOf("\r\n\r\n");
                        if (end < 0)
                            return;
                        const QByteArray head = buffer->left(end);
                        // A request without the header counts as having no body.
                        qsizetype length = 0;
                        // Splitting at the line feed leaves a carriage return on the line, which
                        // trimmed() removes: "Content-Length: 2\r" gives " 2\r" after its
                        // 15-character name, then 2.
                        for (const QByteArray& line : head.split('\n'))
                            if (line.toLower().startsWith("content-length:"))
                                length = line.mid(15).trimmed().toLongLong();
                        // The 4 is the blank line's "\r\n\r\n". With the head ending at 100 and a
                        // length of 2, the body starts at 104 and 106 bytes are needed.
                        if (buffer->size() < end + 4 + length)
                            return;
                        requests.push_back({head, buffer->mid(end + 4, length)});
                        // Removed before answering, so the loop's next pass starts at the
                        // following request.
                        buffer->remove(0, end + 4 + length);
                        if (onRequest)
                            onRequest(s, requests.back());
                        else
                            s->write(answer);
                    }
                });
            }
        });
        // Port 0 lets the system pick a free one, which url() reads back; servers of different
        // tests do not collide.
        _server.listen(QHostAddress::LocalHost, 0);
    }

    QString url(const char* path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(QLatin1String(path));
    }

    // Builds a whole response. An empty content type leaves that header out, and the length is
    // counted in bytes, not characters. The status line may carry further header lines after a
    // "\r\n", as the redirect cases do.
    static QByteArray response(const QByteArray& statusLine, const QByteArray& contentType, const QByteArray& body)
    {
        QByteArray r = "HTTP/1.1 " + statusLine + "\r\n";
        if (!contentType.isEmpty())
            r += "Content-Type: " + contentType + "\r\n";
        r += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        return r;
    }

    // The complete bytes of a response, status line included, sent as they are.
    QByteArray answer;
    // When set, called for each request instead of writing `answer`.
    std::function<void(QTcpSocket*, const Request&)> onRequest;
    // In order of arrival, over all connections; an entry is added before its answer is written.
    std::vector<Request> requests;
    int connections = 0;
    int closed = 0; // connections the client closed

private:
    QTcpServer _server;
};

TEST(HttpClient, PostsTheJsonBodyAsApplicationJson)
{
    RawHttpServer server;
    server.answer = RawHttpServer::response("200 OK", "text/plain", "ok");
    // In a raw string the \r\n stay backslash escapes of the JSON text, so the comparison below
    // also shows that the body is not decoded or re-encoded on its way.
    const QByteArray body = R"({"pin":"123456","sdp":"v=0\r\n"})";
    const HttpBody answer = runTask(HttpClient().postJson(server.url("/exchange"), body, 5s));
    ASSERT_EQ(server.requests.size(), 1u);
    const QByteArray head = server.requests[0].head;
    EXPECT_TRUE(head.startsWith("POST /exchange HTTP/1.1\r\n")) << head.toStdString();
    // Compared in lower case because header names ignore case; the leading line break ties the
    // match to the start of a line.
    EXPECT_TRUE(head.toLower().contains("\r\ncontent-type: application/json")) << head.toStdString();
    EXPECT_EQ(server.requests[0].body, body);
    ASSERT_TRUE(std::holds_alternative<QString>(answer));
    EXPECT_EQ(std::get<QString>(answer), QStringLiteral("ok"));
}

// The label decides, not the content: the same JSON bytes come back as text in the first two cases
// and as a value in the next three.
TEST(HttpClient, HandsBackJsonWhenLabelledAsJsonAndTextOtherwise)
{
    const QByteArray json = R"({"sdp":"v=0","type":"answer"})";
    struct Case {
        const char* what;
        QByteArray statusLine, contentType, body;
        bool decoded;    // a JSON value, else text
        QString text;    // the text expected when not decoded
    };
    // In the Latin-1 case the byte e9 is not valid UTF-8 on its own, so it becomes é only if the
    // charset in the header is honoured.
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
        const HttpBody answer = runTask(HttpClient().postJson(server.url("/exchange"), "{}", 5s));
        // Asserted, not just expected, because the std::get calls below throw when the variant
        // holds the other type.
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
    // The redirects carry a Location header in their status line. It points back to the same
    // server, so a client that followed it would show up as a second request.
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
            runTask(HttpClient().postJson(server.url("/exchange"), R"({"pin":"1"})", 5s));
            ADD_FAILURE() << "no failure";
        } catch (const HttpError& e) {
            // The failure keeps the status as a number, and its message holds both the status and
            // the server's own text. For the cases with an empty body the last check is met by any
            // message.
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
        // Labelled as JSON but not parseable: this has to fail, not fall back to text.
        server.answer = RawHttpServer::response("200 OK", "application/json", "{not json");
        EXPECT_ANY_THROW(runTask(HttpClient().postJson(server.url("/exchange"), "{}", 5s)));
    }
    {
        RawHttpServer server;
        // The bytes ff and fe do not occur in UTF-8, so text that cannot be decoded fails instead
        // of coming back with replacement characters.
        server.answer = RawHttpServer::response("200 OK", "text/plain", "bad \xff\xfe bytes");
        EXPECT_ANY_THROW(runTask(HttpClient().postJson(server.url("/exchange"), "{}", 5s)));
    }
    {
        // A port that nobody listens on: refused at once.
        quint16 port;
        {
            // Borrows a free port from the system and gives it up when the scope closes, which
            // leaves a number with no listener behind it.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            port = probe.serverPort();
        }
        try {
            runTask(HttpClient().postJson(QStringLiteral("http://127.0.0.1:%1/ice").arg(port), "{}", 5s));
            ADD_FAILURE() << "no failure";
        } catch (const HttpError& e) {
            // Status 0 means that no HTTP answer stands behind the failure.
            EXPECT_EQ(e.status, 0);
        }
    }
}

// One client carries every request; a request that waits for its answer
// does not hold up the others.
TEST(HttpClient, RequestsShareOneClientAndDoNotWaitForEachOther)
{
    RawHttpServer server;
    server.onRequest = [](QTcpSocket* s, const RawHttpServer::Request& r) {
        if (!r.head.startsWith("POST /exchange "))
            s->write(RawHttpServer::response("200 OK", "text/plain", "ok"));
        // the exchange is never answered
    };
    HttpClient http;
    std::optional<HttpError::Kind> exchangeEnd;
    // The coroutine takes what it needs as parameters, which live in its frame. Captures would
    // live in the lambda object, which is gone once this statement ends, while the coroutine is
    // still suspended.
    detach(
        [](HttpClient& h, QString url, std::optional<HttpError::Kind>& end) -> QCoro::Task<> {
            try {
                auto posting = h.postJson(url, "{}", 30s);
                co_await std::move(posting);
            } catch (const HttpError& e) {
                end = e.kind;
            }
        }(http, server.url("/exchange"), exchangeEnd),
        "held exchange");
    // The exchange must have reached the server first; otherwise the requests below might not run
    // beside a waiting one.
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() == 1; }));
    for (int i = 0; i < 3; ++i) {
        const HttpBody answer = runTask(http.postJson(server.url("/ice"), "{}", 5s));
        EXPECT_EQ(std::get<QString>(answer), QStringLiteral("ok"));
    }
    // The held exchange and the three answered requests make four.
    EXPECT_EQ(server.requests.size(), 4u);
    EXPECT_EQ(http.pendingRequests(), 1) << "the exchange still waits";
    // Still empty, so the exchange has neither failed nor been given up to make room for the
    // others.
    EXPECT_FALSE(exchangeEnd.has_value());
}

// The time limit covers the whole exchange: a peer that never answers, one
// that answers a byte at a time without end, and one whose headers never end
// all fail with it.
TEST(HttpClient, ARequestEndsAtItsTimeLimit)
{
    struct Case {
        const char* what;
        QByteArray start;   // written once the request is in
        QByteArray trickle; // then written every 50 ms
    };
    // In the trickling cases something arrives every 50 ms, so a limit on idle time alone would
    // not end them. The announced 100000 bytes would take 5000 seconds at that pace; the 700 ms
    // limit leaves room for about 14.
    const Case cases[] = {
        {"silent", "", ""},
        {"a body a byte at a time", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "x"},
        {"headers without end", "HTTP/1.1 200 OK\r\n", "X-Filler: abcdefghijklmnopqrstuvwxyz\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawHttpServer server;
        server.onRequest = [&](QTcpSocket* s, const RawHttpServer::Request&) {
            s->write(c.start);
            if (!c.trickle.isEmpty()) {
                // A child of the socket, so the trickle stops when the socket is destroyed.
                auto* t = new QTimer(s);
                QObject::connect(t, &QTimer::timeout, s, [s, bytes = c.trickle] { s->write(bytes); });
                t->start(50);
            }
        };
        HttpClient http;
        try {
            runTask(http.postJson(server.url("/exchange"), "{}", 700ms));
            ADD_FAILURE() << "no failure";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind, HttpError::Kind::timedOut) << e.what();
            // Stays 0 even where a 200 status line has already come in: an unfinished answer does
            // not count as one.
            EXPECT_EQ(e.status, 0);
        }
        // The request is off the client's books by the time its caller sees the failure.
        EXPECT_EQ(http.pendingRequests(), 0);
        // The server does not close connections itself, so this count shows that the client
        // dropped the one with the unfinished answer.
        EXPECT_TRUE(waitUntil([&] { return server.closed == 1; })) << "the connection was left open";
    }
}

// Tries both sides of the limit, with the size announced up front and with chunks, where the
// client can learn it only by counting what arrives.
TEST(HttpClient, AnswersLargerThanTheLimitFail)
{
    const qint64 limit = kMaxAnswerBytes;
    struct Case {
        const char* what;
        // Counts the content alone. The chunked case of exactly the limit must fit although its
        // framing makes the bytes on the wire more than that.
        qint64 bodyBytes;
        bool chunked;
        bool fits;
    };
    const Case cases[] = {
        {"exactly the limit", limit, false, true},
        {"one byte over, announced by its length", limit + 1, false, false},
        {"far over, announced by its length", 64 * limit, false, false},
        {"exactly the limit, chunked", limit, true, true},
        {"over, chunked without a length", 8 * limit, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawHttpServer server;
        server.onRequest = [&](QTcpSocket* s, const RawHttpServer::Request&) {
            const QByteArray body(c.bodyBytes, 'a');
            if (!c.chunked) {
                s->write(RawHttpServer::response("200 OK", "text/plain", body));
                return;
            }
            QByteArray out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
            for (qint64 at = 0; at < body.size(); at += 16384) {
                const QByteArray chunk = body.mid(at, 16384);
                // Each chunk is led by its size in hexadecimal: a full one of 16384 bytes starts
                // with "4000".
                out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
            }
            // A chunk of size zero ends the body.
            s->write(out + "0\r\n\r\n");
        };
        HttpClient http;
        try {
            const HttpBody answer = runTask(http.postJson(server.url("/exchange"), "{}", 10s));
            EXPECT_TRUE(c.fits) << "an answer over the limit was taken";
            // The body is plain ASCII, one character a byte, so the text's length can be compared
            // with the byte count.
            EXPECT_EQ(std::get<QString>(answer).size(), c.bodyBytes);
        } catch (const HttpError& e) {
            EXPECT_FALSE(c.fits) << e.what();
            EXPECT_EQ(e.kind, HttpError::Kind::tooLarge) << e.what();
        }
        EXPECT_EQ(http.pendingRequests(), 0);
    }
}

// A request is cancelled by destroying the object given with it, whether it
// waits for its answer or has not even reached the peer yet.
TEST(HttpClient, DestroyingTheGivenObjectCancelsTheRequest)
{
    RawHttpServer server;
    server.onRequest = [](QTcpSocket*, const RawHttpServer::Request&) {}; // never answers
    HttpClient http;
    // Not owned by anything else: the test deletes it by hand at the moment it wants the request
    // cancelled.
    auto* owner = new QObject();
    std::optional<HttpError::Kind> end;
    bool done = false;
    detach(
        [](HttpClient& h, QString url, QPointer<QObject> o, std::optional<HttpError::Kind>& end,
           bool& done) -> QCoro::Task<> {
            try {
                auto posting = h.postJson(url, "{}", 60s, o);
                co_await std::move(posting);
            } catch (const HttpError& e) {
                end = e.kind;
            }
            // Set on either outcome, so the wait below ends even if the request should succeed,
            // and the check of the kind then tells the two apart.
            done = true;
        }(http, server.url("/exchange"), owner, end, done),
        "cancelled request");
    // Makes sure the request is waiting for its answer when the owner goes; the second half of the
    // test covers the earlier moment.
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() == 1; }));
    delete owner;
    // The 20 seconds are well under the request's own 60, so an end within them is not its time
    // limit.
    ASSERT_TRUE(waitUntil([&] { return done; }, 20000)) << "the request went on after its owner was gone";
    EXPECT_EQ(end, HttpError::Kind::cancelled);
    EXPECT_EQ(http.pendingRequests(), 0);
    EXPECT_TRUE(waitUntil([&] { return server.closed == 1; }));

    // An owner that goes away before the request has reached the peer.
    auto* dying = new QObject();
    QPointer<QObject> dyingRef(dying);
    // Deletion waits for the event loop, so the owner is still alive when postJson is called and
    // goes away once the loop runs.
    dying->deleteLater();
    try {
        auto posting = http.postJson(server.url("/exchange"), "{}", 60s, dyingRef);
        runTask(std::move(posting));
        ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind, HttpError::Kind::cancelled);
    }
    EXPECT_EQ(http.pendingRequests(), 0);
}

// A caller suspended in postJson must be resumed with a failure when the client goes, not left
// waiting for good. The kind of failure is left open here.
TEST(HttpClient, DestroyingTheClientFailsWhatIsUnderWay)
{
    RawHttpServer server;
    server.onRequest = [](QTcpSocket*, const RawHttpServer::Request&) {}; // never answers
    // Held by pointer so that the test can destroy the client while the request is under way.
    auto http = std::make_unique<HttpClient>();
    bool failed = false;
    detach(
        [](HttpClient& h, QString url, bool& failed) -> QCoro::Task<> {
            try {
                auto posting = h.postJson(url, "{}", 60s);
                // From here on the coroutine does not touch h again, which matters because the
                // client is destroyed while it is suspended here.
                co_await std::move(posting);
            } catch (const HttpError&) {
                failed = true;
            }
        }(*http, server.url("/ice"), failed),
        "request of a destroyed client");
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() == 1; }));
    http.reset();
    // Polled, as the failure may reach the coroutine after reset() has returned.
    EXPECT_TRUE(waitUntil([&] { return failed; }, 20000)) << "the caller was never resumed";
}

} // namespace
