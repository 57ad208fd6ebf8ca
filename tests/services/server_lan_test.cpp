// The sharer on the sandbox LAN: announcements seen from another host, the
// signalling endpoint's answers, the lock-out by source address, a viewer
// built from the engine on another host, the start/stop log, failed starts.
#include "http_probe.h"
#include "lan_env.h"
#include "utils/log.h"
#include "server_probe.h"
#include "server_test_print.h"
#include "support/async_test.h"

#include "protocol/protocol.h"
#include "utils/async.h"

#include <QDateTime>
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
    const std::int64_t tStop = nowMs();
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
    EXPECT_GE(announced, 2);
    EXPECT_LE(announced, 4);
    EXPECT_FALSE(console.contains(*server.pin)) << "the PIN reached the console";
    EXPECT_TRUE(console.contains("[signaling] listen on :1986"));
    EXPECT_TRUE(console.contains("[capture] enter _captureDesktop"));
    EXPECT_TRUE(console.contains("[capture] use source "));
    EXPECT_TRUE(console.contains("[capture] Desktop capture success"));

    // The other host: one compact announcement a second, placeholder PIN,
    // nothing after the stop.
    ASSERT_TRUE(listener.waitFinished(10000));
    const auto got = datagrams(listener);
    ASSERT_GE(got.size(), 2u) << listener.lines().join('\n').toStdString();
    EXPECT_EQ(qsizetype(got.size()), announced);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].payload, "{\"ip\":\"" + ip + "\",\"pin\":\"******\"}");
        EXPECT_EQ(got[i].from, ip);
        EXPECT_GE(got[i].at, t0 + 950);
        EXPECT_LE(got[i].at, tStop + 200) << "announcement after stop";
        if (i > 0) {
            EXPECT_GE(got[i].at - got[i - 1].at, 700);
            EXPECT_LE(got[i].at - got[i - 1].at, 1300);
        }
    }
    EXPECT_TRUE(portRefuses(ip));
}

