// Publishing a share to a media server (WHIP) on the sandbox LAN: the sharer
// on host 1 publishes to Janus behind the WHIP server on host 2; the
// server's subscriber on host 3 decodes what it forwards; a LAN viewer on
// host 4 watches all the while. Bad servers (a raw HTTP server of the
// test's own on host 1) fail the publish with their reason and leave the
// LAN share as it was.
#include "http_probe.h"
#include "lan_env.h"
#include "media_server_api.h"
#include "server_probe.h"
#include "support/async_test.h"
#include "utils/async.h"
#include "x_desktop.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

using namespace lumen;
using namespace testsupport;

namespace {

const QString kPeer = QStringLiteral(LUMEN_LAN_PEER);
constexpr int kForwardPort = 5004;
constexpr int kSoundForwardPort = 5006;

#define REQUIRE_LAN_AND_DESKTOP()                                                       \
    do {                                                                                \
        if (lanHost().isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY"))              \
            GTEST_SKIP() << "needs the sandbox LAN and a virtual desktop (scripts/test.sh)"; \
    } while (0)

// A program on another host, with its output lines (RemoteRun, but started
// with the stop of its standard input in mind).
using Remote = RemoteRun;

// A viewer on another host of the LAN, watching until told to leave.
class Watcher {
public:
    Watcher(int host, const QString& ip, const QString& pin) : _run(host, kPeer, {"watch", ip, pin}) {}
    int decoded() const
    {
        const QStringList d = _run.lines().filter(QRegularExpression("^decoded "));
        return d.isEmpty() ? 0 : d.last().section(' ', 1, 1).toInt();
    }
    bool decodes(int from, int more, int timeoutMs = 30000) const
    {
        return waitUntil([&] { return decoded() >= from + more; }, timeoutMs);
    }
    void leave() { _run.closeInput(); }

private:
    RemoteRun _run;
};

// The media server on host 2 while the suite runs.
class MediaServer {
public:
    MediaServer() : _run(2, QStringLiteral(LUMEN_MEDIA_SERVER), {}) {}
    ~MediaServer() { stop(); }
    bool ready() { return _run.waitForLine("READY", 30000); }
    QString errors() { return _run.errors(); }
    void stop()
    {
        if (_run.running()) {
            _run.closeInput();
            _run.waitFinished(10000);
        }
    }
    int exitCode() const { return _run.exitCode(); }
    bool running() const { return _run.running(); }

private:
    RemoteRun _run;
};

// A server of the test's own that answers the offer badly, one way per case,
// and keeps what it was sent.
class BadServer : public QObject {
public:
    // The whole answer to send (nothing at all when empty: never answers).
    QByteArray answer;
    QByteArray lastRequest; // the last POST
    int requests = 0;       // POSTs
    int deletes = 0;

    bool listen() { return _server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return _server.serverPort(); }

    BadServer()
    {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = _server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    *buffer += s->readAll();
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const auto length = QRegularExpression("(?i)content-length:\\s*(\\d+)")
                                            .match(QString::fromLatin1(buffer->left(end)))
                                            .captured(1)
                                            .toLongLong();
                    if (buffer->size() < end + 4 + length)
                        return;
                    if (buffer->startsWith("DELETE ")) {
                        ++deletes;
                    } else {
                        lastRequest = *buffer;
                        ++requests;
                    }
                    buffer->clear();
                    if (!answer.isEmpty())
                        s->write(answer);
                });
            }
        });
    }

private:
    QTcpServer _server;
};

QByteArray httpAnswer(const QByteArray& statusLine, const QByteArray& headers, const QByteArray& body)
{
    return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Content-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

// Waits until the publisher is in one of the given states.
bool waitForState(const WhipPublisher& p, std::initializer_list<WhipPublisher::State> states, int timeoutMs)
{
    return waitUntil([&] { return std::find(states.begin(), states.end(), p.state()) != states.end(); }, timeoutMs);
}

// Colour lines of the subscriber ("frame n WxH r g b") since line `from`.
struct Seen {
    int frames = 0;
    int r = 0, g = 0, b = 0;
    QString size;
};
Seen lastFrame(const RemoteRun& run)
{
    Seen out;
    const QStringList frames = run.lines().filter(QRegularExpression("^frame "));
    out.frames = int(frames.size());
    if (!frames.isEmpty()) {
        const QStringList p = frames.last().split(' ');
        out.size = p.value(2);
        out.r = p.value(3).toInt();
        out.g = p.value(4).toInt();
        out.b = p.value(5).toInt();
    }
    return out;
}
bool near(const Seen& s, std::uint32_t rgb, int tolerance = 24)
{
    return std::abs(s.r - int((rgb >> 16) & 0xff)) <= tolerance && std::abs(s.g - int((rgb >> 8) & 0xff)) <= tolerance
        && std::abs(s.b - int(rgb & 0xff)) <= tolerance;
}

} // namespace

