// The sharer on the sandbox LAN: announcements seen from another host, the
// signalling endpoint's answers, the lock-out by source address, a viewer
// built from the engine on another host, the start/stop log, failed starts.
#include "support/sound_server.h"
#include "http_probe.h"
#include "lan_env.h"
#include "utils/log.h"
#include "server_probe.h"
#include "server_test_print.h"
#include "services/viewer_page.h"
#include "support/async_test.h"

#include "protocol/protocol.h"
#include "utils/async.h"

#include <QDateTime>
#include <functional>
#include <QElapsedTimer>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace lumen;
using namespace testsupport;

namespace {

const QString kPeer = QStringLiteral(LUMEN_LAN_PEER);
const QString S = QStringLiteral("===Lumenframe服务端:");

#define REQUIRE_LAN()                                                                   \
    do {                                                                                \
        if (lanHost().isEmpty())                                                        \
            GTEST_SKIP() << "needs the sandbox LAN (scripts/test.sh)";                  \
    } while (0)
#define REQUIRE_DESKTOP()                                                               \
    do {                                                                                \
        if (qEnvironmentVariableIsEmpty("DISPLAY"))                                     \
            GTEST_SKIP() << "needs a virtual desktop (DISPLAY)";                        \
    } while (0)

std::int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

struct Datagram {
    std::int64_t at;
    QString from;
    QString payload;
};

std::vector<Datagram> datagrams(const RemoteRun& listener)
{
    std::vector<Datagram> out;
    for (const QString& line : listener.lines()) {
        const QStringList parts = line.split(' ');
        if (parts.size() < 3 || parts[0] == "listening")
            continue;
        out.push_back({parts[0].toLongLong(), parts[1], parts.mid(2).join(' ')});
    }
    return out;
}

HttpResult post(const QString& ip, const char* path, const QByteArray& body)
{
    return rawHttp(ip, protocol::kSignalingPort, postRequest(path, body));
}

bool portRefuses(const QString& ip)
{
    return !rawHttp(ip, protocol::kSignalingPort, getRequest("/ice"), 2000).connected;
}

QStringList startLines(const QString& ip)
{
    return {QStringLiteral("===启动Lumenframe服务端==="),
            S + "pin码:******",
            S + "PC端 获取本地IP: " + ip + " 网络设备名称:(eth0)",
            S + "本地IP: " + ip,
            S + "不支持端口重用平台广播开始",
            S + "启动广播",
            S + "启动HTTP信令服务器",
            S + "创建Peerconnection",
            S + "抓取屏幕",
            S + "开始添加轨道",
            S + "添加轨道结束",
            S + "完成设置编码参数",
            S + "已经启动===="};
}

const QStringList kStopLines = {S + "开始停止共享=====", S + "停止广播成功", S + "关闭广播socket成功",
                                S + "关闭信令服务成功",   S + "关闭媒体",     S + "关闭webrtc"};

} // namespace

// ---------------------------------------------------------------- announcing

TEST(ServerLanTest, StartAndStopLogLineForLineAndAnnouncementsOnAnotherHost)
{
    REQUIRE_LAN();
    REQUIRE_DESKTOP();
    const QString ip = lanHostIp(1);
    RemoteRun listener(2, kPeer, {"listen", "7000"});
    ASSERT_TRUE(listener.waitForLine("listening", 10000)) << listener.errors().toStdString();

    ScreenServer server;
    LogRecorder capture;
    const std::int64_t t0 = nowMs();
    runTask(server.start());
    ASSERT_TRUE(server.pin.has_value());
    spin(int(std::max<std::int64_t>(0, t0 + 3600 - nowMs())));
    runTask(server.stop());
    spin(50);
    const QString console = capture.lines().join('\n');

    // Log: the start, announcement lines interleaved, then the stop.
    const QString announceLine = S + "正在广播: {\"ip\":\"" + ip + "\",\"pin\":\"******\"}";
    QStringList lines = capture.messages("server");
    const qsizetype announced = lines.removeAll(announceLine);
    for (const QString& l : lines)
        EXPECT_FALSE(l.contains("正在广播")) << "unexpected form: " << l.toStdString();
    EXPECT_EQ(lines, startLines(ip) + kStopLines);
    EXPECT_GE(announced, 1);
    EXPECT_FALSE(console.contains(*server.pin)) << "the PIN reached the console";
    EXPECT_TRUE(console.contains("[signaling] listen on :1986"));
    EXPECT_TRUE(console.contains("[capture] enter _captureDesktop"));
    EXPECT_TRUE(console.contains("[capture] use source "));
    EXPECT_TRUE(console.contains("[capture] Desktop capture success"));

    // The other host: the compact announcements that the log tells of, with
    // the placeholder PIN, none before the first period (a lower bound: a
    // busy machine only delays them); their period is the timer's (below),
    // not measured here.
    ASSERT_TRUE(listener.waitFinished(10000));
    const auto got = datagrams(listener);
    ASSERT_GE(got.size(), 1u) << listener.lines().join('\n').toStdString();
    EXPECT_EQ(qsizetype(got.size()), announced) << "an announcement unlogged, or one after the stop";
    for (const auto& d : got) {
        EXPECT_EQ(d.payload, "{\"ip\":\"" + ip + "\",\"pin\":\"******\"}");
        EXPECT_EQ(d.from, ip);
        EXPECT_GE(d.at, t0 + 950);
    }
    EXPECT_TRUE(portRefuses(ip));
}

// A desktop share carries the sound of its host's sound server when there is
// one (the switch mutes it at the source, before or during the share), and
// without one it shares the picture alone and says so.
TEST(ServerLanTest, DesktopShareSoundFollowsTheSwitchAndIsMissedWithoutASoundServer)
{
    REQUIRE_LAN();
    REQUIRE_DESKTOP();
    struct Case {
        const char* name;
        bool soundServer, switchedOn;
    };
    for (const Case c : {Case {"no sound server", false, true}, Case {"switched off before the start", true, false},
                         Case {"on", true, true}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PrivateSoundServer> sound;
        if (c.soundServer) {
            sound = std::make_unique<PrivateSoundServer>();
            ASSERT_TRUE(sound->ok());
        } else {
            qputenv("PULSE_SERVER", "unix:/nonexistent/lumen-no-sound");
        }
        ScreenServer server;
        server.setShareSound(c.switchedOn);
        int told = 0;
        QObject::connect(server.soundUnavailable, &ObservableBase::changed, [&] { ++told; });
        runTask(server.start());
        ASSERT_NE(server.localStream, nullptr);
        EXPECT_EQ(server.localStream->getVideoTracks().size(), 1u) << "the picture is shared in any case";
        const auto tracks = server.localStream->getAudioTracks();
        EXPECT_EQ(server.soundUnavailable->value(), !c.soundServer);
        EXPECT_EQ(told, c.soundServer ? 0 : 1);
        ASSERT_EQ(tracks.size(), c.soundServer ? 1u : 0u);
        if (c.soundServer) {
            EXPECT_EQ(tracks.front()->enabled(), c.switchedOn);
            server.setShareSound(!c.switchedOn); // during the share: the same track
            EXPECT_EQ(tracks.front()->enabled(), !c.switchedOn);
            EXPECT_EQ(server.localStream->getAudioTracks(), tracks);
        }
        runTask(server.stop());
        EXPECT_FALSE(server.soundUnavailable->value()) << "the notice goes with the share";
        qunsetenv("PULSE_SERVER");
    }
}

namespace {

bool sameEncodings(const std::vector<rtc::RtpEncodingParameters>& a, const std::vector<rtc::RtpEncodingParameters>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.active == y.active && x.maxBitrate == y.maxBitrate && x.maxFramerate == y.maxFramerate
               && x.numTemporalLayers == y.numTemporalLayers && x.scaleResolutionDownBy == y.scaleResolutionDownBy;
    });
}