TEST(ServerLanTest, FirstAnnouncementOnePeriodAfterTheBroadcasterStarts)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    RemoteRun listener(2, kPeer, {"listen", "4000"});
    ASSERT_TRUE(listener.waitForLine("listening", 10000));

    ScreenServer server;
    server.pin = QStringLiteral("135790");
    server._localIp = ip;
    const std::int64_t before = nowMs();
    runTask(server._startUdpBroadcast());
    const std::int64_t after = nowMs();
    ASSERT_NE(server._udpSocket, nullptr);
    spin(2600);
    runTask(server.stop());
    const std::int64_t stopped = nowMs();
    ASSERT_TRUE(listener.waitFinished(10000));

    const auto got = datagrams(listener);
    ASSERT_EQ(got.size(), 2u) << listener.lines().join('\n').toStdString();
    EXPECT_GE(got[0].at, before + 950);
    EXPECT_LE(got[0].at, after + 1300);
    EXPECT_NEAR(double(got[1].at - got[0].at), 1000.0, 300.0);
    EXPECT_LE(got[1].at, stopped + 200);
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
    runTask(server._startUdpBroadcast());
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
    runTask(server._startSignalingServer());

    auto r = post(ip, "/exchange", R"({"pin":"246802","sdp":"v=0"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error");
    // Right PIN, no peer connection: dropped, "ok", whatever the other members are.
    r = post(ip, "/ice", R"({"pin":"246802","candidate":5,"sdpMid":[],"sdpMLineIndex":"x"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    r = post(ip, "/ice", R"({"pin":"000000","candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");

    // A request still arriving when the session stops is cut off at once.
    QTcpSocket open;
    bool cut = false;
    QObject::connect(&open, &QTcpSocket::disconnected, [&] { cut = true; });
    open.connectToHost(ip, protocol::kSignalingPort);
    ASSERT_TRUE(waitUntil([&] { return open.state() == QAbstractSocket::ConnectedState; }));
    open.write("POST /exchange HTTP/1.1\r\nHost: s\r\nContent-Length: 100\r\n\r\n{\"pin\":");
    spin(100);
    runTask(server.stop());
    EXPECT_TRUE(waitUntil([&] { return cut; }, 1000)) << "open connection survived the stop";
    EXPECT_TRUE(portRefuses(ip));
}

// One running session for the endpoint, the lock-out, the viewer and the
// sampler; the tests below run in this order.
class ServerLanSession : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (lanHost().isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY"))
            return;
        ip = new QString(lanHostIp(1));
        server = new ScreenServer;
        ScreenServerProbe::setThrottleClock(*server, [] { return clock; });
        runTask(server->start());
    }
    static void TearDownTestSuite()
    {
        if (server)
            runTask(server->stop());
        delete server;
        server = nullptr;
        delete ip;
        ip = nullptr;
    }
    void SetUp() override
    {
        REQUIRE_LAN();
        REQUIRE_DESKTOP();
        ASSERT_NE(server, nullptr);
    }
    QByteArray pin() const { return server->pin->toUtf8(); }

    static inline ScreenServer* server = nullptr;
    static inline QString* ip = nullptr;
    static inline std::int64_t clock = 1'000'000'000;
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
        {"PUT /exchange", "PUT /exchange HTTP/1.1\r\nHost: s\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", 404,
         "Route not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult r = rawHttp(*ip, protocol::kSignalingPort, c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_TRUE(r.contentType.startsWith("text/plain")) << r.contentType.constData();
    }
    EXPECT_EQ(ScreenServerProbe::heldCandidates(*server), 0u) << "nothing may be kept from a wrong PIN";
    EXPECT_FALSE(server->_pc->remoteDescription().has_value());

    // Right PIN before the offer: answered "ok" and kept for later.
    const HttpResult r = post(*ip, "/ice", "{\"pin\":\"" + p + "\"," + cand + "}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(ScreenServerProbe::heldCandidates(*server), 1u);
}

TEST_F(ServerLanSession, WrongPinLockOutBySourceAddressAndForEveryone)
{
    const QString url = "http://" + *ip + ":1986/exchange";
    const QByteArray p = pin();
    const QString wrong = R"({"pin":"000000","sdp":"v=0"})";
    const QString right = "{\"pin\":\"" + p + "\",\"sdp\":7}"; // passes the PIN, then fails with 500

    auto statuses = [&](int host, const QString& body, int count) {
        RemoteRun run(host, kPeer, {"post", url, body, QString::number(count)});
        EXPECT_TRUE(run.waitFinished(30000));
        QStringList s;
        for (const QString& line : run.lines())
            s << line.section(' ', 0, 0);
        return s;
    };
    const QStringList s403 = QStringList(QString("403"));

    // Host 2: eleven wrong PINs are checked, then it is locked out.
    QStringList h2 = statuses(2, wrong, 12);
    QStringList expected;
    for (int i = 0; i < 11; ++i)
        expected << "403";
    expected << "429";
    EXPECT_EQ(h2, expected);
    EXPECT_EQ(statuses(2, right, 1), QStringList{"429"}) << "no PIN check while locked out";
    // Host 3 is not affected; its PINs are checked.
    EXPECT_EQ(statuses(3, right, 1), QStringList{"500"});
    EXPECT_EQ(statuses(3, wrong, 11), expected.mid(0, 11));
    // Candidates are never throttled.
    RemoteRun ice(2, kPeer, {"post", "http://" + *ip + ":1986/ice", R"({"pin":"1","candidate":null,"sdpMid":null,"sdpMLineIndex":null})", "1"});
    ASSERT_TRUE(ice.waitFinished(30000));
    EXPECT_EQ(ice.lines(), QStringList{"200 ok"});

    // 4 (earlier cases, this host) + 11 + 11 = 26 wrong PINs so far: the 31st
    // locks every address out.
    int checked = 0;
    for (;;) {
        const HttpResult r = post(*ip, "/exchange", wrong.toUtf8());
        if (r.status != 403)
            break;
        ++checked;
        ASSERT_LT(checked, 20);
    }
    EXPECT_EQ(checked, 5);
    const HttpResult locked = post(*ip, "/exchange", right.toUtf8());
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.body, "Too Many Requests");

    clock += 59'999;
    EXPECT_EQ(post(*ip, "/exchange", right.toUtf8()).status, 429);
    clock += 1;
    EXPECT_EQ(post(*ip, "/exchange", right.toUtf8()).status, 500) << "lock-out over: the PIN is checked again";
    EXPECT_EQ(statuses(2, right, 1), QStringList{"500"});
}

