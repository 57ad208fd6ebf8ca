// End to end on two sandbox hosts: ScreenServer shares the virtual desktop on
// one host (tests/services/share_host.cpp), ScreenClient on this host finds it
// by its announcements, connects with its PIN and shows its frames.
#include "lan_hosts.h"
#include "services/http_client.h"
#include "services/screen_client.h"
#include "support/async_test.h"
#include "utils/log.h"

#include <QProcess>
#include <gtest/gtest.h>

using namespace lumen;
using testsupport::runTask;
using testsupport::spin;
using testsupport::waitUntil;

namespace {

// The log checks compare whole messages, so this text has to match the client's own prefix
// character for character.
const QString kPrefix = QStringLiteral("===启动Lumenframe客户端");

// A share session on the other host; each test has its own, since a session
// serves the first viewer whose offer it applies.
struct Sharer {
    std::unique_ptr<QProcess> process;
    QString ip;
    QString pin;
    // Grows only at the end, so an index into it works as a mark: what lies at or after the mark
    // was read later.
    QStringList lines;

    // Takes only complete lines and does not wait; a half-received line stays in the process
    // buffer until a later call. It does nothing before the process exists.
    void pump()
    {
        if (!process)
            return;
        while (process->canReadLine())
            lines << QString::fromUtf8(process->readLine()).trimmed();
    }
    // Sender samples seen since line `from` with throughput and frames.
    int activeSamples(qsizetype from = 0)
    {
        pump();
        int n = 0;
        for (qsizetype i = from; i < lines.size(); ++i) {
            const QStringList f = lines[i].split(' ');
            // A sample is "STATS" and three numbers, of which the middle one is ignored: "STATS
            // 850.5 0 30" counts, "STATS 0 0 30" does not. Text that is no number converts to 0,
            // so a garbled line is not counted either.
            if (f.size() == 4 && f[0] == QLatin1String("STATS") && f[1].toDouble() > 0 && f[3].toLongLong() > 0)
                ++n;
        }
        return n;
    }
};

// Fixture that runs one sharer process per test and connects a client to it. SetUp starts the
// sharer, reads its address and PIN from its output, wires the client's stream to a renderer and
// waits for the announcement; the test then drives the client; TearDown takes client, renderer and
// sharer down in that order. A skipped or failed SetUp still reaches TearDown, hence its null
// checks.
class ClientEndToEnd : public ::testing::Test {
protected:
    static void startSharer()
    {
        // Picks the host this test does not run on: "1" gives 2, and anything else, also an unset
        // variable, gives 1.
        const int other = qEnvironmentVariable("LUMEN_LAN_HOST") == QLatin1String("1") ? 2 : 1;
        sharer = new Sharer;
        sharer->process = lanhosts::startOn(other, QStringLiteral(LUMEN_SHARE_HOST), {},
                                            {QStringLiteral("DISPLAY=") + qEnvironmentVariable("DISPLAY")});
        // The wait ends on READY, on FAILED or when the process exits. Only READY fills in the
        // PIN, so the caller recognises the other outcomes, and a timeout, by an empty PIN.
        waitUntil(
            [] {
                sharer->pump();
                for (const QString& l : sharer->lines) {
                    if (l.startsWith(QLatin1String("READY "))) {
                        const QStringList f = l.split(' ');
                        // "READY <ip> <pin>" splits into three fields; value() gives an empty
                        // string for a missing one instead of reading past the end.
                        sharer->ip = f.value(1);
                        sharer->pin = f.value(2);
                        return true;
                    }
                    if (l.startsWith(QLatin1String("FAILED")))
                        return true;
                }
                return sharer->process->state() == QProcess::NotRunning;
            },
            30000);
    }
    static void stopSharer()
    {
        // A test may already have stopped the sharer itself, and a skipped SetUp never started
        // one.
        if (!sharer)
            return;
        sharer->process->closeWriteChannel(); // ends the session
        if (!sharer->process->waitForFinished(15000))
            sharer->process->kill();
        // After a kill the process still has to be waited for, otherwise the QProcess would be
        // destroyed while it runs. If it has already ended, this returns at once.
        sharer->process->waitForFinished(3000);
        delete sharer;
        sharer = nullptr;
    }

    void SetUp() override
    {
        REQUIRE_LAN();
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "needs the virtual desktop (DISPLAY)";
        startSharer();
        ASSERT_NE(sharer, nullptr);
        ASSERT_FALSE(sharer->pin.isEmpty()) << "the sharer did not start: " << sharer->lines.join('\n').toStdString();
        rtc::initialize();
        renderer = std::make_unique<rtc::VideoRenderer>();
        runTask(renderer->initialize());
        client = std::make_unique<ScreenClient>([this] { ++updates; });
        // The test shows the sharer's stream as the home page does.
        QObject::connect(client.get(), &ScreenClient::remoteStreamChanged, client.get(), [this] {
            ++streamChanges;
            renderer->setSrcObject(client->remoteStream());
        });
        ASSERT_TRUE(waitUntil([&] { return client->devices.contains(sharer->ip); }, 5000))
            << "no announcement of " << sharer->ip.toStdString();
        // A copy, so the tests can connect without relying on the entry staying in the client's
        // list.
        device = *client->devices.find(sharer->ip);
        // Drops what start-up logged; the tests compare the complete list of client messages from
        // here on.
        log.clear();
    }
    void TearDown() override
    {
        // The client goes before the renderer because its stream signal calls into the renderer.
        // After the dispose test this is a second dispose() on the same client.
        if (client)
            client->dispose();
        client.reset();
        if (renderer)
            runTask(renderer->dispose());
        stopSharer();
        spin(100);
    }

