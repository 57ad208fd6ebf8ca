// Discovery of sharers by ScreenClient, with real datagrams sent from another
// host of the sandbox LAN.
#include "lan_hosts.h"
#include "services/screen_client.h"
#include "support/async_test.h"
#include "utils/log.h"

#include <QDateTime>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lumen;
using testsupport::spin;
using testsupport::waitUntil;

namespace {

const QString kPrefix = QStringLiteral("===启动Lumenframe客户端");

QByteArray announcement(const QString& ip, const QString& pin = QStringLiteral("123456"))
{
    return QStringLiteral(R"({"ip":"%1","pin":"%2"})").arg(ip, pin).toUtf8();
}

QStringList addresses(const ScreenClient& c)
{
    QStringList out;
    for (const auto& d : c.devices)
        out << d.ip;
    return out;
}

// A UDP socket on 0.0.0.0:port without address reuse: while it is bound
// nobody else can bind the port, and it binds only when nobody holds it.
struct ExclusivePort {
    int fd = -1;
    bool bound = false;
    explicit ExclusivePort(quint16 port)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~ExclusivePort() { ::close(fd); }
    // Waits up to timeoutMs for one datagram and returns it (empty if none).
    QByteArray receive(int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return {};
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? QByteArray(buf, n) : QByteArray();
    }
};

class ClientDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_LAN();
        other = qEnvironmentVariable("LUMEN_LAN_HOST") == QLatin1String("1") ? 2 : 1;
        t0 = clock = QDateTime::currentDateTime();
    }
    void TearDown() override
    {
        if (client && !disposed)
            client->dispose();
        client.reset();
        spin(50); // let deferred deletions run
    }

    // A client with a counting update callback and, unless told otherwise,
    // clocks that the test sets.
    void makeClient(bool testClocks = true)
    {
        client = std::make_unique<ScreenClient>(
            [this] {
                ++updates;
                if (failUpdates)
                    throw std::runtime_error("the owner could not update");
            });
        if (testClocks)
            seam().setClocks([this] { return clock; }, [this] { return monotonicMs; });
    }
    ScreenClientSeam seam() { return ScreenClientSeam(*client); }
    // Sets both clocks to `ms` after the start of the test.
    void setTime(qint64 ms)
    {
        clock = t0.addMSecs(ms);
        monotonicMs = ms;
    }
    bool listening() { return waitUntil([&] { return seam().listening(); }, 3000); }
    void dispose()
    {
        client->dispose();
        disposed = true;
    }
    int send(const QList<QByteArray>& payloads, const QString& to = {}, int gapMs = -1)
    {
        return lanhosts::sendDatagrams(other, payloads, to, gapMs);
    }

    int other = 1;
    QDateTime t0;
    QDateTime clock;
    qint64 monotonicMs = 0;
    int updates = 0;
    bool failUpdates = false;
    bool disposed = false;
    std::unique_ptr<ScreenClient> client;
    LogRecorder log;
};

TEST_F(ClientDiscovery, ListsSharersInOrderOfFirstSightingAndRequeuesReturningOnes)
{
    makeClient();
    EXPECT_TRUE(client->devices.empty()); // construction does not wait for the bind
    ASSERT_TRUE(listening());
    EXPECT_EQ(log.messages("client"), QStringList{kPrefix + "监听 8888==="});

    ASSERT_EQ(send({announcement("10.9.0.1"), announcement("10.9.0.2")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 2; }));
    EXPECT_EQ(addresses(*client), (QStringList{"10.9.0.1", "10.9.0.2"}));
    EXPECT_EQ(updates, 2);

    // A repeated announcement only moves lastSeen; it logs nothing more.
    setTime(3000);
    ASSERT_EQ(send({announcement("10.9.0.2")}), 0);
    ASSERT_TRUE(waitUntil([&] { return updates == 3; }));
    EXPECT_EQ(addresses(*client), (QStringList{"10.9.0.1", "10.9.0.2"}));
    EXPECT_EQ(client->devices.at(0).lastSeen, t0);
    EXPECT_EQ(client->devices.at(1).lastSeen, t0.addSecs(3));

    // The first one falls silent and is dropped; heard again, it comes last.
    setTime(6500);
    seam().prune();
    EXPECT_EQ(addresses(*client), QStringList{"10.9.0.2"});
    ASSERT_EQ(send({announcement("10.9.0.1")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 2; }));
    EXPECT_EQ(addresses(*client), (QStringList{"10.9.0.2", "10.9.0.1"}));
    EXPECT_EQ(client->devices.at(1).lastSeen, t0.addMSecs(6500));

    EXPECT_EQ(log.messages("client"),
              (QStringList{kPrefix + "监听 8888===", kPrefix + "接收到 10.9.0.1", kPrefix + "接收到 10.9.0.2",
                           kPrefix + "接收到 10.9.0.1"}));
}

