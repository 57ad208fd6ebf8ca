// Opening and closing sessions again and again leaves nothing behind: no
// GStreamer objects, no threads.
#include "local_session.h"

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
    auto stream = testCamera();
    auto sharer = sharerOf(stream);
    Viewer viewer(sharer);
    if (qEnvironmentVariableIsSet("LUMEN_DEBUG_COUNTS"))
        std::printf("during a session: %s\n", describe(liveObjects()).c_str());
    // The services' order: the sharer stops its tracks, then closes; the
    // viewer closes while its renderer still shows the stream.
    for (const auto& t : stream->getTracks())
        t->stop();
    runTask(sharer->close());
    viewer.close();
    return viewer.shown;
}

} // namespace

TEST(Lifecycle, FiftySessionsLeaveNoObjectsOrThreadsBehind)
{
    if (!haveLan())
        GTEST_SKIP() << "peer connections run on the sandbox LAN";
    ASSERT_TRUE(oneSession()); // warm-up: one-time threads and caches
    waitUntil([] { return liveObjects().empty(); }, 5000);
    const int threads = threadCount();
    const auto objects = liveObjects();
    int shown = 0;
    for (int i = 0; i < 50; ++i)
        shown += oneSession() ? 1 : 0;
    EXPECT_EQ(shown, 50);
    // Branches are taken down on the event loop, and their threads end.
    waitUntil([&] { return liveObjects() == objects && threadCount() <= threads + 2; }, 5000);
    EXPECT_LE(threadCount(), threads + 2) << "threads before: " << threads << "; now " << threadNames();
    const auto after = liveObjects();
    EXPECT_EQ(after, objects) << "before: " << describe(objects) << "\nafter: " << describe(after);
    EXPECT_TRUE(after.empty()) << describe(after);
}

// Viewers one after another on one sharer peer connection: each gets a
// session of its own, and the ones before leave nothing behind.
TEST(Lifecycle, ViewersOneAfterAnotherOnOneSharerLeaveNoObjectsBehind)
{
    if (!haveLan())
        GTEST_SKIP() << "peer connections run on the sandbox LAN";
    ASSERT_TRUE(oneSession()); // warm-up
    waitUntil([] { return liveObjects().empty(); }, 5000);
    auto stream = testCamera();
    auto sharer = sharerOf(stream);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("viewer " + std::to_string(i));
        Viewer viewer(sharer);
        EXPECT_TRUE(viewer.shown);
        const auto during = liveObjects();
        EXPECT_EQ(during.at(QStringLiteral("webrtcbin")), 2) << describe(during);
        EXPECT_EQ(during.at(QStringLiteral("encoder")), 1) << describe(during);
        EXPECT_EQ(during.at(QStringLiteral("sender")), 1) << describe(during);
        viewer.close();
    }
    for (const auto& t : stream->getTracks())
        t->stop();
    runTask(sharer->close());
    sharer.reset();
    stream.reset();
    waitUntil([] { return liveObjects().empty(); }, 5000); // taken down on the event loop
    EXPECT_TRUE(liveObjects().empty()) << describe(liveObjects());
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
