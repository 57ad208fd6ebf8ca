// Several viewers of one share on the sandbox LAN: the sharer (this process,
// host 1, sharing the virtual desktop) serves each viewer host with a
// connection of its own, all fed by one encoder; viewers leave, reconnect,
// lose their link or find every place taken.
#include "http_probe.h"
#include "lan_env.h"
#include "server_probe.h"
#include "server_test_print.h"
#include "support/async_test.h"

#include "protocol/protocol.h"
#include "utils/async.h"

#include <QDateTime>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace lumen;
using namespace testsupport;

namespace {

const QString kPeer = QStringLiteral(LUMEN_LAN_PEER);

#define REQUIRE_LAN_AND_DESKTOP()                                                       \
    do {                                                                                \
        if (lanHost().isEmpty())                                                        \
            GTEST_SKIP() << "needs the sandbox LAN (scripts/test.sh)";                  \
        if (qEnvironmentVariableIsEmpty("DISPLAY"))                                     \
            GTEST_SKIP() << "needs a virtual desktop (DISPLAY)";                        \
    } while (0)

int live(const char* kind)
{
    const auto objects = rtc::liveMediaObjects();
    auto it = objects.find(QString::fromLatin1(kind));
    return it == objects.end() ? 0 : it->second;
}

// A viewer on another host that watches until it is told to leave.
class Watcher {
public:
    Watcher(int host, const QString& ip, const QString& pin)
        : host(host), address(lanHostIp(host)), _run(host, kPeer, {"watch", ip, pin})
    {
    }
    // Frames decoded so far, as last reported.
    int decoded() const
    {
        const QStringList d = _run.lines().filter(QRegularExpression("^decoded "));
        return d.isEmpty() ? 0 : d.last().section(' ', 1, 1).toInt();
    }
    int candidatesSent() const
    {
        const QStringList c = _run.lines().filter(QRegularExpression("^candidates "));
        return c.isEmpty() ? 0 : c.last().section(' ', 1, 1).toInt();
    }
    bool exchanged() const { return _run.lines().contains("exchange 200 answer"); }
    // Waits until `more` frames beyond `from` were decoded.
    bool decodes(int from, int more, int timeoutMs = 60000) const
    {
        return waitUntil([&] { return decoded() >= from + more; }, timeoutMs);
    }
    void leave() { _run.closeInput(); }
    bool left(int timeoutMs = 30000) { return _run.waitForLine("left", timeoutMs); }
    std::string log() const { return _run.lines().filter(QRegularExpression("^(exchange|state|left)")).join(" | ").toStdString(); }

    int host;
    QHostAddress address;

private:
    RemoteRun _run;
};

// Host `host`'s link to the sandbox LAN is down while it lives.
class LinkCut {
public:
    explicit LinkCut(int host) : _host(host) { _ok = ip({"link", "set", "eth0", "down"}); }
    ~LinkCut()
    {
        if (_ok) {
            ip({"link", "set", "eth0", "up"});
            ip({"route", "replace", "default", "dev", "eth0"});
        }
    }
    bool ok() const { return _ok; }

private:
    bool ip(const QStringList& args)
    {
        QProcess p;
        p.start(lanTool(), QStringList{"--name", lanName(), "exec", QString::number(_host), "ip"} + args);
        return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    int _host;
    bool _ok = false;
};

// An outbound video report of one connection, as named values.
rtc::Json outbound(const rtc::PeerConnectionPtr& pc)
{
    for (const auto& r : runTask(pc->getStats())) {
        if (r.type == "outbound-rtp" && r.values.value("kind", std::string()) == "video")
            return r.values;
    }
    return rtc::Json::object();
}

std::int64_t framesSent(const rtc::PeerConnectionPtr& pc)
{
    return outbound(pc).value("framesSent", std::int64_t(0));
}

// Runs lan_peer's one-shot offer on a host; its answer line.
QString offerFrom(int host, const QString& ip, const QString& pin)
{
    RemoteRun run(host, kPeer, {"offer", ip, pin});
    EXPECT_TRUE(run.waitFinished(60000));
    return run.lines().value(0);
}

} // namespace

class ServerViewers : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_LAN_AND_DESKTOP();
        ip = lanHostIp(1);
        server = std::make_unique<ScreenServer>();
        runTask(server->start());
        pin = *server->pin;
    }
    void TearDown() override
    {
        if (server)
            runTask(server->stop());
        server.reset();
    }
    int viewers() const { return server->viewerCount->value(); }
    rtc::PeerConnectionPtr connectionOf(const Watcher& w) { return ScreenServerSeam(*server).connectionOf(w.address); }

    std::unique_ptr<ScreenServer> server;
    QString ip;
    QString pin;
};

