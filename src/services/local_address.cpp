/*
 * Lists the machine's IPv4 addresses and picks the first acceptable one, with log lines that
 * explain the choice. The outcome depends on order: chooseLocalIp() stops at the first address it
 * does not skip, so reordering the list can change the result.
 */
#include "services/local_address.h"

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

namespace lumen {

std::vector<NetInterface> systemInterfaces()
{
    std::vector<NetInterface> result;
    const auto all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : all) {
        NetInterface entry{iface.humanReadableName(), {}};
        for (const QNetworkAddressEntry& a : iface.addressEntries()) {
            const QHostAddress ip = a.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() || ip.isLinkLocal())
                continue;
            entry.addresses << ip.toString();
        }
        if (!entry.addresses.isEmpty())
            result.push_back(std::move(entry));
    }
    return result;
}

LocalIpChoice chooseLocalIp(const std::vector<NetInterface>& interfaces)
{
    static const QString prefix = QStringLiteral("===Lumenframe服务端:PC端 ");
    LocalIpChoice choice;
    for (const NetInterface& iface : interfaces) {
        for (const QString& address : iface.addresses) {
            if (address.startsWith(QLatin1String("192.168.56."))) {
                choice.logLines << prefix + QStringLiteral("忽略 VirtualBox Host-Only IP: %1 (%2)").arg(address, iface.name);
                continue;
            }
            // The closing dot bounds the match: "172.17." does not match an address that begins
            // with "172.170.".
            if (address.startsWith(QLatin1String("172.17.")) || address.startsWith(QLatin1String("172.18."))
                || address.startsWith(QLatin1String("172.19."))) {
                choice.logLines << prefix + QStringLiteral("忽略 Docker 虚拟网卡 IP: %1 (%2)").arg(address, iface.name);
                continue;
            }
            choice.address = address;
            // Both values go into one arg() call, so a "%1" inside the interface name is not
            // replaced.
            choice.logLines << prefix + QStringLiteral("获取本地IP: %1 网络设备名称:(%2)").arg(address, iface.name);
            return choice;
        }
    }
    // Reached with an empty list as well as when every address was skipped, so the caller gets an
    // address in both cases.
    choice.address = QStringLiteral("127.0.0.1");
    choice.logLines << prefix + QStringLiteral("获取本地IP失败, fallback: 127.0.0.1");
    return choice;
}

} // namespace lumen
