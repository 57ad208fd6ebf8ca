// Discovery of sharers by ScreenClient, with real datagrams sent from another
// host of the sandbox LAN.
#include "lan_hosts.h"
#include "services/screen_client.h"
#include "support/async_test.h"
#include "utils/log.h"

#include <QDateTime>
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
        clock = QDateTime::currentDateTime();
    }
    void TearDown() override
    {
        if (client && !disposed)
            client->dispose();
        client.reset();
        spin(50); // let deferred deletions run
    }

    // A client with a counting update callback and a clock that the test sets.
    void makeClient()
    {
        client = std::make_unique<ScreenClient>(
            [this] {
                ++updates;
                if (failUpdates)
                    throw std::runtime_error("the owner could not update");
            },
            nullptr);
        client->_now = [this] { return clock; };
    }
    bool listening() { return waitUntil([&] { return client->_socket != nullptr; }, 3000); }
    void dispose()
    {
        client->dispose();
        disposed = true;
    }
    int send(const QList<QByteArray>& payloads) { return lanhosts::sendDatagrams(other, payloads); }

    int other = 1;
    QDateTime clock;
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

    const QDateTime t0 = clock;
    ASSERT_EQ(send({announcement("10.9.0.1"), announcement("10.9.0.2")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 2; }));
    EXPECT_EQ(addresses(*client), (QStringList{"10.9.0.1", "10.9.0.2"}));
    EXPECT_EQ(updates, 2);

    // A repeated announcement only moves lastSeen; it logs nothing more.
    clock = t0.addSecs(3);
    ASSERT_EQ(send({announcement("10.9.0.2")}), 0);
    ASSERT_TRUE(waitUntil([&] { return updates == 3; }));
    EXPECT_EQ(addresses(*client), (QStringList{"10.9.0.1", "10.9.0.2"}));
    EXPECT_EQ(client->devices.at(0).lastSeen, t0);
    EXPECT_EQ(client->devices.at(1).lastSeen, t0.addSecs(3));

    // The first one falls silent and is dropped; heard again, it comes last.
    clock = t0.addMSecs(6500);
    client->_prune();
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
    };

    makeClient();
    ASSERT_TRUE(listening());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const int before = updates;
        // Each bad datagram is followed by a good one, which must still be handled.
        const QString sentinel = QStringLiteral("sentinel-%1").arg(++n);
        ASSERT_EQ(send({c.payload, announcement(sentinel)}), 0);
        ASSERT_TRUE(waitUntil([&] { return client->devices.contains(sentinel); }));
        EXPECT_EQ(updates, before + 1);
        EXPECT_EQ(client->devices.size(), static_cast<size_t>(n)); // only the sentinels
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

TEST_F(ClientDiscovery, TakesAnyAddressTextAndIgnoresUnknownMembers)
{
    makeClient();
    ASSERT_TRUE(listening());
    ASSERT_EQ(send({R"({"pin":"654321","extra":[1,2],"ip":"10.9.0.7"})", R"({"ip":"","pin":"1"})",
                    R"({"ip":"名字 with blanks","pin":"x"})"}),
              0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 3; }));
    EXPECT_EQ(addresses(*client), (QStringList{"10.9.0.7", "", "名字 with blanks"}));
    EXPECT_TRUE(log.contains(kPrefix + "接收到 10.9.0.7"));
    EXPECT_EQ(log.count("接异常"), 0);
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
    const QDateTime t0 = clock;
    ASSERT_EQ(send({announcement("10.9.0.1")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 1; }));
    clock = t0.addMSecs(500);
    ASSERT_EQ(send({announcement("10.9.0.2")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 2; }));
    const int before = updates;

    clock = t0.addMSecs(5900); // ages 5.9 s and 5.4 s
    client->_prune();
    EXPECT_EQ(addresses(*client), (QStringList{"10.9.0.1", "10.9.0.2"}));
    EXPECT_EQ(updates, before + 1) << "every pass tells the owner";

    clock = t0.addMSecs(6000); // 6.0 s and 5.5 s
    client->_prune();
    EXPECT_EQ(addresses(*client), QStringList{"10.9.0.2"});

    clock = t0.addMSecs(6499); // 5.999 s
    client->_prune();
    EXPECT_EQ(addresses(*client), QStringList{"10.9.0.2"});

    clock = t0.addMSecs(6500);
    client->_prune();
    EXPECT_TRUE(client->devices.empty());

    client->_prune(); // an empty table is still reported
    EXPECT_EQ(updates, before + 5);
}

TEST_F(ClientDiscovery, PruningPassRunsByItselfEveryThreeSeconds)
{
    makeClient();
    ASSERT_TRUE(listening());
    ASSERT_EQ(send({announcement("10.9.0.1")}), 0);
    ASSERT_TRUE(waitUntil([&] { return client->devices.size() == 1; }));
    const int before = updates;
    clock = clock.addSecs(60); // the entry is long stale; only the timer can drop it
    ASSERT_TRUE(waitUntil([&] { return updates > before; }, 5000)) << "no pruning pass within 5 s";
    EXPECT_TRUE(client->devices.empty());
}

TEST_F(ClientDiscovery, BindFailureLeavesAnEmptyTableAndNoListening)
{
    ExclusivePort holder(8888);
    ASSERT_TRUE(holder.bound) << "port 8888 is in use on this host";
    makeClient();
    spin(300); // the bind is attempted on the next turn of the loop
    EXPECT_EQ(client->_socket, nullptr);
    EXPECT_EQ(client->_pruneTimer, nullptr);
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
    EXPECT_EQ(client->_socket, nullptr);
    EXPECT_EQ(client->_pruneTimer, nullptr);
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
    EXPECT_EQ(client->_socket, nullptr);
    EXPECT_EQ(client->_pruneTimer, nullptr);
    EXPECT_FALSE(log.contains("监听"));
    ExclusivePort holder(8888);
    EXPECT_TRUE(holder.bound) << "a socket bound after the disposal was left open";
    ASSERT_EQ(send({announcement("10.9.0.1")}), 0);
    EXPECT_EQ(holder.receive(3000), announcement("10.9.0.1"));
    spin(100);
    EXPECT_EQ(updates, 0);
}

} // namespace