// Three hosts watch at once from one encoder, each at the full frame rate;
// one leaves and one reconnects while the others go on; stop() leaves
// nothing alive.
TEST_F(ServerViewers, ThreeWatchAtOnceFromOneEncoderThroughLeavingAndReconnecting)
{
    std::vector<int> counts;
    QObject listening;
    QObject::connect(server->viewerCount, &ObservableBase::changed, &listening,
                     [&] { counts.push_back(server->viewerCount->value()); });

    std::vector<std::unique_ptr<Watcher>> w;
    for (int host : {2, 3, 4})
        w.push_back(std::make_unique<Watcher>(host, ip, pin));
    ASSERT_TRUE(waitUntil([&] { return viewers() == 3; }, 90000))
        << viewers() << " connected; " << w[0]->log() << " / " << w[1]->log() << " / " << w[2]->log();

    // One connection per viewer, one encoder for all, each sender capped
    // at the full rate and bitrate.
    std::set<rtc::PeerConnection*> distinct;
    for (const auto& v : w) {
        const auto pc = connectionOf(*v);
        ASSERT_NE(pc, nullptr) << v->host;
        distinct.insert(pc.get());
        // (the report is there once the sender has sent)
        rtc::Json out;
        EXPECT_TRUE(waitUntil([&] { return (out = outbound(pc)).contains("framerateCap"); }, 20000)) << v->host;
        EXPECT_EQ(out.value("framerateCap", 0.0), 30.0) << v->host;
        EXPECT_EQ(out.value("targetBitrate", 0.0), 6291456.0) << v->host;
    }
    EXPECT_EQ(distinct.size(), 3u);
    EXPECT_EQ(live("encoder"), 1);
    EXPECT_EQ(live("peer connection"), 3);

    // Every frame sent to each of them over a stretch is decoded there: the
    // three count the frames of the one capture. (The viewers report every
    // 250 ms, so a second's worth of frames may not be counted yet.)
    std::vector<std::int64_t> sent0, dec0;
    for (const auto& v : w) {
        sent0.push_back(framesSent(connectionOf(*v)));
        dec0.push_back(v->decoded());
    }
    for (std::size_t i = 0; i < w.size(); ++i)
        ASSERT_TRUE(w[i]->decodes(int(dec0[i]), 90)) << w[i]->host;
    spin(600); // the last reports come in
    std::vector<std::int64_t> sentDelta;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const std::int64_t sent = framesSent(connectionOf(*w[i])) - sent0[i];
        const std::int64_t decoded = w[i]->decoded() - dec0[i];
        sentDelta.push_back(sent);
        std::printf("[viewer %d] sent %lld, decoded %lld\n", w[i]->host, (long long)sent, (long long)decoded);
        EXPECT_GE(decoded, sent - 30) << "host " << w[i]->host << " lost frames";
    }
    // Each candidate a viewer sent reached its own session.
    for (const auto& v : w)
        EXPECT_EQ(ScreenServerSeam(*server).appliedFor(v->address), std::size_t(v->candidatesSent())) << v->host;

    // Host 2 leaves: released, while 3 and 4 go on decoding.
    const int d3 = w[1]->decoded(), d4 = w[2]->decoded();
    w[0]->leave();
    ASSERT_TRUE(w[0]->left());
    EXPECT_TRUE(waitUntil([&] { return connectionOf(*w[0]) == nullptr; }, 30000)) << "the viewer that left is released";
    EXPECT_TRUE(waitUntil([&] { return live("peer connection") == 2; }, 10000)) << live("peer connection");
    EXPECT_TRUE(waitUntil([&] { return viewers() == 2; }, 10000)) << viewers();
    EXPECT_TRUE(w[1]->decodes(d3, 60));
    EXPECT_TRUE(w[2]->decodes(d4, 60));

    // Host 3 connects again (its old viewer still running): the new session
    // replaces its own, host 4 goes on.
    const rtc::PeerConnection* old3 = connectionOf(*w[1]).get(); // not owned
    const int d4b = w[2]->decoded();
    Watcher again(3, ip, pin);
    EXPECT_TRUE(waitUntil([&] { return connectionOf(again) && connectionOf(again).get() != old3; }, 60000));
    EXPECT_TRUE(again.decodes(0, 60)) << again.log();
    EXPECT_TRUE(waitUntil([&] { return viewers() == 2 && live("peer connection") == 2; }, 30000))
        << viewers() << " connected, " << live("peer connection") << " connections";
    EXPECT_TRUE(w[2]->decodes(d4b, 60));
    EXPECT_EQ(live("encoder"), 1);

    // stop(): every session closed, nothing of them alive.
    runTask(server->stop());
    EXPECT_EQ(viewers(), 0);
    EXPECT_EQ(ScreenServerSeam(*server).viewers(), 0u);
    EXPECT_TRUE(waitUntil([] { return live("peer connection") == 0 && live("encoder") == 0 && live("sender") == 0; },
                          10000))
        << live("peer connection") << " connections, " << live("encoder") << " encoders";
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 0);
    for (int c : counts)
        EXPECT_LE(c, 3);
}