    // The four messages of one connection attempt, in order. A wrong PIN produces the same four,
    // as the refusal only comes in answer to the exchange.
    QStringList connectLines() const
    {
        const QString ip = device.ip;
        return {kPrefix + "接收到 正在连接 " + ip, kPrefix + "正在设置接收端参数",
                kPrefix + "接收到 正在连接 " + ip + " 进行ice处理",
                kPrefix + "接收到 正在连接 " + ip + " 进行exchange交互"};
    }
    // The next number, so 123456 gives 123457; 999999 turns into 100000 to stay at six digits.
    QString wrongPin() const { return QString::number(sharer->pin.toInt() == 999999 ? 100000 : sharer->pin.toInt() + 1); }

    bool receivingFrames(int timeoutMs = 20000)
    {
        const auto start = renderer->framesRendered();
        // Counts from the moment of the call, so frames of an earlier connection do not help: with
        // 40 rendered at the start it takes 46.
        return waitUntil([&] { return renderer->framesRendered() > start + 5; }, timeoutMs);
    }

    // Static because startSharer and stopSharer are, and because the waiting lambda uses it
    // without a capture.
    static inline Sharer* sharer = nullptr;
    std::unique_ptr<rtc::VideoRenderer> renderer;
    std::unique_ptr<ScreenClient> client;
    DiscoveredDevice device;
    int updates = 0;
    int streamChanges = 0;
    LogRecorder log;
};

TEST_F(ClientEndToEnd, ViewerReceivesTheSharedDesktopAndBothSidesMeasure)
{
    const qsizetype sharerFrom = sharer->lines.size();
    runTask(client->connectTo(device, sharer->pin));
    EXPECT_EQ(log.messages("client"), connectLines());

    ASSERT_TRUE(receivingFrames()) << "no decoded frames reached the renderer";
    const QImage frame = renderer->currentFrame();
    EXPECT_FALSE(frame.isNull());
    EXPECT_GT(frame.width(), 0);
    const rtc::StreamPtr shown = client->remoteStream();
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(shown->getVideoTracks().empty());
    EXPECT_EQ(renderer->srcObject(), shown);
    // A track event without streams changes nothing.
    const int changes = streamChanges;
    ASSERT_TRUE(ScreenClientSeam(*client).pc()->onTrack);
    ScreenClientSeam(*client).pc()->onTrack(rtc::TrackEvent{});
    EXPECT_EQ(client->remoteStream(), shown);
    EXPECT_EQ(streamChanges, changes);

    // Both samplers publish positive figures.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto s = client->stats->value();
            // Both figures must be positive in the same sample, not in two different ones.
            return s->recvKbps > 0 && s->fps > 0;
        },
        10000))
        << client->stats->value()->toString().toStdString();
    EXPECT_EQ(client->stats->value()->sendKbps, 0.0);
    EXPECT_TRUE(waitUntil([&] { return sharer->activeSamples(sharerFrom) > 0; }, 10000))
        << "the sharer published no sample with throughput and frames";

    // Disconnecting stops everything of the connection.
    std::weak_ptr<rtc::PeerConnection> pc = ScreenClientSeam(*client).pc();
    runTask(client->disconnect());
    EXPECT_EQ(ScreenClientSeam(*client).pc(), nullptr);
    EXPECT_EQ(ScreenClientSeam(*client).statsTimer(), nullptr);
    EXPECT_EQ(client->stats->value(), RtcStats::zero());
    EXPECT_EQ(client->remoteStream(), nullptr);
    EXPECT_EQ(streamChanges, changes + 1) << "the stream's end was not told";
    EXPECT_EQ(renderer->srcObject(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return pc.expired(); }, 10000)) << "the peer connection was not released";
    // Taken after the disconnect, so whatever still arrives during the wait shows up as a
    // difference.
    const auto frames = renderer->framesRendered();
    const auto stats = client->stats->value();
    spin(1500);
    EXPECT_EQ(renderer->framesRendered(), frames) << "frames still arrive after disconnect";
    EXPECT_EQ(client->stats->value(), stats) << "a sample was published after disconnect";
    EXPECT_EQ(log.messages("client"), connectLines()) << "disconnect logs nothing";
}

