// Connection states and their events, the end of a capture, a link that
// goes away, a missing plugin, and one encoder serving several viewers.
#include "local_session.h"
#include "rtc/testing.h"
#include "utils/log.h"

#include <QElapsedTimer>
#include <set>

using namespace lumen;
using namespace rtctest;
using State = rtc::PeerConnectionState;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

std::string describe(const std::map<QString, int>& objects)
{
    std::string out;
    for (const auto& [name, count] : objects)
        out += name.toStdString() + "=" + std::to_string(count) + " ";
    return out;
}

std::string describe(const std::vector<State>& states)
{
    std::string out;
    for (auto s : states)
        out += rtc::toString(s).toStdString() + " ";
    return out;
}

int live(const char* kind)
{
    const auto objects = rtc::liveMediaObjects();
    auto it = objects.find(QString::fromLatin1(kind));
    return it == objects.end() ? 0 : it->second;
}

// The engine sees the given element factories as missing while it lives.
struct MissingElements {
    explicit MissingElements(std::vector<QString> factories)
    {
        rtc::testing::setUnavailableElements(std::move(factories));
    }
    ~MissingElements() { rtc::testing::setUnavailableElements({}); }
};

// Host `host`'s link to the sandbox LAN is down while it lives.
class LinkCut {
public:
    explicit LinkCut(int host) : _host(host) { _ok = run(QStringLiteral("down")); }
    ~LinkCut() { restore(); }
    bool ok() const { return _ok; }
    void restore()
    {
        if (_ok)
            run(QStringLiteral("up"));
        _ok = false;
    }

private:
    bool run(const QString& how)
    {
        QProcess p;
        p.start(qEnvironmentVariable("LAN_SANDBOX_TOOL"),
                {QStringLiteral("--name"), qEnvironmentVariable("LAN_SANDBOX"), QStringLiteral("exec"),
                 QString::number(_host), QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                 QStringLiteral("eth0"), how});
        return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    int _host;
    bool _ok = false;
};

Json outboundOf(const rtc::PeerConnectionPtr& pc)
{
    const auto stats = runTask(pc->getStats());
    auto* r = findVideoReport(stats, "outbound-rtp");
    return r ? r->values : Json::object();
}

void stopAll(const rtc::StreamPtr& stream)
{
    for (const auto& t : stream->getTracks())
        t->stop();
}

} // namespace

TEST(Events, ConnectionStateFollowsTheSessionAndIsSilentAfterClose)
{
    if (!haveLan())
        GTEST_SKIP() << "peer connections run on the sandbox LAN";
    auto stream = testCamera();
    auto sharer = sharerOf(stream);
    EXPECT_EQ(sharer->connectionState(), State::new_);
    std::vector<State> seen;
    sharer->onConnectionStateChange = [&](State s) {
        EXPECT_EQ(s, sharer->connectionState());
        seen.push_back(s);
    };
    Viewer viewer(sharer);
    ASSERT_TRUE(viewer.shown);
    EXPECT_TRUE(waitUntil([&] { return sharer->connectionState() == State::connected; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return viewer.pc->connectionState() == State::connected; }, 10000));
    EXPECT_EQ(seen, (std::vector<State> {State::connecting, State::connected})) << describe(seen);

    // Closed: the state says so, and the handler hears nothing more, even
    // once the viewer has noticed that the sharer is gone.
    std::vector<State> viewerSeen;
    viewer.pc->onConnectionStateChange = [&](State s) { viewerSeen.push_back(s); };
    const auto before = seen;
    runTask(sharer->close());
    EXPECT_EQ(sharer->connectionState(), State::closed);
    EXPECT_TRUE(waitUntil([&] { return viewer.pc->connectionState() == State::disconnected; }, 15000))
        << rtc::toString(viewer.pc->connectionState()).toStdString();
    EXPECT_EQ(viewerSeen, std::vector<State> {State::disconnected}) << describe(viewerSeen);
    EXPECT_EQ(seen, before) << describe(seen);
    viewer.close();
    EXPECT_EQ(viewer.pc->connectionState(), State::closed);
    EXPECT_EQ(viewerSeen, std::vector<State> {State::disconnected}) << describe(viewerSeen);
    stopAll(stream);
}

// A capture whose source stops ends its track and says so once; a track
// stopped by its owner never does.
TEST(Events, CaptureThatStopsByItselfEndsItsTrack)
{
    rtc::testing::setCaptureFrameLimit(60);
    auto stopped = testCamera();
    auto stopping = testCamera();
    rtc::testing::setCaptureFrameLimit(0);
    auto stoppedTrack = stopped->getVideoTracks().front();
    auto stoppingTrack = stopping->getVideoTracks().front();
    int stoppedEnds = 0, stoppingEnds = 0;
    stoppedTrack->onEnded = [&] { ++stoppedEnds; };
    stoppingTrack->onEnded = [&] {
        ++stoppingEnds;
        EXPECT_TRUE(stoppingTrack->ended()); // already ended when told
    };
    stoppedTrack->stop(); // by its owner
    ASSERT_TRUE(waitUntil([&] { return stoppingEnds > 0; }, 15000)) << "the end of the capture went unnoticed";
    EXPECT_TRUE(stoppingTrack->ended());
    stoppingTrack->stop(); // harmless, and not reported again
    EXPECT_EQ(stoppingEnds, 1);
    EXPECT_EQ(stoppedEnds, 0);
}

