// Choice of the sharer's address over given interface lists.
#include "utils/log.h"
#include "server_test_print.h"
#include "server_probe.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

using namespace lumen;

namespace {

// Every expected line starts with this text. The lines are compared whole, so the blank at its end
// counts too.
const QString P = QStringLiteral("===Lumenframe服务端:PC端 ");

// The three builders take the address first and the interface name second; swapped arguments would
// still compile, as both are QString.
QString vbox(const QString& a, const QString& n) { return P + "忽略 VirtualBox Host-Only IP: " + a + " (" + n + ")"; }
QString docker(const QString& a, const QString& n) { return P + "忽略 Docker 虚拟网卡 IP: " + a + " (" + n + ")"; }
QString chosen(const QString& a, const QString& n) { return P + "获取本地IP: " + a + " 网络设备名称:(" + n + ")"; }
QString fallback() { return P + "获取本地IP失败, fallback: 127.0.0.1"; }

// One table row: the interfaces fed in, the address that must result, and the log lines in the
// order they must appear.
struct Case {
    const char* name;
    std::vector<NetInterface> interfaces;
    QString expected;
    QStringList lines;
};

std::vector<Case> cases()
{
    return {
        {"virtualbox first, lan second",
         {{"vboxnet0", {"192.168.56.1"}}, {"eth0", {"192.168.1.20"}}},
         "192.168.1.20",
         {vbox("192.168.56.1", "vboxnet0"), chosen("192.168.1.20", "eth0")}},
        {"docker bridges skipped",
         {{"docker0", {"172.17.0.1"}}, {"br-1", {"172.18.5.5", "172.19.255.1"}}, {"eth0", {"10.0.0.7"}}},
         "10.0.0.7",
         {docker("172.17.0.1", "docker0"), docker("172.18.5.5", "br-1"), docker("172.19.255.1", "br-1"),
          chosen("10.0.0.7", "eth0")}},
        {"172.16 is taken", {{"e", {"172.16.0.1"}}}, "172.16.0.1", {chosen("172.16.0.1", "e")}},
        {"172.20 is taken", {{"e", {"172.20.0.1"}}}, "172.20.0.1", {chosen("172.20.0.1", "e")}},
        {"172.170 is taken (digit after 172.17)", {{"e", {"172.170.0.1"}}}, "172.170.0.1", {chosen("172.170.0.1", "e")}},
        {"192.168.5.6 is taken", {{"e", {"192.168.5.6"}}}, "192.168.5.6", {chosen("192.168.5.6", "e")}},
        {"192.168.56 without the dot is taken", {{"e", {"192.168.560.1"}}}, "192.168.560.1",
         {chosen("192.168.560.1", "e")}},
        {"no network at all", {}, "127.0.0.1", {fallback()}},
        {"only skipped addresses",
         {{"vboxnet0", {"192.168.56.101"}}, {"docker0", {"172.17.0.1"}}},
         "127.0.0.1",
         {vbox("192.168.56.101", "vboxnet0"), docker("172.17.0.1", "docker0"), fallback()}},
        {"first usable interface wins, later ones unseen",
         {{"wlan0", {"192.168.56.2", "192.168.0.9", "10.1.1.1"}}, {"eth1", {"172.17.0.1"}}},
         "192.168.0.9",
         {vbox("192.168.56.2", "wlan0"), chosen("192.168.0.9", "wlan0")}},
        {"names as reported, blanks and non-ASCII kept",
         {{QStringLiteral("以太网 2"), {"172.18.0.2", "10.9.8.7"}}},
         "10.9.8.7",
         {docker("172.18.0.2", QStringLiteral("以太网 2")), chosen("10.9.8.7", QStringLiteral("以太网 2"))}},
    };
}

} // namespace

TEST(ServerLocalIpTest, SkipRulesAndFallbackOverInterfaceLists)
{
    // Each row gets its own server and recorder, so no address or log line carries over from the
    // row before.
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ScreenServer server;
        ScreenServerSeam(server).setInterfaces(c.interfaces);
        // Must exist before the task runs, since the choice is logged while it is being made.
        LogRecorder capture;
        testsupport::runTask(ScreenServerSeam(server).chooseAddress());
        testsupport::spin(20);
        const QStringList lines = capture.messages("server");
        EXPECT_EQ(server.localIp().value_or("<none>"), c.expected);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(ServerLocalIpTest, SystemListHoldsNoLoopbackOrLinkLocalAddress)
{
    // Runs on the real interfaces of the host, so it checks properties rather than fixed
    // addresses; an empty list passes.
    for (const NetInterface& iface : systemInterfaces()) {
        // An interface left without addresses after filtering must be dropped, not listed empty.
        EXPECT_FALSE(iface.addresses.isEmpty()) << iface.name.toStdString();
        for (const QString& a : iface.addresses) {
            QHostAddress address(a);
            // Text that does not parse gives an unknown protocol, so this rejects malformed
            // strings as well as IPv6.
            EXPECT_EQ(address.protocol(), QAbstractSocket::IPv4Protocol) << a.toStdString();
            EXPECT_FALSE(address.isLoopback()) << a.toStdString();
            EXPECT_FALSE(address.isLinkLocal()) << a.toStdString();
        }
    }
}