TEST_F(ClientDiscovery, UnusableDatagramsAreLoggedOrIgnoredAndListeningGoesOn)
{
    struct Case {
        const char* what;
        QByteArray payload;
        bool logged; // "接异常" line, else ignored silently
    };
    const Case cases[] = {
        {"not JSON", "hello", true},
        {"empty datagram", "", true},
        {"bad UTF-8 in a text", "{\"ip\":\"10.9.0.\xff\",\"pin\":\"123456\"}", true},
        {"overlong UTF-8 encoding", "{\"ip\":\"\xc0\xae\",\"pin\":\"123456\"}", true},
        {"a list", R"([{"ip":"10.9.0.1","pin":"123456"}])", true},
        {"a bare number", "42", true},
        {"ip a number", R"({"ip":10,"pin":"123456"})", true},
        {"ip an object", R"({"ip":{},"pin":"123456"})", true},
        {"pin a number", R"({"ip":"10.9.0.1","pin":123456})", true},
        {"pin a boolean", R"({"ip":"10.9.0.1","pin":true})", true},
        {"pin a number, ip null", R"({"ip":null,"pin":123456})", true},
        {"pin missing", R"({"ip":"10.9.0.1"})", false},
        {"ip missing", R"({"pin":"123456"})", false},
        {"pin null", R"({"ip":"10.9.0.1","pin":null})", false},
        {"ip null", R"({"ip":null,"pin":"123456"})", false},
        {"both missing", R"({})", false},
        {"ip an empty text", R"({"ip":"","pin":"123456"})", true},
        {"ip a name", R"({"ip":"sharer.local","pin":"123456"})", true},
        {"ip with a port", R"({"ip":"10.9.0.1:1986","pin":"123456"})", true},
        {"ip with a leading zero", R"({"ip":"10.9.0.01","pin":"123456"})", true},
        {"ip out of range", R"({"ip":"10.9.0.256","pin":"123456"})", true},
        {"ip an IPv6 address", R"({"ip":"fe80::1","pin":"123456"})", true},
    };

    makeClient();
    ASSERT_TRUE(listening());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        setTime(2000 * (n + 1)); // a new window of the log's limits
        const int before = updates;
        // Each bad datagram is followed by a good one, which must still be handled.
        const QString sentinel = QStringLiteral("10.8.0.%1").arg(++n);
        ASSERT_EQ(send({c.payload, announcement(sentinel)}), 0);
        ASSERT_TRUE(waitUntil([&] { return client->devices.contains(sentinel); }));
        EXPECT_GE(updates, before + 1);
        for (const QString& ip : addresses(*client)) // only the sentinels (the clocks age earlier ones out)
            EXPECT_TRUE(ip.startsWith(QStringLiteral("10.8.0."))) << ip.toStdString();
        const QStringList lines = log.messages("client");
        if (c.logged) {
            ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
            EXPECT_TRUE(lines[0].startsWith(kPrefix + "接异常 ")) << lines[0].toStdString();
            EXPECT_GT(lines[0].size(), (kPrefix + "接异常 ").size()) << "the error's text follows";
            EXPECT_EQ(lines[1], kPrefix + "接收到 " + sentinel);
        } else {
            EXPECT_EQ(lines, QStringList{kPrefix + "接收到 " + sentinel});
        }
    }
}

