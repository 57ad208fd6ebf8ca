// Opening and closing sessions again and again leaves nothing behind: no
// GStreamer objects, no threads.
#include "session.h"

#include <QDir>

using namespace lumen;
using namespace rtctest;
using testsupport::runTask;
using testsupport::spin;
using testsupport::waitUntil;

namespace {

int threadCount() { return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); }

// "name x count" of this process's threads, for a failure message.
std::string threadNames()
{
    std::map<QString, int> names;
    for (const auto& t : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/self/task/%1/comm").arg(t));
        if (f.open(QIODevice::ReadOnly))
            ++names[QString::fromUtf8(f.readAll()).trimmed()];
    }
    std::string out;
    for (const auto& [n, c] : names)
        out += n.toStdString() + " x" + std::to_string(c) + ", ";
    return out;
}

std::map<QString, int> liveObjects() { return rtc::liveMediaObjects(); }

std::string describe(const std::map<QString, int>& objects)
{
    std::string out;
    for (const auto& [name, count] : objects)
        out += name.toStdString() + "=" + std::to_string(count) + " ";
    return out;
}

// One session in this process: a test camera sent to a viewer, until the
// viewer's renderer has shown a frame; then everything is closed.
bool oneSession()
{
    rtc::setTestCameraEnabled(true);
    auto stream = runTask(rtc::getUserMedia({{"video", {{"facingMode", "environment"}}}, {"audio", false}}));
    rtc::setTestCameraEnabled(false);
    auto sharer = runTask(rtc::PeerConnection::create(pcConfig()));
    for (const auto& t : stream->getTracks())
        runTask(sharer->addTrack(t, stream));

    rtc::VideoRenderer renderer;
    runTask(renderer.initialize());
    auto viewer = runTask(rtc::PeerConnection::create(pcConfig()));
    runTask(viewer->addTransceiver(QStringLiteral("video"), rtc::TransceiverDirection::recvonly));
    runTask(viewer->addTransceiver(QStringLiteral("audio"), rtc::TransceiverDirection::recvonly));
    viewer->onTrack = [&](const rtc::TrackEvent& e) {
        if (!e.streams.empty())
            renderer.setSrcObject(e.streams.front());
    };
    std::vector<rtc::IceCandidate> pending;
    bool offerApplied = false;
    viewer->onIceCandidate = [&](const rtc::IceCandidate& c) {
        if (offerApplied)
            runTask(sharer->addCandidate(c));
        else
            pending.push_back(c);
    };
    auto offer = runTask(viewer->createOffer());
    runTask(viewer->setLocalDescription(offer));
    waitUntil([&] { return !pending.empty(); }, 5000);
    for (const auto& c : pending)
        runTask(sharer->addCandidate(c));
    offerApplied = true;
    runTask(sharer->setRemoteDescription(offer));
    auto answer = runTask(sharer->createAnswer());
    runTask(sharer->setLocalDescription(answer));
    runTask(viewer->setRemoteDescription(answer));
    const bool shown = waitUntil([&] { return renderer.framesRendered() > 0; }, 10000);

    if (qEnvironmentVariableIsSet("LUMEN_DEBUG_COUNTS"))
        std::printf("during a session: %s\n", describe(liveObjects()).c_str());
    // The services' order: the sharer stops its tracks, then closes; the
    // viewer closes while its renderer still shows the stream.
    for (const auto& t : stream->getTracks())
        t->stop();
    runTask(sharer->close());
    runTask(viewer->close());
    renderer.setSrcObject(nullptr);
    runTask(renderer.dispose());
    return shown;
}

} // namespace

TEST(Lifecycle, FiftySessionsLeaveNoObjectsOrThreadsBehind)
{
    if (!haveLan())
        GTEST_SKIP() << "peer connections run on the sandbox LAN";
    ASSERT_TRUE(oneSession()); // warm-up: one-time threads and caches
    spin(300);
    const int threads = threadCount();
    const auto objects = liveObjects();
    int shown = 0;
    for (int i = 0; i < 50; ++i)
        shown += oneSession() ? 1 : 0;
    EXPECT_EQ(shown, 50);
    spin(500); // branches taken down on the event loop
    EXPECT_LE(threadCount(), threads + 2) << "threads before: " << threads << "; now " << threadNames();
    const auto after = liveObjects();
    EXPECT_EQ(after, objects) << "before: " << describe(objects) << "\nafter: " << describe(after);
    EXPECT_TRUE(after.empty()) << describe(after);
}

TEST(Lifecycle, ClosedPeerConnectionRefusesAndStaysQuiet)
{
    if (!haveLan())
        GTEST_SKIP() << "peer connections run on the sandbox LAN";
    auto pc = runTask(rtc::PeerConnection::create(pcConfig()));
    runTask(pc->addTransceiver(QStringLiteral("video"), rtc::TransceiverDirection::recvonly));
    int candidates = 0;
    pc->onIceCandidate = [&](const rtc::IceCandidate&) { ++candidates; };
    auto offer = runTask(pc->createOffer());
    runTask(pc->setLocalDescription(offer));
    runTask(pc->close());
    const int before = candidates;
    spin(300);
    EXPECT_EQ(candidates, before) << "a handler ran after close()";
    runTask(pc->close()); // twice is harmless
    EXPECT_THROW(runTask(pc->createOffer()), rtc::EngineError);
    EXPECT_THROW(runTask(pc->addTransceiver(QStringLiteral("video"), rtc::TransceiverDirection::recvonly)),
                 rtc::EngineError);
    EXPECT_THROW(runTask(pc->getStats()), rtc::EngineError);
    EXPECT_THROW(runTask(pc->addTransceiver(QStringLiteral("data"), rtc::TransceiverDirection::recvonly)),
                 rtc::EngineError);
}