// A sender without a track, as the engine's interface allows (ours makes
// none): it keeps the parameters it was given and counts the changes.
class TracklessSender : public rtc::RtpSender {
public:
    rtc::TrackPtr track() const override { return nullptr; }
    rtc::RtpParameters getParameters() const override { return _parameters; }
    QCoro::Task<bool> setParameters(rtc::RtpParameters parameters) override
    {
        _parameters = std::move(parameters);
        ++changes;
        co_return true;
    }
    int changes = 0;

private:
    rtc::RtpParameters _parameters;
};

} // namespace

// The share's encoding goes to the sender of the picture alone: the sound's
// sender and a sender without a track keep what they had.
TEST(ServerLanTest, TheEncodingGoesToThePicturesSenderOnly)
{
    REQUIRE_LAN();
    REQUIRE_DESKTOP();
    PrivateSoundServer sound;
    ASSERT_TRUE(sound.ok());
    rtc::initialize();
    const auto sources = runTask(rtc::getDesktopSources({QStringLiteral("screen")}));
    ASSERT_FALSE(sources.empty());
    const rtc::StreamPtr stream = runTask(rtc::getDisplayMedia(desktopConstraints(sources.front().id, {}, true)));
    ASSERT_EQ(stream->getVideoTracks().size(), 1u);
    ASSERT_EQ(stream->getAudioTracks().size(), 1u);
    const rtc::PeerConnectionPtr pc = runTask(rtc::PeerConnection::create(peerConfiguration()));
    for (const rtc::TrackPtr& track : stream->getTracks())
        runTask(pc->addTrack(track, stream));
    std::vector<rtc::SenderPtr> senders = runTask(pc->getSenders());
    ASSERT_EQ(senders.size(), 2u);
    const auto trackless = std::make_shared<TracklessSender>();
    senders.push_back(trackless);
    senders.push_back(nullptr);

    std::vector<std::vector<rtc::RtpEncodingParameters>> before;
    for (const auto& sender : senders)
        before.push_back(sender ? sender->getParameters().encodings : std::vector<rtc::RtpEncodingParameters>());
    const rtc::RtpEncodingParameters encoding{true, 1'500'000, 15.0, 1, 2.0};
    runTask(applyShareEncoding(senders, encoding));

    const rtc::TrackPtr picture = stream->getVideoTracks().front();
    const rtc::TrackPtr soundTrack = stream->getAudioTracks().front();
    int pictures = 0;
    for (std::size_t i = 0; i + 1 < senders.size(); ++i) {
        const rtc::TrackPtr track = senders[i]->track();
        SCOPED_TRACE(track == picture ? "the picture's sender"
                     : track == soundTrack ? "the sound's sender"
                                           : "a sender without a track");
        const auto now = senders[i]->getParameters().encodings;
        if (track == picture) {
            ++pictures;
            EXPECT_TRUE(sameEncodings(now, {encoding}));
        } else {
            EXPECT_TRUE(sameEncodings(now, before[i])) << "changed";
            EXPECT_FALSE(sameEncodings(now, {encoding}));
        }
    }
    EXPECT_EQ(pictures, 1);
    EXPECT_EQ(trackless->changes, 0);
    runTask(pc->close());
    for (const rtc::TrackPtr& track : stream->getTracks())
        track->stop();
}

TEST(ServerLanTest, FirstAnnouncementOnePeriodAfterTheBroadcasterStarts)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    RemoteRun listener(2, kPeer, {"listen", "4000"});
    ASSERT_TRUE(listener.waitForLine("listening", 10000));

    ScreenServer server;
    server.pin = QStringLiteral("135790");
    ScreenServerSeam seam(server);
    seam.setInterfaces({NetInterface{QStringLiteral("eth0"), {ip}}});
    runTask(seam.chooseAddress());
    ASSERT_EQ(server.localIp(), ip);
    const std::int64_t before = nowMs();
    runTask(seam.announce());
    ASSERT_TRUE(seam.announcing());
    // One announcement a second, the first a period after the start: the
    // configured timer, and the first datagram not before that period.
    QTimer* period = ScreenServerSeam(server).announcementTimer();
    ASSERT_NE(period, nullptr);
    EXPECT_TRUE(period->isActive());
    EXPECT_EQ(period->interval(), 1000);
    spin(2600);
    runTask(server.stop());
    EXPECT_EQ(ScreenServerSeam(server).announcementTimer(), nullptr) << "the timer outlived the stop";
    ASSERT_TRUE(listener.waitFinished(10000));

    const auto got = datagrams(listener);
    ASSERT_GE(got.size(), 1u) << listener.lines().join('\n').toStdString();
    EXPECT_GE(got[0].at, before + 950);
    for (const auto& d : got)
        EXPECT_FALSE(d.payload.contains("135790"));
}

TEST(ServerLanTest, NoAnnouncementWhilePinOrAddressIsUnset)
{
    REQUIRE_LAN();
    RemoteRun listener(2, kPeer, {"listen", "2500"});
    ASSERT_TRUE(listener.waitForLine("listening", 10000));
    ScreenServer server; // neither pin nor address
    LogRecorder capture;
    runTask(ScreenServerSeam(server).announce());
    spin(2200);
    runTask(server.stop());
    const QStringList lines = capture.messages("server");
    ASSERT_TRUE(listener.waitFinished(10000));
    EXPECT_TRUE(datagrams(listener).empty());
    EXPECT_FALSE(lines.join('\n').contains("正在广播"));
}

// ---------------------------------------------------------------- endpoint

TEST(ServerLanTest, EndpointBeforeThePeerConnectionExists)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    ScreenServer server;
    server.pin = QStringLiteral("246802");
    runTask(ScreenServerSeam(server).serve());

    auto r = post(ip, "/exchange", R"({"pin":"246802","sdp":"v=0"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error");
    // Right PIN, no peer connection: a well-formed candidate is dropped with
    // "ok"; a malformed one fails, as it does with a wrong PIN.
    r = post(ip, "/ice", R"({"pin":"246802","candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    r = post(ip, "/ice", R"({"pin":"000000","candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    for (const char* pin : {"246802", "000000"}) {
        r = post(ip, "/ice", QByteArray(R"({"pin":")") + pin + R"(","candidate":5,"sdpMid":[],"sdpMLineIndex":"x"})");
        EXPECT_EQ(r.status, 500) << pin;
        EXPECT_EQ(r.body, "Internal Server Error");
    }

    // A request still arriving when the session stops is cut off at once.
    QTcpSocket open;
    bool cut = false;
    QObject::connect(&open, &QTcpSocket::disconnected, [&] { cut = true; });
    open.connectToHost(ip, protocol::kSignalingPort);
    ASSERT_TRUE(waitUntil([&] { return open.state() == QAbstractSocket::ConnectedState; }));
    open.write("POST /exchange HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"pin\":");
    spin(100);
    runTask(server.stop());
    EXPECT_TRUE(waitUntil([&] { return cut; }, 1000)) << "open connection survived the stop";
    EXPECT_TRUE(portRefuses(ip));
}

// A running share session of each test's own, with a throttle clock that
// the test moves by hand.
class ServerLanSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_LAN();
        REQUIRE_DESKTOP();
        ip = lanHostIp(1);
        server = std::make_unique<ScreenServer>();
        ScreenServerSeam(*server).setThrottleClock([this] { return clock; });
        runTask(server->start());
    }
    void TearDown() override
    {
        if (server)
            runTask(server->stop());
        server.reset();
    }
    QByteArray pin() const { return server->pin->toUtf8(); }

    std::unique_ptr<ScreenServer> server;
    QString ip;
    std::int64_t clock = 1'000'000'000;
};