class WhipPublishLan : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (lanHost().isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY"))
            return;
        media = new MediaServer();
        if (!media->ready()) {
            std::string why = media->errors().toStdString();
            const bool missing = !media->running() && media->exitCode() == 77;
            delete media;
            media = nullptr;
            setUpFailure = (missing ? "the media server is not installed: " : "the media server did not start: ") + why;
        }
    }
    static void TearDownTestSuite()
    {
        delete media;
        media = nullptr;
    }
    void SetUp() override
    {
        REQUIRE_LAN_AND_DESKTOP();
        ASSERT_NE(media, nullptr) << setUpFailure;
        serverIp = lanHostIp(2);
        sharerIp = lanHostIp(1);
    }
    void TearDown() override
    {
        if (server)
            runTask(server->stop());
        server.reset();
    }
    // Starts the share (and its publishing when a target is given) with a
    // LAN viewer on host 4 that decodes.
    void share(std::optional<WhipTarget> target)
    {
        server = std::make_unique<ScreenServer>();
        server->publishTarget = std::move(target);
        runTask(server->start());
        viewer = std::make_unique<Watcher>(4, sharerIp, *server->pin);
        ASSERT_TRUE(viewer->decodes(0, 10)) << "the LAN viewer decodes nothing";
    }

    static inline MediaServer* media = nullptr;
    static inline std::string setUpFailure;
    QString serverIp, sharerIp;
    std::unique_ptr<ScreenServer> server;
    std::unique_ptr<Watcher> viewer;
};