TEST_F(ClientEndToEnd, WrongPinFailsAfterTheExchangeThenTheRightOneConnects)
{
    const auto statsBefore = client->stats->value();
    try {
        runTask(client->connectTo(device, wrongPin()));
        // Returns from the test, so nothing below runs after an unexpected success.
        FAIL() << "connected with a wrong PIN";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status, 403);
    }
    EXPECT_EQ(log.messages("client"), connectLines());
    EXPECT_EQ(client->stats->value(), statsBefore);
    EXPECT_EQ(client->remoteStream(), nullptr);
    EXPECT_EQ(ScreenClientSeam(*client).statsTimer(), nullptr);
    // The failed attempt leaves its peer connection in place; the next connectTo has to close it.
    ASSERT_NE(ScreenClientSeam(*client).pc(), nullptr);

    // A strong reference keeps the old object alive, so its handlers can be inspected after the
    // client has moved on.
    const rtc::PeerConnectionPtr leftover = ScreenClientSeam(*client).pc();
    log.clear();
    runTask(client->connectTo(device, sharer->pin));
    EXPECT_FALSE(leftover->onIceCandidate) << "the failed attempt was not closed";
    EXPECT_EQ(log.messages("client"), connectLines());
    EXPECT_TRUE(receivingFrames());
}

// A sharer that stops is a lost link: the client tries to bring it back
// until its limit, then reports once that it gave up, and leaves the ending
// of the connection to its owner.
TEST_F(ClientEndToEnd, ASharerThatStopsIsTriedAgainUntilTheLimitThenReportedOnce)
{
    std::vector<ScreenClient::LinkEvent> events;
    client->onLinkEvent = [&](ScreenClient::LinkEvent e) { events.push_back(e); };
    // Shortens the attempts to 8 seconds, well inside the 30 second waits below.
    ScreenClientSeam(*client).setReconnectLimit(std::chrono::milliseconds(8000));
    runTask(client->connectTo(device, sharer->pin));
    ASSERT_TRUE(receivingFrames());
    EXPECT_TRUE(events.empty()) << "reported while frames arrive";

    // Sets sharer to null, so nothing after this may use it; the call in TearDown then does
    // nothing.
    stopSharer();
    ASSERT_TRUE(waitUntil([&] { return !events.empty(); }, 30000)) << "the loss was never reported";
    EXPECT_EQ(events.front(), ScreenClient::LinkEvent::interrupted);
    EXPECT_TRUE(client->reconnecting());
    ASSERT_TRUE(waitUntil([&] { return events.size() >= 2; }, 30000)) << "the attempts never ended";
    // Comparing the whole list also shows that the separate attempts between the two events are
    // not reported.
    EXPECT_EQ(events, (std::vector<ScreenClient::LinkEvent>{ScreenClient::LinkEvent::interrupted,
                                                           ScreenClient::LinkEvent::givenUp}));
    EXPECT_FALSE(client->reconnecting());
    EXPECT_EQ(ScreenClientSeam(*client).pendingRequests(), 0) << "an attempt still runs";
    // Giving up leaves the connection and its timer in place; only the disconnect below clears
    // them.
    EXPECT_NE(ScreenClientSeam(*client).pc(), nullptr);
    EXPECT_NE(ScreenClientSeam(*client).statsTimer(), nullptr);
    log.clear();
    runTask(client->disconnect());
    EXPECT_EQ(ScreenClientSeam(*client).pc(), nullptr);
    EXPECT_EQ(client->stats->value(), RtcStats::zero());
    EXPECT_EQ(client->remoteStream(), nullptr);
    EXPECT_TRUE(log.messages("client").isEmpty());
    EXPECT_EQ(events.size(), 2u) << "reported more than once";
}

TEST_F(ClientEndToEnd, DisposeDuringAConnectionLeavesNothingRunning)
{
    runTask(client->connectTo(device, sharer->pin));
    ASSERT_TRUE(receivingFrames());
    std::weak_ptr<rtc::PeerConnection> pc = ScreenClientSeam(*client).pc();
    // Read before dispose(), so an update sent during the call itself would count as well.
    const int updatesBefore = updates;
    log.clear();

    client->dispose();
    // Unlike disconnect(), which logs nothing, dispose() logs exactly these three messages in this
    // order.
    EXPECT_EQ(log.messages("client"),
              (QStringList{kPrefix + "停止", kPrefix + "广播接收", kPrefix + "清理内部资源完成"}));
    EXPECT_FALSE(ScreenClientSeam(*client).listening());
    EXPECT_FALSE(ScreenClientSeam(*client).pruning());
    EXPECT_EQ(ScreenClientSeam(*client).pc(), nullptr);
    EXPECT_EQ(ScreenClientSeam(*client).statsTimer(), nullptr);
    EXPECT_EQ(client->stats->value(), RtcStats::zero());
    EXPECT_EQ(client->remoteStream(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return pc.expired(); }, 10000)) << "the peer connection was not released";
    const auto frames = renderer->framesRendered();
    spin(3500); // announcements keep coming and a pruning period passes
    EXPECT_EQ(renderer->framesRendered(), frames);
    EXPECT_EQ(updates, updatesBefore) << "onUpdate was called after dispose";
    EXPECT_FALSE(log.contains("RTC STATS TICK"));
}

} // namespace