TEST_F(ServerLanSession, AnswersOfEveryCaseBeforeAnyOffer)
{
    struct Case {
        const char* name;
        QByteArray request;
        int status;
        QByteArray body;
    };
    const QByteArray p = pin();
    const QByteArray cand = R"("candidate":"candidate:1 1 UDP 2122252543 10.77.1.2 40000 typ host","sdpMid":"0","sdpMLineIndex":0)";
    const std::vector<Case> cases = {
        {"pin as a number", postRequest("/exchange", "{\"pin\":" + p + ",\"sdp\":\"v=0\"}"), 403, "PIN error"},
        {"pin with a trailing blank", postRequest("/exchange", "{\"pin\":\"" + p + " \",\"sdp\":\"v=0\"}"), 403,
         "PIN error"},
        {"pin missing", postRequest("/exchange", R"({"sdp":"v=0"})"), 403, "PIN error"},
        {"pin null", postRequest("/exchange", R"({"pin":null,"sdp":"v=0"})"), 403, "PIN error"},
        {"exchange not JSON", postRequest("/exchange", "pin=" + p), 500, "Internal Server Error"},
        {"exchange JSON but not an object", postRequest("/exchange", "[\"" + p + "\"]"), 500, "Internal Server Error"},
        {"exchange bad UTF-8", postRequest("/exchange", "{\"pin\":\"" + p + "\",\"sdp\":\"\xff\"}"), 500,
         "Internal Server Error"},
        {"exchange sdp of the wrong type", postRequest("/exchange", "{\"pin\":\"" + p + "\",\"sdp\":42}"), 500,
         "Internal Server Error"},
        {"exchange sdp the engine refuses", postRequest("/exchange", "{\"pin\":\"" + p + "\",\"sdp\":\"nonsense\"}"),
         500, "Internal Server Error"},
        {"candidate not JSON", postRequest("/ice", "{\"pin\":\"" + p + "\""), 500, "Internal Server Error"},
        {"candidate wrong pin", postRequest("/ice", "{\"pin\":\"x\"," + cand + "}"), 200, "ok"},
        {"candidate index as text", postRequest("/ice", "{\"pin\":\"" + p + R"(","candidate":"c","sdpMid":"0","sdpMLineIndex":"0"})"),
         500, "Internal Server Error"},
        {"candidate line as number", postRequest("/ice", "{\"pin\":\"" + p + R"(","candidate":1,"sdpMid":"0","sdpMLineIndex":0})"),
         500, "Internal Server Error"},
        {"candidate mid as object", postRequest("/ice", "{\"pin\":\"" + p + R"(","candidate":"c","sdpMid":{},"sdpMLineIndex":0})"),
         500, "Internal Server Error"},
        {"GET /exchange", getRequest("/exchange"), 404, "Route not found"},
        {"GET /ice", getRequest("/ice"), 404, "Route not found"},
        {"POST elsewhere", postRequest("/offer", "{}"), 404, "Route not found"},
        {"PUT /exchange", "PUT /exchange HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", 404,
         "Route not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult r = rawHttp(ip, protocol::kSignalingPort, c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_TRUE(r.contentType.startsWith("text/plain")) << r.contentType.constData();
    }
    const QHostAddress self(ip);
    EXPECT_EQ(ScreenServerSeam(*server).heldFor(self), 0u) << "nothing may be kept from a wrong PIN";
    EXPECT_FALSE(ScreenServerSeam(*server).pc()->remoteDescription().has_value());

    // Right PIN before the offer: answered "ok" and kept for later.
    const HttpResult r = post(ip, "/ice", "{\"pin\":\"" + p + "\"," + cand + "}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(ScreenServerSeam(*server).heldFor(self), 1u);
    EXPECT_EQ(ScreenServerSeam(*server).appliedFor(self), 0u);
}

namespace {

// Runs lan_peer's poster on a host; gives the status of each answer.
QStringList statusesFrom(int host, const QString& url, const QString& body, int count, int first = 100000)
{
    RemoteRun run(host, kPeer, {"post", url, body, QString::number(count), QString::number(first)});
    EXPECT_TRUE(run.waitFinished(60000));
    QStringList s;
    for (const QString& line : run.lines())
        s << line.section(' ', 0, 0);
    return s;
}

QStringList times(int n, const QString& status)
{
    QStringList l;
    for (int i = 0; i < n; ++i)
        l << status;
    return l;
}

const QString kWrongExchange = R"({"pin":"%n","sdp":"v=0"})";

// The first of `count` consecutive guesses that are all wrong for `pin`.
int wrongGuessesFrom(int first, int count, const QByteArray& pin)
{
    const int drawn = pin.toInt();
    return drawn >= first && drawn < first + count ? drawn + 1 : first;
}
const QString kWrongCandidate = R"({"pin":"%n","candidate":null,"sdpMid":null,"sdpMLineIndex":null})";

} // namespace

TEST_F(ServerLanSession, DistinctWrongPinsLockTheirAddressOutOnBothRoutes)
{
    const QString exchangeUrl = "http://" + ip + ":1986/exchange";
    const QString iceUrl = "http://" + ip + ":1986/ice";
    const QString right = "{\"pin\":\"" + QString::fromUtf8(pin()) + "\",\"sdp\":7}"; // past the PIN, then 500
    const QString rightCandidate = "{\"pin\":\"" + QString::fromUtf8(pin()) +
                                   R"(","candidate":null,"sdpMid":null,"sdpMLineIndex":null})";

    // Host 2: eleven distinct wrong PINs by exchange are checked, then it is
    // locked out of both routes.
    EXPECT_EQ(statusesFrom(2, exchangeUrl, kWrongExchange, 12, wrongGuessesFrom(100000, 12, pin())),
              times(11, "403") << "429");
    EXPECT_EQ(statusesFrom(2, exchangeUrl, right, 1), QStringList{"429"}) << "no PIN check while locked out";
    EXPECT_EQ(statusesFrom(2, iceUrl, rightCandidate, 1), QStringList{"429"});

    // Host 3 mistypes once: the same wrong PIN with its exchange and 30
    // candidates is one guess; its right PIN is then heard.
    const QString typo = QString::number(wrongGuessesFrom(123123, 1, pin()));
    EXPECT_EQ(statusesFrom(3, exchangeUrl, kWrongExchange, 1, typo.toInt()), QStringList{"403"});
    EXPECT_EQ(statusesFrom(3, iceUrl, R"({"pin":")" + typo + R"(","candidate":"candidate:1 1 UDP 1 10.9.9.9 9 typ host","sdpMid":"0","sdpMLineIndex":0})", 30),
              times(30, "200"));
    EXPECT_EQ(statusesFrom(3, exchangeUrl, right, 1), QStringList{"500"});
    // Guessing by candidates locks host 3 out as well, on both routes: ten
    // more distinct wrong PINs and the typo make eleven.
    EXPECT_EQ(statusesFrom(3, iceUrl, kWrongCandidate, 10, wrongGuessesFrom(200000, 10, pin())), times(10, "200"));
    EXPECT_EQ(statusesFrom(3, iceUrl, rightCandidate, 1), QStringList{"429"});
    EXPECT_EQ(statusesFrom(3, exchangeUrl, right, 1), QStringList{"429"});

    // This host is not affected.
    const HttpResult mine = post(ip, "/exchange", right.toUtf8());
    EXPECT_EQ(mine.status, 500);

    // The lock lasts a minute from the guess that tipped it over.
    clock += 59'999;
    EXPECT_EQ(statusesFrom(2, exchangeUrl, right, 1), QStringList{"429"});
    clock += 1;
    EXPECT_EQ(statusesFrom(2, exchangeUrl, right, 1), QStringList{"500"}) << "lock-out over: the PIN is checked again";
}