// Shares and publishes: the server takes the offer (with the bearer token),
// its subscriber on host 3 decodes the sharer's screen and follows it as it
// changes, the LAN viewer decodes all the while, and stopping the share
// deletes the session (the room is empty afterwards).
TEST_F(WhipPublishLan, PublishesTheScreenThroughTheServerAndDeletesTheSessionOnStop)
{
    const QString subscriberIp = lanHostIp(3);
    int status = 0;
    const nlohmann::json created = {
        {"id", "share"}, {"room", kRoom}, {"token", "token-of-the-test"},
        {"recipient",
         {{"host", subscriberIp.toStdString()}, {"videoPort", kForwardPort}, {"audioPort", kSoundForwardPort}}}};
    postJson(serverIp, kWhipPort, "/whip/create", created, &status);
    ASSERT_EQ(status, 200);
    RemoteRun subscriber(3, QStringLiteral(LUMEN_RTP_WATCH), {QString::number(kForwardPort)});
    ASSERT_TRUE(subscriber.waitForLine("LISTENING", 10000)) << subscriber.errors().toStdString();
    // The sound, when the sharer has any to send (under a sound server), is
    // counted as it arrives.
    RemoteRun sound(3, QStringLiteral(LUMEN_RTP_WATCH), {QStringLiteral("count"), QString::number(kSoundForwardPort)});
    ASSERT_TRUE(sound.waitForLine("LISTENING", 10000)) << sound.errors().toStdString();
    auto soundBytes = [&] {
        const QStringList counts = sound.lines().filter(QRegularExpression("^count "));
        return counts.isEmpty() ? 0LL : counts.last().section(' ', 2, 2).toLongLong();
    };

    const std::uint32_t first = 0x2060c0, second = 0xc04020;
    rtctest::paintDesktop(first);
    const QUrl endpoint(QStringLiteral("http://%1:%2/whip/endpoint/share").arg(serverIp).arg(kWhipPort));
    share(WhipTarget {endpoint, QStringLiteral("token-of-the-test")});
    WhipPublisher& publisher = *server->publisher;
    ASSERT_TRUE(waitForState(publisher, {WhipPublisher::State::published, WhipPublisher::State::failed}, 30000));
    ASSERT_EQ(publisher.state(), WhipPublisher::State::published) << publisher.failure().toStdString();
    EXPECT_EQ(publisher.host(), serverIp);
    EXPECT_EQ(publisher.resource().path(), QStringLiteral("/whip/resource/share"));
    EXPECT_EQ(participants(serverIp), std::optional<int>(1));

    // The subscriber's picture is the sharer's screen, then its new colour.
    EXPECT_TRUE(waitUntil([&] { return near(lastFrame(subscriber), first); }, 20000))
        << "last frame seen: " << lastFrame(subscriber).frames << " frames, " << lastFrame(subscriber).size.toStdString()
        << " rgb " << lastFrame(subscriber).r << "," << lastFrame(subscriber).g << "," << lastFrame(subscriber).b;
    EXPECT_EQ(lastFrame(subscriber).size, QStringLiteral("1920x1080"));
    if (qEnvironmentVariableIsSet("PULSE_SERVER")) {
        ASSERT_FALSE(server->localStream->getAudioTracks().empty()) << "the sound server's output was not captured";
        EXPECT_TRUE(waitUntil([&] { return soundBytes() > 4000; }, 10000)) << "no sound reached the server";
    }
    rtctest::paintDesktop(second);
    EXPECT_TRUE(waitUntil([&] { return near(lastFrame(subscriber), second); }, 20000));
    const int decoded = viewer->decoded();
    EXPECT_TRUE(viewer->decodes(decoded, 20)) << "the LAN viewer stopped decoding while publishing";
    EXPECT_EQ(server->viewerCount->value(), 1);

    // The server loses the session (its endpoint goes, and comes back a
    // little later): the publisher notices, as a viewer notices a lost
    // sharer, and publishes again once the endpoint is there.
    ASSERT_EQ(httpDelete(serverIp, kWhipPort, "/whip/endpoint/share", "token-of-the-test"), 200);
    ASSERT_TRUE(waitForState(publisher, {WhipPublisher::State::retrying, WhipPublisher::State::failed}, 25000));
    EXPECT_EQ(publisher.state(), WhipPublisher::State::retrying);
    spin(1500); // attempts meanwhile meet a missing endpoint (404)
    EXPECT_EQ(publisher.state(), WhipPublisher::State::retrying);
    postJson(serverIp, kWhipPort, "/whip/create", created, &status);
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(waitForState(publisher, {WhipPublisher::State::published, WhipPublisher::State::failed}, 20000));
    ASSERT_EQ(publisher.state(), WhipPublisher::State::published) << publisher.failure().toStdString();
    const int framesBefore = lastFrame(subscriber).frames;
    EXPECT_TRUE(waitUntil([&] { return lastFrame(subscriber).frames > framesBefore + 10; }, 15000))
        << "the subscriber gets nothing after the publish came back";
    EXPECT_TRUE(near(lastFrame(subscriber), second));
    EXPECT_EQ(participants(serverIp), std::optional<int>(1));
    EXPECT_TRUE(viewer->decodes(viewer->decoded(), 10));

    runTask(server->stop());
    EXPECT_EQ(publisher.state(), WhipPublisher::State::off);
    EXPECT_FALSE(publisher.resource().isValid());
    EXPECT_TRUE(waitUntil([&] { return participants(serverIp) == std::optional<int>(0); }, 5000))
        << "the server still lists the publisher after the share stopped";
    server.reset();
    httpDelete(serverIp, kWhipPort, "/whip/endpoint/share", "token-of-the-test");
    subscriber.closeInput();
    sound.closeInput();
}