// Eight real exchanges from eight hosts take every place: the ninth host is
// refused and nothing changes; a reconnect of one of the eight is served;
// places that never connect are given back after the limit.
TEST_F(ServerViewers, TheNinthViewerIsRefusedAndChangesNothing)
{
    std::map<int, rtc::PeerConnection*> before; // not owned: released ones must go
    for (int host = 2; host <= 9; ++host) {
        EXPECT_EQ(offerFrom(host, ip, pin), "200 answer") << host;
        before[host] = ScreenServerSeam(*server).connectionOf(QHostAddress(lanHostIp(host))).get();
        EXPECT_NE(before[host], nullptr) << host;
    }
    ASSERT_EQ(ScreenServerSeam(*server).viewers(), 8u);
    const int connections = live("peer connection");
    EXPECT_EQ(connections, 8);

    // The ninth: the PIN is checked first, then the place.
    EXPECT_EQ(offerFrom(10, ip, "000000"), "403 PIN error");
    EXPECT_EQ(offerFrom(10, ip, pin), "503 Too Many Viewers");
    EXPECT_EQ(ScreenServerSeam(*server).viewers(), 8u);
    EXPECT_EQ(ScreenServerSeam(*server).connectionOf(QHostAddress(lanHostIp(10))), nullptr);
    for (const auto& [host, pc] : before)
        EXPECT_EQ(ScreenServerSeam(*server).connectionOf(QHostAddress(lanHostIp(host))).get(), pc) << host;
    EXPECT_EQ(live("peer connection"), connections);

    // One of the eight exchanging again is served, in its own place.
    EXPECT_EQ(offerFrom(5, ip, pin), "200 answer");
    EXPECT_NE(ScreenServerSeam(*server).connectionOf(QHostAddress(lanHostIp(5))).get(), before[5]);
    EXPECT_EQ(ScreenServerSeam(*server).viewers(), 8u);

    // None of them ever connects (they left right after their offer): once
    // the limit has passed they are released and the ninth gets in.
    const std::int64_t later = QDateTime::currentMSecsSinceEpoch() + ViewerSessions::connectLimitMs + 1000;
    ScreenServerSeam(*server).setClock([later] { return later; });
    EXPECT_TRUE(waitUntil([&] { return ScreenServerSeam(*server).viewers() == 0; }, 5000));
    EXPECT_TRUE(waitUntil([] { return live("peer connection") == 0; }, 10000)) << live("peer connection");
    EXPECT_EQ(offerFrom(10, ip, pin), "200 answer");
}