TEST_F(ServerLanSession, ANewSessionStartsWithAnEmptyThrottle)
{
    const QString exchangeUrl = "http://" + ip + ":1986/exchange";
    EXPECT_EQ(statusesFrom(2, exchangeUrl, kWrongExchange, 12, wrongGuessesFrom(100000, 12, pin())),
              times(11, "403") << "429");
    const QString firstPin = *server->pin;
    runTask(server->stop());
    runTask(server->start());
    // As many wrong guesses again, none of them the new PIN.
    EXPECT_EQ(statusesFrom(2, exchangeUrl, kWrongExchange, 12, wrongGuessesFrom(100000, 12, server->pin->toUtf8())),
              times(11, "403") << "429")
        << "the guesses at the old session's PIN were forgotten";
    EXPECT_NE(firstPin, QString());
}

TEST_F(ServerLanSession, ViewerOnAnotherHostDecodesTheDesktopAndStatsShowTheFlow)
{
    std::vector<RtcStatsPtr> samples;
    QObject listening; // ends the connection with the test
    QObject::connect(server->stats, &ObservableBase::changed, &listening,
                     [&] { samples.push_back(server->stats->value()); });

    RemoteRun viewer(2, kPeer, {"view", ip, QString::fromUtf8(pin()), "10", "20000"});
    ASSERT_TRUE(viewer.waitFinished(40000)) << viewer.lines().join('\n').toStdString();
    EXPECT_EQ(viewer.exitCode(), 0) << viewer.lines().join('\n').toStdString() << viewer.errors().toStdString();
    const QStringList lines = viewer.lines();
    std::printf("[viewer] %s\n", qPrintable(lines.join(" | ")));
    EXPECT_TRUE(lines.contains("exchange 200 text/plain; charset=utf-8")) << lines.join('\n').toStdString();
    // The first frame of the X desktop, in the size asked of the capture.
    const QString frames = lines.filter("frames ").value(0);
    const QStringList size = frames.section(' ', 2, 2).split('x');
    EXPECT_GE(size.value(0).toInt(), 1280) << frames.toStdString();
    EXPECT_LE(size.value(0).toInt(), 1920) << frames.toStdString();
    EXPECT_GE(size.value(1).toInt(), 720) << frames.toStdString();
    EXPECT_LE(size.value(1).toInt(), 1080) << frames.toStdString();
    EXPECT_GT(lines.filter("candidates ").value(0).section(' ', 1).toInt(), 0);

    bool flowing = false;
    for (const auto& s : samples)
        std::printf("[sharer stats] %s\n", qPrintable(s->toString()));
    for (const auto& s : samples)
        flowing = flowing || (s->sendKbps > 0.0 && s->fps > 0);
    EXPECT_TRUE(flowing) << "samples seen: " << samples.size();
    for (const auto& s : samples)
        EXPECT_EQ(s->recvKbps, 0.0);
    // Every candidate the viewer sent reached the peer connection: those that
    // overtook the offer were held and added with it, not thrown away.
    const QHostAddress viewerAddress(lanHostIp(2));
    const int sent = lines.filter("candidates ").value(0).section(' ', 1).toInt();
    EXPECT_EQ(ScreenServerSeam(*server).heldFor(viewerAddress), 0u);
    EXPECT_EQ(ScreenServerSeam(*server).appliedFor(viewerAddress), std::size_t(sent));
    EXPECT_TRUE(ScreenServerSeam(*server).isLive(viewerAddress));
    EXPECT_TRUE(ScreenServerSeam(*server).pc()->remoteDescription().has_value());
}

TEST_F(ServerLanSession, EveryVideoSenderCarriesTheOneEncoding)
{
    const auto senders = runTask(ScreenServerSeam(*server).pc()->getSenders());
    const auto pictures = server->localStream->getVideoTracks();
    ASSERT_EQ(pictures.size(), 1u);
    const rtc::TrackPtr picture = pictures.front();
    int video = 0;
    for (const auto& sender : senders) {
        if (sender->track() != picture)
            continue;
        ++video;
        const rtc::RtpParameters p = sender->getParameters();
        ASSERT_EQ(p.encodings.size(), 1u);
        const rtc::RtpEncodingParameters& e = p.encodings.front();
        EXPECT_EQ(e.active, true);
        EXPECT_EQ(e.maxBitrate, 6291456);
        EXPECT_EQ(e.maxFramerate, 30.0);
        EXPECT_EQ(e.numTemporalLayers, 1);
        EXPECT_EQ(e.scaleResolutionDownBy, 1.0);
    }
    EXPECT_EQ(video, 1);
}

// Viewers one after another: the first is served by the connection that
// start() made, the later ones by connections of their own.
TEST_F(ServerLanSession, ViewersOneAfterAnotherEachDecodeTheDesktop)
{
    const auto pcBefore = ScreenServerSeam(*server).pc();
    for (int host : {2, 3}) {
        SCOPED_TRACE("viewer on host " + std::to_string(host));
        RemoteRun viewer(host, kPeer, {"view", ip, QString::fromUtf8(pin()), "10", "20000"});
        // While it still watches (it holds its connection a while after counting).
        EXPECT_TRUE(waitUntil([&] { return !viewer.lines().filter("frames ").isEmpty(); }, 40000));
        const auto mine = ScreenServerSeam(*server).connectionOf(QHostAddress(lanHostIp(host)));
        EXPECT_NE(mine, nullptr);
        if (host == 2)
            EXPECT_EQ(mine, pcBefore) << "the first viewer has the connection start() made";
        else
            EXPECT_NE(mine, pcBefore) << "a later viewer has a connection of its own";
        ASSERT_TRUE(viewer.waitFinished(40000)) << viewer.lines().join('\n').toStdString();
        const QStringList lines = viewer.lines();
        std::printf("[viewer %d] %s\n", host, qPrintable(lines.join(" | ")));
        EXPECT_EQ(viewer.exitCode(), 0) << lines.join('\n').toStdString() << viewer.errors().toStdString();
        EXPECT_GE(lines.filter("frames ").value(0).section(' ', 1, 1).toInt(), 10) << lines.join('\n').toStdString();
    }
}