TEST_F(ClientDiscovery, IgnoresUnknownMembers)
{
    makeClient();
    ASSERT_TRUE(listening());
    ASSERT_EQ(send({R"({"pin":"654321","extra":[1,2],"ip":"10.9.0.7"})", R"({"ip":"10.9.0.8","pin":"1"})"}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 2; }));
    EXPECT_EQ(addresses(*client), (QStringList{"10.9.0.7", "10.9.0.8"}));
    EXPECT_TRUE(log.contains(kPrefix + "接收到 10.9.0.7"));
    EXPECT_EQ(log.count("接异常"), 0);
}

// The table keeps at most 64 sharers: an address heard while it is full is
// not listed until entries have aged out; those listed keep their place and
// are refreshed.
TEST_F(ClientDiscovery, KeepsAtMost64Sharers)
{
    makeClient();
    ASSERT_TRUE(listening());
    QList<QByteArray> burst;
    QStringList expected;
    for (int i = 1; i <= 70; ++i) {
        burst << announcement(QStringLiteral("10.7.0.%1").arg(i));
        if (i <= 64)
            expected << QStringLiteral("10.7.0.%1").arg(i);
    }
    ASSERT_EQ(send(burst, {}, 0), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 64; }));
    spin(300); // the last six arrive meanwhile and must not be taken
    EXPECT_EQ(addresses(*client), expected);
    EXPECT_EQ(updates, 64) << "an address that was not listed changes nothing";

    // A listed sharer is still refreshed while the table is full.
    setTime(4000);
    ASSERT_EQ(send({announcement("10.7.0.64")}), 0);
    ASSERT_TRUE(waitUntil([&] { return updates == 65; }));
    setTime(6000);
    seam().prune();
    EXPECT_EQ(addresses(*client), QStringList{"10.7.0.64"});
    ASSERT_EQ(send({announcement("10.7.0.70")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 2; }));
    EXPECT_EQ(addresses(*client), (QStringList{"10.7.0.64", "10.7.0.70"}));
}

// Under a burst the log stays short: at most one "接异常" line and eight
// "接收到" lines in each second; the lines held back are counted by one line
// when the second ends.
TEST_F(ClientDiscovery, LogLinesOfABurstAreLimitedAndCounted)
{
    makeClient();
    ASSERT_TRUE(listening());
    QList<QByteArray> burst;
    for (int i = 1; i <= 20; ++i) {
        burst << QByteArray("not json ") + QByteArray::number(i);
        burst << announcement(QStringLiteral("10.6.0.%1").arg(i));
    }
    ASSERT_EQ(send(burst, {}, 0), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 20; }));
    // The clocks stand still: the window ends only by its timer.
    ASSERT_TRUE(waitUntil([&] { return log.count("接异常") >= 2 && log.count("接收到") >= 9; }, 5000))
        << log.lines().join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return !seam().logLinesHeld(); }, 5000)) << "the held lines were never summed up";

    int malformed = 0, listed = 0, malformedLines = 0, listedLines = 0;
    const QRegularExpression count(QStringLiteral(R"( \(\+(\d+) (dropped|more)\)$)"));
    for (const QString& m : log.messages("client")) {
        // A plain line stands for itself, a summing-up line for the number it shows.
        const auto match = count.match(m);
        const int n = match.hasMatch() ? match.captured(1).toInt() : 1;
        if (m.startsWith(kPrefix + "接异常 ")) {
            ++malformedLines;
            malformed += n;
        } else if (m.startsWith(kPrefix + "接收到 ")) {
            ++listedLines;
            listed += n;
        }
    }
    EXPECT_EQ(malformed, 20) << "every malformed datagram is accounted for";
    EXPECT_EQ(listed, 20) << "every new sharer is accounted for";
    EXPECT_LE(malformedLines, 3) << log.lines().join('\n').toStdString();
    EXPECT_LE(listedLines, 10) << log.lines().join('\n').toStdString();
    const QStringList first = log.messages("client").filter(QStringLiteral("接异常"));
    EXPECT_TRUE(first[0].startsWith(kPrefix + "接异常 ")) << first[0].toStdString();
    EXPECT_FALSE(count.match(first[0]).hasMatch()) << "the first line is the plain one";
    EXPECT_EQ(log.messages("client").filter(QStringLiteral("接收到")).mid(0, 8),
              (QStringList{kPrefix + "接收到 10.6.0.1", kPrefix + "接收到 10.6.0.2", kPrefix + "接收到 10.6.0.3",
                           kPrefix + "接收到 10.6.0.4", kPrefix + "接收到 10.6.0.5", kPrefix + "接收到 10.6.0.6",
                           kPrefix + "接收到 10.6.0.7", kPrefix + "接收到 10.6.0.8"}));

    // A second later a malformed datagram is logged at once again.
    log.clear();
    setTime(5000);
    ASSERT_EQ(send({"still not json"}), 0);
    ASSERT_TRUE(waitUntil([&] { return log.count("接异常") == 1; }));
    EXPECT_FALSE(count.match(log.messages("client").last()).hasMatch());
}