TEST_F(ServerLanSession, ViewerOnAnotherHostDecodesTheDesktopAndStatsShowTheFlow)
{
    clock += 120'000; // clear of any lock-out
    std::vector<RtcStatsPtr> samples;
    QObject listening; // ends the connection with the test
    QObject::connect(server->stats, &ObservableBase::changed, &listening,
                     [&] { samples.push_back(server->stats->value()); });

    RemoteRun viewer(2, kPeer, {"view", *ip, QString::fromUtf8(pin()), "10", "20000"});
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
    EXPECT_EQ(ScreenServerProbe::heldCandidates(*server), 0u) << "held candidates were added with the offer";
    EXPECT_TRUE(server->_pc->remoteDescription().has_value());
}

TEST_F(ServerLanSession, EveryVideoSenderCarriesTheOneEncoding)
{
    const auto senders = runTask(server->_pc->getSenders());
    int video = 0;
    for (const auto& sender : senders) {
        if (!sender->track() || sender->track()->kind() != "video")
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

// The one peer connection of the share answers every viewer with the PIN:
// the one above connecting again, then one on another host.
TEST_F(ServerLanSession, ViewersOneAfterAnotherEachDecodeTheDesktop)
{
    clock += 120'000; // clear of any lock-out
    const auto pcBefore = server->_pc;
    for (int host : {2, 3}) {
        SCOPED_TRACE("viewer on host " + std::to_string(host));
        RemoteRun viewer(host, kPeer, {"view", *ip, QString::fromUtf8(pin()), "10", "20000"});
        ASSERT_TRUE(viewer.waitFinished(40000)) << viewer.lines().join('\n').toStdString();
        const QStringList lines = viewer.lines();
        std::printf("[viewer %d] %s\n", host, qPrintable(lines.join(" | ")));
        EXPECT_EQ(viewer.exitCode(), 0) << lines.join('\n').toStdString() << viewer.errors().toStdString();
        EXPECT_GE(lines.filter("frames ").value(0).section(' ', 1, 1).toInt(), 10) << lines.join('\n').toStdString();
    }
    EXPECT_EQ(server->_pc, pcBefore);
}

TEST_F(ServerLanSession, StopDuringATickLeavesTheZeroSample)
{
    ASSERT_NE(server->_statsTimer, nullptr);
    // Stop right after a tick has asked for its statistics, before they arrive.
    bool stopped = false;
    QObject::connect(server->_statsTimer, &QTimer::timeout, server->_statsTimer, [&] {
        QTimer::singleShot(0, [&] {
            detach([](ScreenServer* s, bool* done) -> QCoro::Task<> {
                co_await s->stop();
                *done = true;
            }(server, &stopped));
        });
    });
    ASSERT_TRUE(waitUntil([&] { return stopped; }, 5000));
    spin(2500);
    EXPECT_EQ(server->stats->value(), RtcStats::zero());
    EXPECT_EQ(server->_statsTimer, nullptr);
    EXPECT_TRUE(portRefuses(*ip));
}

// ---------------------------------------------------------------- failures

TEST(ServerLanTest, StartThatFailsReleasesWhatItSetUp)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    RemoteRun listener(2, kPeer, {"listen", "3000"});
    ASSERT_TRUE(listener.waitForLine("listening", 10000));

    // Port 1986 held by someone else: the start fails at the endpoint.
    auto blocker = std::make_unique<QTcpServer>();
    ASSERT_TRUE(blocker->listen(QHostAddress::AnyIPv4, protocol::kSignalingPort));
    ScreenServer server;
    LogRecorder capture;
    EXPECT_ANY_THROW(runTask(server.start()));
    const QStringList lines = capture.messages("server");
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), S + "启动广播") << "no line reports the failure";
    EXPECT_EQ(server._udpSocket, nullptr);
    EXPECT_EQ(server._broadcastTimer, nullptr);
    EXPECT_EQ(server._httpServer, nullptr);
    EXPECT_EQ(server._pc, nullptr);
    blocker.reset();
    spin(2500);
    ASSERT_TRUE(listener.waitFinished(10000));
    EXPECT_TRUE(datagrams(listener).empty()) << "a failed start keeps announcing";
    EXPECT_TRUE(portRefuses(ip));
}