TEST_F(ServerLanSession, StopDuringATickLeavesTheZeroSample)
{
    ASSERT_NE(ScreenServerSeam(*server).statsTimer(), nullptr);
    // Stop right after a tick has asked for its statistics, before they arrive.
    bool stopped = false;
    QObject::connect(ScreenServerSeam(*server).statsTimer(), &QTimer::timeout, ScreenServerSeam(*server).statsTimer(), [&] {
        QTimer::singleShot(0, [&] {
            detach([](ScreenServer* s, bool* done) -> QCoro::Task<> {
                co_await s->stop();
                *done = true;
            }(server.get(), &stopped));
        });
    });
    ASSERT_TRUE(waitUntil([&] { return stopped; }, 5000));
    spin(2500);
    EXPECT_EQ(server->stats->value(), RtcStats::zero());
    EXPECT_EQ(ScreenServerSeam(*server).statsTimer(), nullptr);
    EXPECT_TRUE(portRefuses(ip));
}

// ---------------------------------------------------------------- failures

// A start that fails at any of its steps: it fails with its reason, its
// last line is the step that failed, and it leaves nothing announcing,
// listening, capturing or connected; the page's later stop still writes its
// lines and finds nothing to release.
TEST(ServerLanTest, AStartThatFailsReleasesWhatItSetUp)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    struct Case {
        const char* name;
        // Arranges the failure; what it returns undoes it.
        std::function<std::function<void()>(ScreenServer&)> arrange;
        QString lastLine;
        std::string reason; // empty: any
    };
    const Case cases[] = {
        {"port 1986 held by someone else",
         [](ScreenServer&) -> std::function<void()> {
             auto blocker = std::make_shared<QTcpServer>();
             EXPECT_TRUE(blocker->listen(QHostAddress::AnyIPv4, protocol::kSignalingPort));
             return [blocker] { blocker->close(); };
         },
         S + "启动广播", {}},
        {"a camera that does not exist",
         [](ScreenServer& server) -> std::function<void()> {
             server.videoSource = ShareVideoSource::cameraBack;
             return [] {};
         },
         S + "抓取摄像头 ShareVideoSource.cameraFront", {}},
        {"no desktop to list",
         [](ScreenServer&) -> std::function<void()> {
             const QByteArray display = qgetenv("DISPLAY");
             qunsetenv("DISPLAY");
             return [display] {
                 if (!display.isEmpty())
                     qputenv("DISPLAY", display);
             };
         },
         S + "抓取屏幕", "Desktop 无可用 screen/window source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteRun listener(2, kPeer, {"listen", "3000"});
        ASSERT_TRUE(listener.waitForLine("listening", 10000));
        ScreenServer server;
        LogRecorder capture;
        auto undo = c.arrange(server);
        std::string what;
        try {
            runTask(server.start());
            ADD_FAILURE() << "the start succeeded";
        } catch (const std::exception& e) {
            what = e.what();
        }
        undo();
        EXPECT_FALSE(what.empty()) << "the start must fail with a clear reason";
        if (!c.reason.empty()) {
            EXPECT_EQ(what, c.reason);
        }
        const QStringList lines = capture.messages("server");
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.last(), c.lastLine) << "no line reports the failure";
        expectNothingHeld(server);
        EXPECT_TRUE(portRefuses(ip));
        ASSERT_TRUE(listener.waitFinished(10000));
        EXPECT_TRUE(datagrams(listener).empty()) << "a failed start keeps announcing";

        LogRecorder stopping;
        runTask(server.stop());
        EXPECT_EQ(stopping.messages("server"), kStopLines);
    }
}

TEST(ServerLanTest, CameraSourceThroughTheEnginesUserMediaRequest)
{
    REQUIRE_LAN();
    rtc::setTestCameraEnabled(true); // the engine's generated picture stands in for a camera
    ScreenServer server;
    server.videoSource = ShareVideoSource::cameraFront;
    LogRecorder capture;
    runTask(server.start());
    rtc::setTestCameraEnabled(false);
    ASSERT_NE(server.localStream, nullptr);
    EXPECT_EQ(server.localStream->getVideoTracks().size(), 1u);
    EXPECT_TRUE(server.localStream->getAudioTracks().empty()) << "a camera share carries no sound";
    QStringList lines = capture.messages("server");
    lines.removeIf([](const QString& l) { return l.contains("正在广播"); });
    QStringList expected = startLines(lanHostIp(1));
    expected[8] = S + "抓取摄像头 ShareVideoSource.cameraFront";
    EXPECT_EQ(lines, expected);
    const auto track = server.localStream->getVideoTracks().front();
    runTask(server.stop());
    EXPECT_TRUE(track->ended()) << "stop ends the captured tracks";
    EXPECT_EQ(server.localStream, nullptr);
}

// ---------------------------------------------------------------- the HTTP layer

namespace {

// A viewer's offer from the engine, for exchanges that must succeed.
QByteArray viewerOffer()
{
    auto pc = runTask(rtc::PeerConnection::create(peerConfiguration()));
    runTask(pc->addTransceiver("video", rtc::TransceiverDirection::recvonly));
    runTask(pc->addTransceiver("audio", rtc::TransceiverDirection::recvonly));
    const rtc::SessionDescription offer = runTask(pc->createOffer());
    runTask(pc->close());
    return offer.sdp.value_or(QString()).toUtf8();
}

// A signalling endpoint with a peer connection and a PIN, without capture.
struct Endpoint {
    explicit Endpoint(const QString& pinText = QStringLiteral("731946"))
    {
        rtc::initialize();
        server.pin = pinText;
        ScreenServerSeam(server).setThrottleClock([] { return std::int64_t(1); });
        runTask(ScreenServerSeam(server).openConnection());
        runTask(ScreenServerSeam(server).serve());
    }
    ~Endpoint() { runTask(server.stop()); }
    SignalingHttpServer& http() { return *ScreenServerSeam(server).endpoint(); }