TEST_F(ClientDiscovery, AFailingUpdateCallbackIsLoggedAndListeningGoesOn)
{
    makeClient();
    ASSERT_TRUE(listening());
    failUpdates = true;
    ASSERT_EQ(send({announcement("10.9.0.1")}), 0);
    ASSERT_TRUE(waitUntil([&] { return updates == 1; }));
    EXPECT_EQ(addresses(*client), QStringList{"10.9.0.1"}) << "the entry was added before the call";
    EXPECT_TRUE(log.contains(kPrefix + "接异常 the owner could not update"));
    failUpdates = false;
    ASSERT_EQ(send({announcement("10.9.0.2")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 2; }));
    EXPECT_EQ(updates, 2);
}

TEST_F(ClientDiscovery, PruningDropsEntriesOfSixWholeSecondsButNotFiveNine)
{
    makeClient();
    ASSERT_TRUE(listening());
    ASSERT_EQ(send({announcement("10.9.0.1")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 1; }));
    setTime(500);
    ASSERT_EQ(send({announcement("10.9.0.2")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 2; }));
    const int before = updates;

    setTime(5900); // ages 5.9 s and 5.4 s
    seam().prune();
    EXPECT_EQ(addresses(*client), (QStringList{"10.9.0.1", "10.9.0.2"}));
    EXPECT_EQ(updates, before + 1) << "every pass tells the owner";

    setTime(6000); // 6.0 s and 5.5 s
    seam().prune();
    EXPECT_EQ(addresses(*client), QStringList{"10.9.0.2"});

    setTime(6499); // 5.999 s
    seam().prune();
    EXPECT_EQ(addresses(*client), QStringList{"10.9.0.2"});

    setTime(6500);
    seam().prune();
    EXPECT_TRUE(client->devices.empty());

    seam().prune(); // an empty table is still reported
    EXPECT_EQ(updates, before + 5);
}

// Entries age on the monotonic clock: the local clock may jump either way
// without dropping a sharer early or keeping it late; lastSeen still shows
// the local time of the last announcement.
TEST_F(ClientDiscovery, EntriesAgeOnTheMonotonicClock)
{
    makeClient();
    ASSERT_TRUE(listening());
    ASSERT_EQ(send({announcement("10.9.0.1")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 1; }));

    clock = t0.addDays(1); // the local clock jumps a day ahead
    monotonicMs = 2000;
    seam().prune();
    EXPECT_EQ(addresses(*client), QStringList{"10.9.0.1"});

    clock = t0.addSecs(-3600); // and an hour back
    monotonicMs = 3000;
    ASSERT_EQ(send({announcement("10.9.0.1")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.at(0).lastSeen == t0.addSecs(-3600); }));

    clock = t0.addSecs(-3600); // standing still while the entry ages
    monotonicMs = 3000 + 5999;
    seam().prune();
    EXPECT_EQ(addresses(*client), QStringList{"10.9.0.1"});
    monotonicMs = 3000 + 6000;
    seam().prune();
    EXPECT_TRUE(client->devices.empty());
}

namespace {

// The lines of one limited kind, in order, split into the log's windows: a
// summing-up line (" (+N ...)") closes the window before it and opens the
// next. Returns the plain lines of each window.
std::vector<int> plainLinesPerWindow(const QStringList& lines)
{
    static const QRegularExpression sum(QStringLiteral(R"( \(\+\d+ (dropped|more)\)$)"));
    std::vector<int> windows{0};
    for (const QString& line : lines) {
        if (sum.match(line).hasMatch())
            windows.push_back(0);
        else
            ++windows.back();
    }
    return windows;
}

} // namespace