TEST(ServerLanTest, CameraThatDoesNotExistFailsTheStartCleanly)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    RemoteRun listener(2, kPeer, {"listen", "3000"});
    ASSERT_TRUE(listener.waitForLine("listening", 10000));

    ScreenServer server;
    server.videoSource = ShareVideoSource::cameraBack;
    LogRecorder capture;
    std::string what;
    try {
        runTask(server.start());
    } catch (const std::exception& e) {
        what = e.what();
    }
    const QStringList lines = capture.messages("server");
    EXPECT_FALSE(what.empty()) << "the start must fail with a clear exception";
    std::printf("[camera failure] %s\n", what.c_str());
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), S + "抓取摄像头 ShareVideoSource.cameraFront");
    EXPECT_EQ(server._pc, nullptr);
    EXPECT_EQ(server.localStream, nullptr);
    EXPECT_EQ(server._httpServer, nullptr);
    EXPECT_EQ(server._udpSocket, nullptr);
    EXPECT_EQ(server._broadcastTimer, nullptr);
    EXPECT_EQ(server._statsTimer, nullptr);
    EXPECT_TRUE(portRefuses(ip));
    spin(2000);
    ASSERT_TRUE(listener.waitFinished(10000));
    EXPECT_TRUE(datagrams(listener).empty());
    // The page's later stop still writes its lines and finds nothing to release.
    runTask(server.stop());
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
    EXPECT_TRUE(server.localStream->getAudioTracks().empty()) << "a share never carries sound";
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

TEST(ServerLanTest, NoDesktopSourceFailsRightAfterTheCaptureLineAndReleasesEverything)
{
    REQUIRE_LAN();
    const QString ip = lanHostIp(1);
    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY"); // no desktop to list
    ScreenServer server;
    LogRecorder capture;
    std::string what;
    try {
        runTask(server.start());
    } catch (const std::exception& e) {
        what = e.what();
    }
    if (!display.isEmpty())
        qputenv("DISPLAY", display);
    EXPECT_EQ(what, "Desktop 无可用 screen/window source");
    const QStringList lines = capture.messages("server");
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), S + "抓取屏幕");
    EXPECT_TRUE(capture.contains("[capture] enter _captureDesktop"));
    EXPECT_FALSE(capture.contains("[capture] use source"));
    EXPECT_EQ(server._pc, nullptr);
    EXPECT_EQ(server._httpServer, nullptr);
    EXPECT_EQ(server._udpSocket, nullptr);
    EXPECT_EQ(server._broadcastTimer, nullptr);
    EXPECT_EQ(server._statsTimer, nullptr);
    EXPECT_TRUE(portRefuses(ip));

    // The page's stop at its end still writes its six lines and releases nothing.
    LogRecorder stopping;
    runTask(server.stop());
    EXPECT_EQ(stopping.messages("server"), kStopLines);
}