    ScreenServer server;
};

// A viewer's exchange with a real offer: 200 and the answer, or not.
bool legitimateExchange(const QString& ip, const QByteArray& pin, const QByteArray& offer)
{
    const HttpResult r = rawHttp(ip, protocol::kSignalingPort,
                                 postRequest("/exchange", protocol::buildExchangeRequest(QString::fromUtf8(pin),
                                                                                         QString::fromUtf8(offer))),
                                 20000);
    return r.status == 200 && r.body.startsWith("{\"sdp\":\"v=0");
}

// Everything a connection receives until the sharer closes it or the time is up.
struct RawExchange {
    QByteArray received;
    bool closedByServer = false;
};

RawExchange rawExchange(const QString& host, const QByteArray& bytes, int waitMs)
{
    RawExchange out;
    QTcpSocket socket;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { out.received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { out.closedByServer = true; });
    socket.connectToHost(host, protocol::kSignalingPort);
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        return out;
    socket.write(bytes);
    waitUntil([&] { return out.closedByServer; }, waitMs);
    out.received += socket.readAll();
    socket.disconnect(); // our own close below is not the server's
    return out;
}

QByteArray answerBytes(const QByteArray& statusLine, const QByteArray& body)
{
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray keepAlivePost(const QByteArray& path, const QByteArray& body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

// The answers of well-formed traffic, byte for byte as the endpoint has
// always sent them; keep-alive connections carry several requests.
TEST(ServerLanTest, AnswersAreTheSameBytesAsEver)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    Endpoint e;
    struct Case {
        const char* name;
        QByteArray request;
        QByteArray answer;
    };
    const QByteArray ok = answerBytes("200 OK", "ok");
    const std::vector<Case> cases = {
        {"wrong PIN", postRequest("/exchange", R"({"pin":"000000","sdp":"v=0"})"), answerBytes("403 Forbidden", "PIN error")},
        {"not JSON", postRequest("/exchange", "nope"), answerBytes("500 Internal Server Error", "Internal Server Error")},
        {"candidate", postRequest("/ice", R"({"pin":"1","candidate":null,"sdpMid":null,"sdpMLineIndex":null})"), ok},
        {"malformed candidate", postRequest("/ice", R"({"pin":"731946","candidate":"c","sdpMid":"0","sdpMLineIndex":"0"})"),
         answerBytes("500 Internal Server Error", "Internal Server Error")},
        {"GET", getRequest("/exchange"), answerBytes("404 Not Found", "Route not found")},
        {"HEAD", "HEAD /ice HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", answerBytes("404 Not Found", "Route not found")},
        {"query", postRequest("/ice?x=1", R"({"pin":"1","candidate":null,"sdpMid":null,"sdpMLineIndex":null})"), ok},
        {"chunked", "POST /ice HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                    "5\r\n{\"pin\r\n6\r\n\":\"1\"}\r\n0\r\n\r\n", ok},
        {"HTTP/1.0", "POST /ice HTTP/1.0\r\nContent-Length: 11\r\n\r\n{\"pin\":\"1\"}", ok},
        {"keep-alive, two in one go",
         keepAlivePost("/ice", R"({"pin":"1"})") + keepAlivePost("/exchange", R"({"pin":"2"})") + getRequest("/x"),
         ok + answerBytes("403 Forbidden", "PIN error") + answerBytes("404 Not Found", "Route not found")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RawExchange r = rawExchange(ip, c.request, 5000);
        EXPECT_EQ(r.received, c.answer);
        EXPECT_TRUE(r.closedByServer) << "a request that closes its connection has it closed after the answer";
    }
    // A keep-alive connection stays open for the next request.
    const RawExchange open = rawExchange(ip, keepAlivePost("/ice", R"({"pin":"1"})"), 1500);
    EXPECT_EQ(open.received, ok);
    EXPECT_FALSE(open.closedByServer);

    // The lock-out's answer, once enough distinct wrong PINs came.
    int guesses = 0;
    for (; guesses < 20; ++guesses) {
        const int status = post(ip, "/exchange", R"({"pin":")" + QByteArray::number(100000 + guesses) + R"(","sdp":""})").status;
        if (status == 429)
            break;
        EXPECT_EQ(status, 403);
    }
    EXPECT_EQ(guesses, 8) << "three wrong PINs above and eight here make eleven";
    EXPECT_EQ(rawExchange(ip, getRequest("/x").replace("GET /x", "POST /ice"), 5000).received,
              answerBytes("429 Too Many Requests", "Too Many Requests"));
}

// With a peer connection, a malformed candidate gets the same answer whatever
// its PIN, from another host; a well-formed one that the engine refuses is
// answered "ok" like any other and noted on the console.
TEST(ServerLanTest, CandidateAnswersDoNotTellTheRightPinFromAWrongOne)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    Endpoint e;
    const QString url = "http://" + ip + ":1986/ice";
    const QStringList tails = {
        R"("candidate":"c","sdpMid":"0","sdpMLineIndex":"x")",  R"("candidate":5,"sdpMid":"0","sdpMLineIndex":0)",
        R"("candidate":"c","sdpMid":{},"sdpMLineIndex":0)",     R"("candidate":"c","sdpMid":"0","sdpMLineIndex":0.5)",
        R"("candidate":true,"sdpMid":null,"sdpMLineIndex":null)",
    };
    for (const QString& tail : tails) {
        for (const QString& pin : {QStringLiteral("731946"), QStringLiteral("731947")}) {
            RemoteRun run(2, kPeer, {"post", url, "{\"pin\":\"" + pin + "\"," + tail + "}", "1"});
            ASSERT_TRUE(run.waitFinished(30000));
            EXPECT_EQ(run.lines(), QStringList{"500 Internal Server Error"}) << tail.toStdString() << " pin " << pin.toStdString();
        }
    }

    // This host's exchange succeeds, so its candidates now go to the engine.
    ASSERT_TRUE(legitimateExchange(ip, "731946", viewerOffer()));
    LogRecorder console;
    for (const char* pin : {"731946", "731947"}) {
        const HttpResult r = post(ip, "/ice", QByteArray(R"({"pin":")") + pin +
                                                  R"(","candidate":"candidate:1 1 UDP 1 10.9.9.9 9 typ host","sdpMid":"0","sdpMLineIndex":-1})");
        EXPECT_EQ(r.status, 200) << pin;
        EXPECT_EQ(r.body, "ok");
    }
    EXPECT_EQ(console.count("[signaling] candidate refused: "), 1) << console.lines().join('\n').toStdString();
    EXPECT_EQ(ScreenServerSeam(e.server).appliedFor(QHostAddress(ip)), 0u);
}

// Candidates that overtake a viewer's offer are held for that viewer and
// added with its offer; another address's candidates are not.
TEST(ServerLanTest, HeldCandidatesGoToTheirOwnViewersSessionOnly)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    Endpoint e;
    auto cand = [](int i) {
        return R"({"pin":"731946","candidate":"candidate:)" + QByteArray::number(i) +
               R"( 1 UDP 2122252543 10.77.250.9 )" + QByteArray::number(40000 + i) + R"( typ host","sdpMid":"0","sdpMLineIndex":0})";
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(post(ip, "/ice", cand(i)).body, "ok");
    RemoteRun other(3, kPeer, {"post", "http://" + ip + ":1986/ice", QString::fromUtf8(cand(7)), "2"});
    ASSERT_TRUE(other.waitFinished(30000));
    const QHostAddress self(ip), host3(lanHostIp(3));
    EXPECT_EQ(ScreenServerSeam(e.server).heldFor(self), 3u);
    EXPECT_EQ(ScreenServerSeam(e.server).heldFor(host3), 2u);
    EXPECT_EQ(ScreenServerSeam(e.server).appliedFor(self), 0u);

    ASSERT_TRUE(legitimateExchange(ip, "731946", viewerOffer()));
    EXPECT_EQ(ScreenServerSeam(e.server).heldFor(self), 0u);
    EXPECT_EQ(ScreenServerSeam(e.server).appliedFor(self), 3u) << "held, then added with the offer";
    EXPECT_EQ(post(ip, "/ice", cand(3)).body, "ok");
    EXPECT_EQ(ScreenServerSeam(e.server).appliedFor(self), 4u) << "added at once once the offer is in";
    EXPECT_EQ(ScreenServerSeam(e.server).appliedFor(host3), 0u) << "another address's candidates are not applied";
    RemoteRun later(3, kPeer, {"post", "http://" + ip + ":1986/ice", QString::fromUtf8(cand(8)), "1"});
    ASSERT_TRUE(later.waitFinished(30000));
    EXPECT_EQ(later.lines(), QStringList{"200 ok"});
    EXPECT_EQ(ScreenServerSeam(e.server).appliedFor(host3), 0u);

    // A new peer connection starts every viewer over.
    runTask(e.server.stop());
    runTask(ScreenServerSeam(e.server).openConnection());
    EXPECT_EQ(ScreenServerSeam(e.server).heldFor(host3), 0u);
    EXPECT_EQ(ScreenServerSeam(e.server).appliedFor(self), 0u);
    EXPECT_FALSE(ScreenServerSeam(e.server).isLive(self));
}