// A viewer's link is cut: the sharer releases it and goes on serving the other.
TEST_F(ServerViewers, AViewerWhoseLinkIsCutIsReleasedAndTheOtherGoesOn)
{
    Watcher cut(2, ip, pin), stays(3, ip, pin);
    ASSERT_TRUE(waitUntil([&] { return viewers() == 2; }, 90000)) << cut.log() << " / " << stays.log();
    ASSERT_TRUE(stays.decodes(0, 30));
    std::weak_ptr<rtc::PeerConnection> gone = connectionOf(cut);
    {
        LinkCut link(2);
        ASSERT_TRUE(link.ok());
        const int d = stays.decoded();
        // disconnected after a few silent seconds, released 10 s later
        EXPECT_TRUE(waitUntil([&] { return viewers() == 1; }, 20000)) << viewers();
        EXPECT_TRUE(waitUntil([&] { return connectionOf(cut) == nullptr; }, 40000)) << "still held";
        EXPECT_TRUE(stays.decodes(d, 60)) << stays.log();
    }
    EXPECT_TRUE(waitUntil([&] { return gone.expired() && live("peer connection") == 1; }, 10000))
        << live("peer connection") << " connections alive";
    EXPECT_EQ(live("encoder"), 1);
    const int d = stays.decoded();
    EXPECT_TRUE(stays.decodes(d, 30));
}

// Candidates from each address go to that address's own session, and those
// of an address without an exchange to none.
TEST_F(ServerViewers, CandidatesGoToTheSessionOfTheirAddress)
{
    const QString url = "http://" + ip + ":1986/ice";
    auto post = [&](int host, int n, int from) {
        RemoteRun run(host, kPeer,
                      {"post", url,
                       "{\"pin\":\"" + pin + R"(","candidate":"candidate:%n 1 UDP 2122252543 10.77.250.9 40000 typ host","sdpMid":"0","sdpMLineIndex":0})",
                       QString::number(n), QString::number(from)});
        EXPECT_TRUE(run.waitFinished(60000));
        return run.lines();
    };
    EXPECT_EQ(offerFrom(2, ip, pin), "200 answer");
    EXPECT_EQ(offerFrom(3, ip, pin), "200 answer");
    const QHostAddress h2(lanHostIp(2)), h3(lanHostIp(3)), h4(lanHostIp(4));
    const auto pc2 = ScreenServerSeam(*server).connectionOf(h2), pc3 = ScreenServerSeam(*server).connectionOf(h3);
    ASSERT_NE(pc2, nullptr);
    ASSERT_NE(pc3, nullptr);
    EXPECT_NE(pc2, pc3);

    EXPECT_EQ(post(2, 3, 1).size(), 3);
    EXPECT_EQ(post(3, 1, 10).size(), 1);
    EXPECT_EQ(post(4, 2, 20).size(), 2);
    EXPECT_EQ(ScreenServerSeam(*server).appliedFor(h2), 3u);
    EXPECT_EQ(ScreenServerSeam(*server).appliedFor(h3), 1u);
    EXPECT_EQ(ScreenServerSeam(*server).appliedFor(h4), 0u);
    EXPECT_EQ(ScreenServerSeam(*server).heldFor(h4), 2u) << "kept for an exchange of its own";

    // Host 4 exchanges: its held candidates go to its new connection.
    EXPECT_EQ(offerFrom(4, ip, pin), "200 answer");
    EXPECT_EQ(ScreenServerSeam(*server).heldFor(h4), 0u);
    EXPECT_EQ(ScreenServerSeam(*server).appliedFor(h4), 2u);
    EXPECT_EQ(ScreenServerSeam(*server).appliedFor(h2), 3u);
    EXPECT_EQ(ScreenServerSeam(*server).connectionOf(h2), pc2) << "the others' sessions are untouched";
    EXPECT_EQ(ScreenServerSeam(*server).connectionOf(h3), pc3);
}