// A flood of datagrams from another host, malformed and well-formed with
// many addresses: the loop keeps getting turns, a sharer that announces
// meanwhile is listed, the table stays within 64 entries and no window of
// the log holds more lines than its limit.
TEST_F(ClientDiscovery, AFloodLeavesTheClientResponsiveAndBounded)
{
    const int third = 6 - other - qEnvironmentVariableIntValue("LUMEN_LAN_HOST");
    const QString ownIp = lanhosts::hostIp(qEnvironmentVariableIntValue("LUMEN_LAN_HOST"));
    ASSERT_FALSE(ownIp.isEmpty());
    // The monotonic clock stands still while the flood goes on (so each of
    // the log's windows ends by its own timer, a summing-up line opening the
    // next one), and the test moves it a long way ahead between phases.
    makeClient();
    ASSERT_TRUE(listening());

    struct Phase {
        const char* what;
        QString ips;       // distinct addresses among the well-formed datagrams
        bool sentinel;     // a sharer on the third host announces meanwhile
        std::size_t atEnd; // the table's size at the end, 0 when not fixed
    };
    const Phase phases[] = {
        {"40 flood addresses and a real sharer", "40", true, 0},
        {"a thousand flood addresses", "1000", false, 64},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.what);
        log.clear();
        const QString sentinel = lanhosts::hostIp(third);
        std::size_t largest = 0;
        int turns = 0;
        bool sentinelDuringFlood = false;
        bool flooding = false;
        // A timer that asks for the loop's next turn, again and again: it
        // counts the turns the loop gave it while the datagrams poured in.
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&] {
            largest = std::max(largest, client->devices.size());
            if (!flooding)
                return;
            ++turns;
            if (client->devices.contains(sentinel))
                sentinelDuringFlood = true;
        });
        probe.start(0);

        auto flood = lanhosts::startOn(other, QStringLiteral(LUMEN_UDP_SEND),
                                       {"--to", ownIp, "--flood", "3", "--rate", "5000", "--ips", phase.ips});
        QByteArray floodOut;
        QObject::connect(flood.get(), &QProcess::readyReadStandardOutput,
                         [&] { floodOut += flood->readAllStandardOutput(); });
        ASSERT_TRUE(waitUntil([&] { return floodOut.contains("FLOODING"); }, 10000));
        flooding = true;
        std::unique_ptr<QProcess> announcer;
        if (phase.sentinel) {
            QStringList copies{"--to", ownIp, "--gap", "50"};
            for (int i = 0; i < 30; ++i)
                copies << QString::fromLatin1(announcement(sentinel).toHex());
            announcer = lanhosts::startOn(third, QStringLiteral(LUMEN_UDP_SEND), copies);
        }
        ASSERT_TRUE(waitUntil([&] { return floodOut.contains("SENT"); }, 30000)) << floodOut.toStdString();
        flooding = false;
        if (announcer)
            announcer->waitForFinished(10000);
        // The log's last window ends.
        ASSERT_TRUE(waitUntil([&] { return !ScreenClientSeam(*client).logLinesHeld(); }, 5000));
        largest = std::max(largest, client->devices.size());

        EXPECT_GE(turns, 2) << "the loop gave its timers no turn while the flood went on";
        if (phase.sentinel) {
            EXPECT_TRUE(sentinelDuringFlood) << "the real sharer was not listed during the flood";
        }
        EXPECT_LE(largest, discovery::kMaxDevices);
        if (phase.atEnd) {
            EXPECT_EQ(client->devices.size(), phase.atEnd);
        }
        const QStringList malformed = log.messages("client").filter(kPrefix + "接异常");
        const QStringList listed = log.messages("client").filter(kPrefix + "接收到");
        EXPECT_GE(malformed.size(), 1);
        // A window holds its limit of lines, the summing-up line that
        // opened it included.
        const std::vector<int> malformedWindows = plainLinesPerWindow(malformed);
        EXPECT_LE(malformedWindows.front(), discovery::kMalformedLinesPerWindow);
        for (std::size_t i = 1; i < malformedWindows.size(); ++i)
            EXPECT_LE(malformedWindows[i] + 1, discovery::kMalformedLinesPerWindow) << "window " << i;
        const std::vector<int> listedWindows = plainLinesPerWindow(listed);
        EXPECT_LE(listedWindows.front(), discovery::kNewDeviceLinesPerWindow);
        for (std::size_t i = 1; i < listedWindows.size(); ++i)
            EXPECT_LE(listedWindows[i] + 1, discovery::kNewDeviceLinesPerWindow) << "window " << i;

        // Let the flood's entries age out before the next phase.
        probe.stop();
        setTime(monotonicMs + 3600000);
        seam().prune();
        EXPECT_TRUE(client->devices.empty());
    }
}