TEST(ServerLanTest, OversizedRequestsAreRefusedBeforeTheyAreRead)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    Endpoint e;
    const QByteArray offer = viewerOffer();
    // Announced too large: refused from the head, the body never sent.
    RawExchange r = rawExchange(ip, "POST /exchange HTTP/1.1\r\nHost: localhost\r\nContent-Length: 268435456\r\n\r\n{", 5000);
    EXPECT_EQ(r.received, "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Content-Length: 17\r\nConnection: close\r\n\r\nPayload Too Large");
    EXPECT_TRUE(r.closedByServer);
    // Chunks that add up past 256 KiB.
    r = rawExchange(ip, "POST /exchange HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n30000\r\n" +
                            QByteArray(0x30000, 'a') + "\r\n10001\r\n",
                    5000);
    EXPECT_TRUE(r.received.startsWith("HTTP/1.1 413 Payload Too Large\r\n")) << r.received.left(200).constData();
    EXPECT_TRUE(r.closedByServer);
    // 256 KiB exactly is read and answered.
    const QByteArray padded = R"({"pin":"000000","sdp":")" + QByteArray(256 * 1024 - 25, 's') + R"("})";
    ASSERT_EQ(padded.size(), 256 * 1024);
    EXPECT_EQ(post(ip, "/exchange", padded).status, 403);
    EXPECT_TRUE(legitimateExchange(ip, "731946", offer)) << "served after the 413s";

    // Headers past 16 KiB.
    r = rawExchange(ip, "POST /exchange HTTP/1.1\r\nX-Big: " + QByteArray(17 * 1024, 'h') + "\r\n\r\n", 5000);
    EXPECT_TRUE(r.received.startsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << r.received.left(200).constData();
    EXPECT_TRUE(r.closedByServer);
    // Headers that never end: refused at the limit, not read on.
    r = rawExchange(ip, "POST /exchange HTTP/1.1\r\n" + QByteArray(64 * 1024, 'h'), 5000);
    EXPECT_TRUE(r.received.startsWith("HTTP/1.1 431 ")) << r.received.left(200).constData();
    // 16 KiB of headers in all are fine.
    QByteArray head = "POST /ice HTTP/1.1\r\nContent-Length: 11\r\nX-Pad: ";
    head += QByteArray(16 * 1024 - head.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 16 * 1024);
    EXPECT_EQ(rawHttp(ip, protocol::kSignalingPort, head + R"({"pin":"1"})").status, 200);
    EXPECT_TRUE(legitimateExchange(ip, "731946", offer)) << "served after the 431s";
}

// 64 connections at most, 16 from one address; a viewer is served again as
// soon as one closes. (Connections here get 2 minutes for their request, so
// the 10 s cut plays no part.)
TEST(ServerLanTest, ConnectionCapsLeaveRoomForAnotherViewer)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    Endpoint e;
    const QByteArray offer = viewerOffer();
    SignalingHttpServerProbe::setRequestTimeout(e.http(), 120'000);

    // Host 2 tries 24 idle connections: 16 stay.
    RemoteRun hog(2, kPeer, {"hold", ip, "24", "60000"});
    EXPECT_TRUE(waitUntil([&] { return hog.lines().value(hog.lines().size() - 1) == "open 16"; }, 30000))
        << hog.lines().join(' ').toStdString();
    EXPECT_TRUE(waitUntil([&] { return e.http().openConnections() == 16; }, 5000)) << e.http().openConnections();
    EXPECT_TRUE(legitimateExchange(ip, "731946", offer)) << "another address is served meanwhile";

    // Three more addresses (loopback aliases of this host) fill the rest.
    std::vector<std::unique_ptr<QTcpSocket>> mine;
    for (int a = 2; a <= 4; ++a) {
        for (int i = 0; i < 16; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            ASSERT_TRUE(s->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(a)), 0));
            s->connectToHost(QStringLiteral("127.0.0.1"), protocol::kSignalingPort);
            mine.push_back(std::move(s));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return e.http().openConnections() == 64; }, 10000)) << e.http().openConnections();
    // The 65th is closed at once, without an answer, from any address.
    RawExchange refused = rawExchange(ip, getRequest("/x"), 5000);
    EXPECT_TRUE(refused.closedByServer);
    EXPECT_EQ(refused.received, QByteArray());
    EXPECT_EQ(e.http().openConnections(), 64);

    // One closes: a viewer gets in again.
    mine.back()->abort();
    mine.pop_back();
    ASSERT_TRUE(waitUntil([&] { return e.http().openConnections() == 63; }, 5000));
    EXPECT_TRUE(legitimateExchange(ip, "731946", offer));
    mine.clear();
    EXPECT_TRUE(waitUntil([&] { return e.http().openConnections() == 16; }, 5000));
}

// A request must arrive whole within 10 s: a silent connection and one that
// sends a byte a second are both closed (the real 10 s), while a viewer is
// served meanwhile.
TEST(ServerLanTest, RequestsThatDoNotArriveWithinTenSecondsAreCut)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    Endpoint e;
    const QByteArray offer = viewerOffer();

    RemoteRun silentElsewhere(2, kPeer, {"hold", ip, "3", "25000"});
    QTcpSocket silent, trickle;
    bool silentCut = false, trickleCut = false;
    QByteArray received;
    QObject::connect(&silent, &QTcpSocket::disconnected, [&] { silentCut = true; });
    QObject::connect(&trickle, &QTcpSocket::disconnected, [&] { trickleCut = true; });
    QObject::connect(&silent, &QTcpSocket::readyRead, [&] { received += silent.readAll(); });
    QObject::connect(&trickle, &QTcpSocket::readyRead, [&] { received += trickle.readAll(); });
    silent.connectToHost(ip, protocol::kSignalingPort);
    trickle.connectToHost(ip, protocol::kSignalingPort);
    ASSERT_TRUE(waitUntil([&] {
        return silent.state() == QAbstractSocket::ConnectedState && trickle.state() == QAbstractSocket::ConnectedState;
    }));
    QElapsedTimer clock;
    clock.start();
    trickle.write("POST /exchange HTTP/1.1\r\nX-Slow: ");
    int trickled = 0;
    QTimer drip;
    QObject::connect(&drip, &QTimer::timeout, [&] {
        if (trickle.state() == QAbstractSocket::ConnectedState) {
            trickle.write("s");
            ++trickled;
        }
    });
    drip.start(1000);

    EXPECT_TRUE(legitimateExchange(ip, "731946", offer)) << "served while the slow ones wait";
    EXPECT_TRUE(waitUntil([&] { return silentCut && trickleCut; }, 30000));
    std::printf("[cut] both closed after %lld ms; %d bytes trickled\n", static_cast<long long>(clock.elapsed()), trickled);
    EXPECT_GE(trickled, 5) << "the slow one kept sending all along";
    EXPECT_EQ(received, QByteArray()) << "no answer to an unfinished request";
    ASSERT_TRUE(silentElsewhere.waitFinished(40000));
    EXPECT_EQ(silentElsewhere.lines(), (QStringList{"open 3", "open 0"}));
    EXPECT_TRUE(waitUntil([&] { return e.http().openConnections() == 0; }, 5000));
}