// A publish to a server that answers badly fails with its reason (and the
// notice's signal), while the LAN viewer goes on decoding; the offer that
// went out was a send-only H.264 offer with the bearer token.
TEST_F(WhipPublishLan, BadServersFailThePublishWithTheirReasonAndTheLanShareGoesOn)
{
    BadServer bad;
    ASSERT_TRUE(bad.listen());
    share(std::nullopt);
    WhipPublisher& publisher = *server->publisher;
    publisher.setOfferTimeLimit(std::chrono::milliseconds(1500));
    QStringList notices;
    QObject::connect(&publisher, &WhipPublisher::publishFailed, &bad, [&](const QString& r) { notices << r; });

    const QByteArray sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n";
    // (A 201 that made a resource has it deleted again.)
    struct Case {
        const char* name;
        QByteArray answer;
        const char* reason;
        bool deletes;
    } cases[] = {
        {"404", httpAnswer("404 Not Found", "Content-Type: text/plain\r\n", "no such endpoint"), "status 404", false},
        {"500", httpAnswer("500 Internal Server Error", "", ""), "status 500", false},
        {"201 without Location", httpAnswer("201 Created", "Content-Type: application/sdp\r\n", sdp), "no Location",
         false},
        {"body not SDP",
         httpAnswer("201 Created", "Location: /whip/resource/x\r\nContent-Type: text/html\r\n", "<html>hello</html>"),
         "not a session description", true},
        {"SDP without video",
         httpAnswer("201 Created", "Location: /whip/resource/x\r\nContent-Type: application/sdp\r\n",
                    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 0 UDP/TLS/RTP/SAVPF 102\r\n"),
         "no video", true},
        {"redirects without end",
         httpAnswer("307 Temporary Redirect", "Location: /whip/endpoint/again\r\n", ""), "redirects", false},
        {"no answer", QByteArray(), "no answer within 1.5 s", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bad.answer = c.answer;
        const int before = bad.requests;
        const int deletesBefore = bad.deletes;
        const int noticesBefore = int(notices.size());
        const int decoded = viewer->decoded();
        server->setPublishing(
            WhipTarget {QUrl(QStringLiteral("http://127.0.0.1:%1/whip/endpoint/x").arg(bad.port())), QStringLiteral("tok")});
        ASSERT_TRUE(waitForState(publisher, {WhipPublisher::State::failed, WhipPublisher::State::published}, 15000));
        EXPECT_EQ(publisher.state(), WhipPublisher::State::failed);
        EXPECT_TRUE(publisher.failure().contains(QLatin1String(c.reason))) << publisher.failure().toStdString();
        EXPECT_EQ(notices.size(), noticesBefore + 1);
        EXPECT_GT(bad.requests, before);
        EXPECT_EQ(publisher.connection(), nullptr);
        // The offer as sent: send-only H.264 (constrained baseline), bundled,
        // with the token in its header only.
        EXPECT_TRUE(bad.lastRequest.contains("Authorization: Bearer tok\r\n"));
        EXPECT_TRUE(bad.lastRequest.contains("Content-Type: application/sdp\r\n"));
        EXPECT_TRUE(bad.lastRequest.contains("a=group:BUNDLE"));
        EXPECT_TRUE(bad.lastRequest.contains("a=sendonly"));
        EXPECT_TRUE(bad.lastRequest.contains("a=rtcp-mux"));
        EXPECT_TRUE(QString::fromLatin1(bad.lastRequest).contains(QRegularExpression("a=rtpmap:\\d+ H264/90000")));
        EXPECT_TRUE(bad.lastRequest.contains("profile-level-id=42e01f"));
        EXPECT_TRUE(bad.lastRequest.contains("a=candidate:"));
        EXPECT_TRUE(viewer->decodes(decoded, 10)) << "the LAN viewer stopped decoding";
        if (c.deletes)
            EXPECT_TRUE(waitUntil([&] { return bad.deletes == deletesBefore + 1; }, 5000));
        else
            EXPECT_EQ(bad.deletes, deletesBefore);
        EXPECT_EQ(server->viewerCount->value(), 1);
    }
    if (HasFailure())
        return;
    // The redirect case followed the limit, no more.
    bad.answer = httpAnswer("307 Temporary Redirect", "Location: /whip/endpoint/again\r\n", "");
    const int before = bad.requests;
    server->setPublishing(
        WhipTarget {QUrl(QStringLiteral("http://127.0.0.1:%1/whip/endpoint/x").arg(bad.port())), QString()});
    ASSERT_TRUE(waitForState(publisher, {WhipPublisher::State::failed}, 15000));
    EXPECT_EQ(bad.requests - before, 1 + kMaxRedirects);
    EXPECT_FALSE(bad.lastRequest.contains("Authorization:"));
}