// A healthy session stays connected: the viewer, which sends no media, is
// still heard often enough (its reports) for the sharer never to take it for
// gone. Then the viewer's host loses its link: the sharer's peer connection
// notices without any signalling, first disconnected, then failed.
TEST(Events, SharerStaysConnectedUntilTheViewersLinkGoesAway)
{
    if (!haveLan())
        GTEST_SKIP() << "peer connections run on the sandbox LAN";
    auto stream = testCamera();
    SharerSession s(stream);
    ASSERT_TRUE(s.ready) << "the viewer showed no frames";
    ASSERT_TRUE(waitUntil([&] { return s.pc->connectionState() == State::connected; }, 10000));
    std::vector<State> seen;
    QElapsedTimer sinceCut;
    qint64 toDisconnected = -1, toFailed = -1;
    s.pc->onConnectionStateChange = [&](State state) {
        seen.push_back(state);
        if (state == State::disconnected && toDisconnected < 0)
            toDisconnected = sinceCut.elapsed();
        if (state == State::failed && toFailed < 0)
            toFailed = sinceCut.elapsed();
    };
    // Several report intervals as RTP has them by default (5 s, randomised
    // from 2.5 to 7.5 s), each longer than the silence that means
    // disconnected; ends early at the first change.
    EXPECT_FALSE(waitUntil([&] { return !seen.empty(); }, 20000)) << "before the cut: " << describe(seen);
    seen.clear();
    {
        LinkCut cut(2);
        sinceCut.start();
        ASSERT_TRUE(cut.ok()) << "could not take host 2's link down";
        EXPECT_TRUE(waitUntil([&] { return s.pc->connectionState() == State::failed; }, 90000))
            << describe(seen);
    }
    EXPECT_EQ(seen, (std::vector<State> {State::disconnected, State::failed})) << describe(seen);
    // Figures for the notes (the goals are 5 s and 30 s; measured, not asserted).
    std::printf("link cut: disconnected after %lld ms, failed after %lld ms\n", static_cast<long long>(toDisconnected),
                static_cast<long long>(toFailed));
    s.finish();
    stopAll(stream);
}

// An encoder that cannot be made (its plugin missing) refuses the offer,
// and leaves nothing of the sending branch alive; the peer connection
// still serves the next viewer once the encoder is there.
TEST(Structure, MissingEncoderRefusesTheOfferAndLeavesNothingBehind)
{
    if (!haveLan())
        GTEST_SKIP() << "peer connections run on the sandbox LAN";
    auto stream = testCamera();
    auto sharer = sharerOf(stream);
    const auto before = rtc::liveMediaObjects();
    {
        MissingElements missing({QStringLiteral("x264enc"), QStringLiteral("vp8enc")});
        auto viewer = runTask(rtc::PeerConnection::create(pcConfig()));
        runTask(viewer->addTransceiver(QStringLiteral("video"), rtc::TransceiverDirection::recvonly));
        auto offer = runTask(viewer->createOffer());
        runTask(viewer->setLocalDescription(offer));
        EXPECT_THROW(runTask(sharer->setRemoteDescription(offer)), rtc::EngineError);
        runTask(viewer->close());
    }
    EXPECT_TRUE(waitUntil([&] { return rtc::liveMediaObjects() == before; }, 5000))
        << "before: " << describe(before) << "\nafter: " << describe(rtc::liveMediaObjects());
    EXPECT_EQ(live("encoder"), 0);
    Viewer next(sharer);
    EXPECT_TRUE(next.shown);
    next.close();
    stopAll(stream);
    runTask(sharer->close());
}

// A decoder that cannot be made on the streaming thread fails the viewer's
// session cleanly: logged, nothing of the branch left, the program running.
TEST(Structure, MissingDecoderFailsTheViewersSessionCleanly)
{
    if (!haveLan())
        GTEST_SKIP() << "peer connections run on the sandbox LAN";
    auto stream = testCamera();
    auto sharer = sharerOf(stream);
    LogRecorder log;
    MissingElements missing({QStringLiteral("lumenh264dec"), QStringLiteral("avdec_h264")});
    Viewer viewer(sharer, 0);
    EXPECT_TRUE(waitUntil([&] { return viewer.pc->connectionState() == State::failed; }, 20000))
        << rtc::toString(viewer.pc->connectionState()).toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[rtc] cannot receive an incoming stream")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(viewer.renderer.framesRendered(), 0u);
    EXPECT_EQ(live("decoder"), 0);
    // The sharer is unaffected and everything goes away on close.
    EXPECT_EQ(sharer->connectionState(), State::connected);
    viewer.close();
    stopAll(stream);
    runTask(sharer->close());
    viewer.pc.reset();
    sharer.reset();
    stream.reset();
    EXPECT_TRUE(waitUntil([&] { return rtc::liveMediaObjects().empty(); }, 5000))
        << describe(rtc::liveMediaObjects());
}