// Qt pauses a listener whose accept failed (out of descriptors, say) and
// reports it; the endpoint takes up accepting again by itself.
TEST(ServerLanTest, AnAcceptErrorDoesNotStopTheEndpoint)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    Endpoint e;
    QTcpServer* listener = SignalingHttpServerProbe::listener(e.http());
    ASSERT_NE(listener, nullptr);
    listener->pauseAccepting();
    emit listener->acceptError(QAbstractSocket::SocketResourceError);
    const HttpResult r = post(ip, "/ice", R"({"pin":"1","candidate":null,"sdpMid":null,"sdpMLineIndex":null})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
}

namespace {

// The status and the headers (names in lower case) of one answer.
struct HeadSeen {
    int status = 0;
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
};

HeadSeen answerHead(const QByteArray& received)
{
    HeadSeen out;
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0)
        return out;
    const QList<QByteArray> lines = received.left(end).split('\n');
    out.status = lines.value(0).split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            out.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    out.body = received.mid(end + 4);
    return out;
}

QByteArray request(const QByteArray& method, const QByteArray& path, const QByteArray& headers,
                   const QByteArray& body = {})
{
    QByteArray out = method + ' ' + path + " HTTP/1.1\r\n" + headers;
    if (!body.isEmpty() || method == "POST")
        out += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    return out + "Connection: close\r\n\r\n" + body;
}

} // namespace

// Requests that name another site, in their Host (a name made to resolve to
// the sharer) or in their Origin (another site's page), are refused before
// any handler sees them; those of our viewer and of the page we serve pass.
// No answer grants a CORS permission.
TEST(ServerLanTest, RequestsMeantForAnotherSiteAreRefused)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    const QByteArray here = ip.toLatin1() + ":1986";
    Endpoint e;
    const QByteArray wrongPin = R"({"pin":"000000","sdp":"v=0"})";
    const QByteArray candidate = R"({"pin":"000000","candidate":null,"sdpMid":null,"sdpMLineIndex":null})";
    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    const std::vector<Case> cases = {
        // Passing: the handler's own answer comes back.
        {"our viewer (address, no Origin)", request("POST", "/exchange", "Host: " + here + "\r\n", wrongPin), 403},
        {"address without port", request("POST", "/ice", "Host: " + ip.toLatin1() + "\r\n", candidate), 200},
        {"localhost", request("POST", "/ice", "Host: localhost:1986\r\n", candidate), 200},
        {"loopback address", request("POST", "/ice", "Host: 127.0.0.1:1986\r\n", candidate), 200},
        {"our page's own request", request("POST", "/ice", "Host: " + here + "\r\nOrigin: http://" + here + "\r\n", candidate), 200},
        {"the page itself", request("GET", "/", "Host: " + here + "\r\n"), 200},
        {"no Host (HTTP/1.0 client)", "POST /ice HTTP/1.0\r\nContent-Length: " + QByteArray::number(candidate.size()) +
                                          "\r\n\r\n" + candidate, 200},
        // Refused: a name that is not ours.
        {"foreign name", request("POST", "/exchange", "Host: attacker.example:1986\r\n", wrongPin), 421},
        {"foreign name, page", request("GET", "/", "Host: attacker.example:1986\r\n"), 421},
        {"name ending in our address", request("GET", "/", "Host: " + ip.toLatin1() + ".attacker.example\r\n"), 421},
        {"another machine's address", request("GET", "/", "Host: 10.99.1.2:1986\r\n"), 421},
        {"short form of loopback", request("GET", "/", "Host: 127.1:1986\r\n"), 421},
        {"bad port", request("GET", "/", "Host: " + ip.toLatin1() + ":x\r\n"), 421},
        {"two Hosts", request("GET", "/", "Host: " + here + "\r\nHost: attacker.example\r\n"), 400},
        // Refused: another site's page, whatever the Host.
        {"foreign Origin", request("POST", "/exchange", "Host: " + here + "\r\nOrigin: http://attacker.example\r\n", wrongPin), 403},
        {"foreign Origin, candidate", request("POST", "/ice", "Host: " + here + "\r\nOrigin: https://" + here + "\r\n", candidate), 403},
        {"opaque Origin", request("POST", "/ice", "Host: " + here + "\r\nOrigin: null\r\n", candidate), 403},
        {"preflight", request("OPTIONS", "/exchange", "Host: " + here + "\r\nOrigin: http://attacker.example\r\n"
                                                      "Access-Control-Request-Method: POST\r\n"), 403},
        {"preflight of our own origin", request("OPTIONS", "/exchange", "Host: " + here + "\r\n"), 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeadSeen seen = answerHead(rawExchange(ip, c.request, 5000).received);
        EXPECT_EQ(seen.status, c.status) << seen.body.left(200).constData();
        for (auto it = seen.headers.cbegin(); it != seen.headers.cend(); ++it)
            EXPECT_FALSE(it.key().startsWith("access-control-")) << it.key().constData();
    }
    // A refused request never reaches its handler: another site's wrong PIN
    // is not a wrong PIN.
    const HeadSeen foreign = answerHead(
        rawExchange(ip, request("POST", "/exchange", "Host: " + here + "\r\nOrigin: http://attacker.example\r\n", wrongPin), 5000)
            .received);
    EXPECT_EQ(foreign.body, "Origin not allowed");
    const HeadSeen ours = answerHead(rawExchange(ip, request("POST", "/exchange", "Host: " + here + "\r\n", wrongPin), 5000).received);
    EXPECT_EQ(ours.body, "PIN error");
}

// The page comes with a policy that allows nothing but itself, as HTML, and
// is not cached or framed.
TEST(ServerLanTest, ThePageIsServedWithItsPolicy)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    Endpoint e;
    const HeadSeen seen = answerHead(rawExchange(ip, request("GET", "/", "Host: " + ip.toLatin1() + ":1986\r\n"), 5000).received);
    ASSERT_EQ(seen.status, 200);
    EXPECT_EQ(seen.headers.value("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(seen.body, viewerPageHtml());
    const QByteArray policy = seen.headers.value("content-security-policy");
    EXPECT_TRUE(policy.startsWith("default-src 'none';")) << policy.constData();
    EXPECT_TRUE(policy.contains("frame-ancestors 'none'")) << policy.constData();
    EXPECT_EQ(seen.headers.value("x-content-type-options"), "nosniff");
    EXPECT_EQ(seen.headers.value("cache-control"), "no-store");
    // Served only by a running endpoint: gone with it.
    runTask(e.server.stop());
    EXPECT_TRUE(portRefuses(ip));
}