TEST_F(ClientDiscovery, PruningPassRunsByItselfEveryThreeSeconds)
{
    makeClient();
    ASSERT_TRUE(listening());
    ASSERT_EQ(send({announcement("10.9.0.1")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 1; }));
    const int before = updates;
    setTime(60000); // the entry is long stale; only the timer can drop it
    ASSERT_TRUE(waitUntil([&] { return updates > before; }, 5000)) << "no pruning pass within 5 s";
    EXPECT_TRUE(client->devices.empty());
}

TEST_F(ClientDiscovery, BindFailureLeavesAnEmptyTableAndNoListening)
{
    ExclusivePort holder(8888);
    ASSERT_TRUE(holder.bound) << "port 8888 is in use on this host";
    makeClient();
    spin(300); // the bind is attempted on the next turn of the loop
    EXPECT_FALSE(seam().listening());
    EXPECT_FALSE(seam().pruning());
    EXPECT_FALSE(log.contains("监听"));

    // Announcements reach the host (the holder gets them) but not the client.
    ASSERT_EQ(send({announcement("10.9.0.1")}), 0);
    EXPECT_EQ(holder.receive(3000), announcement("10.9.0.1"));
    spin(200);
    EXPECT_TRUE(client->devices.empty());
    EXPECT_EQ(updates, 0);

    dispose();
    EXPECT_EQ(log.messages("client"),
              (QStringList{kPrefix + "停止", kPrefix + "广播接收", kPrefix + "清理内部资源完成"}));
}

TEST_F(ClientDiscovery, DisposeClosesTheSocketAndNoUpdateFollows)
{
    makeClient();
    ASSERT_TRUE(listening());
    ASSERT_EQ(send({announcement("10.9.0.1")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 1; }));
    log.clear();

    dispose();
    EXPECT_EQ(log.messages("client"),
              (QStringList{kPrefix + "停止", kPrefix + "广播接收", kPrefix + "清理内部资源完成"}));
    EXPECT_FALSE(seam().listening());
    EXPECT_FALSE(seam().pruning());
    EXPECT_EQ(client->stats->value(), RtcStats::zero());
    EXPECT_EQ(addresses(*client), QStringList{"10.9.0.1"}) << "the table is kept";

    // The port is free again: the socket was closed, not merely forgotten.
    ExclusivePort holder(8888);
    EXPECT_TRUE(holder.bound);

    const int after = updates;
    ASSERT_EQ(send({announcement("10.9.0.2")}), 0);
    EXPECT_EQ(holder.receive(3000), announcement("10.9.0.2"));
    spin(3500); // longer than a pruning period
    EXPECT_EQ(updates, after);
    EXPECT_EQ(addresses(*client), QStringList{"10.9.0.1"});

    client->dispose(); // a second dispose does no harm
    EXPECT_EQ(log.count("清理内部资源完成"), 2);
}

TEST_F(ClientDiscovery, DisposeBeforeTheBindLeavesThePortUnbound)
{
    makeClient();
    dispose(); // the bind has not happened yet
    spin(300);
    EXPECT_FALSE(seam().listening());
    EXPECT_FALSE(seam().pruning());
    EXPECT_FALSE(log.contains("监听"));
    ExclusivePort holder(8888);
    EXPECT_TRUE(holder.bound) << "a socket bound after the disposal was left open";
    ASSERT_EQ(send({announcement("10.9.0.1")}), 0);
    EXPECT_EQ(holder.receive(3000), announcement("10.9.0.1"));
    spin(100);
    EXPECT_EQ(updates, 0);
}

} // namespace