// Three peer connections send one track: one encoder serves them all, each
// with an SSRC of its own, and one of them leaving does not disturb the
// others: every frame sent to them after that is still decoded.
TEST(FanOut, ThreeViewersShareOneEncoderAndOneLeavesWithoutDisturbingTheOthers)
{
    if (!haveLan())
        GTEST_SKIP() << "peer connections run on the sandbox LAN";
    auto stream = testCamera();
    std::vector<rtc::PeerConnectionPtr> sharers;
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("viewer " + std::to_string(i));
        sharers.push_back(sharerOf(stream));
        viewers.push_back(std::make_unique<Viewer>(sharers.back()));
        ASSERT_TRUE(viewers.back()->shown);
    }
    EXPECT_EQ(live("encoder"), 1) << describe(rtc::liveMediaObjects());
    EXPECT_EQ(live("decoder"), 3) << describe(rtc::liveMediaObjects());
    std::set<std::int64_t> ssrcs;
    for (const auto& pc : sharers)
        ssrcs.insert(outboundOf(pc).value("ssrc", std::int64_t(0)));
    EXPECT_EQ(ssrcs.size(), 3u);
    EXPECT_EQ(ssrcs.count(0), 0u);
    for (auto& v : viewers) {
        const auto frames = v->renderer.framesRendered();
        EXPECT_TRUE(waitUntil([&] { return v->renderer.framesRendered() >= frames + 10; }, 10000));
    }

    // Frames sent to and decoded by the two that stay, counted from a pause
    // (their senders inactive, everything in flight arrived) to the next.
    auto senderOf = [&](int i) { return runTask(sharers[i]->getSenders()).front(); };
    auto setActive = [&](int i, bool active) {
        auto sender = senderOf(i);
        auto p = sender->getParameters();
        p.encodings.front().active = active;
        EXPECT_TRUE(runTask(sender->setParameters(p)));
    };
    auto counts = [&](int i) {
        const auto out = outboundOf(sharers[i]);
        const auto stats = runTask(viewers[i]->pc->getStats());
        auto* in = findVideoReport(stats, "inbound-rtp");
        return std::make_pair(out.value("framesSent", std::int64_t(0)),
                              in ? in->values.value("framesDecoded", std::int64_t(0)) : std::int64_t(0));
    };
    auto settled = [&](int i) {
        std::pair<std::int64_t, std::int64_t> now = counts(i), last;
        EXPECT_TRUE(waitUntil(
            [&] {
                last = now;
                testsupport::spin(300);
                now = counts(i);
                return now == last; // nothing more sent, nothing more on its way
            },
            15000));
        return now;
    };
    std::map<int, std::pair<std::int64_t, std::int64_t>> atPause;
    for (int i : {0, 2})
        setActive(i, false);
    for (int i : {0, 2})
        atPause[i] = settled(i);
    for (int i : {0, 2})
        setActive(i, true);
    for (int i : {0, 2}) {
        const auto start = counts(i).second;
        EXPECT_TRUE(waitUntil([&] { return counts(i).second >= start + 15; }, 10000));
    }

    viewers[1]->close();
    runTask(sharers[1]->close());
    for (int i : {0, 2}) {
        const auto start = counts(i).second;
        EXPECT_TRUE(waitUntil([&] { return counts(i).second >= start + 30; }, 10000)) << "viewer " << i;
    }
    EXPECT_EQ(live("encoder"), 1);
    for (int i : {0, 2})
        setActive(i, false);
    for (int i : {0, 2}) {
        const auto end = settled(i);
        const auto sent = end.first - atPause[i].first, decoded = end.second - atPause[i].second;
        EXPECT_GT(sent, 45) << "viewer " << i;
        EXPECT_EQ(decoded, sent) << "viewer " << i << ": frames lost or skipped";
    }
    for (int i : {0, 2})
        viewers[i]->close();
    stopAll(stream);
    for (int i : {0, 2})
        runTask(sharers[i]->close());
    viewers.clear();
    sharers.clear();
    stream.reset();
    EXPECT_TRUE(waitUntil([&] { return rtc::liveMediaObjects().empty(); }, 5000))
        << describe(rtc::liveMediaObjects());
}
