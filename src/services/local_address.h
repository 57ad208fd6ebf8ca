#pragma once
// Choice of the one IPv4 address under which viewers reach this sharer.
#include <QString>
#include <QStringList>
#include <vector>

namespace lumen {

// One network interface as the system reports it: its name and its IPv4
// addresses (dotted decimal), loopback and link-local addresses left out.
struct NetInterface {
    QString name;
    QStringList addresses;
};

// The system's interfaces in the order it reports them, each with its usable
// IPv4 addresses in the system's order; interfaces without one are left out.
std::vector<NetInterface> systemInterfaces();

struct LocalIpChoice {
    QString address;      // the chosen address, or "127.0.0.1"
    QStringList logLines; // one line per skipped address, then the outcome
};

// Takes the first address that is neither on the VirtualBox host-only
// network nor on a Docker bridge network (tests on the address text only);
// falls back to the loopback address.
LocalIpChoice chooseLocalIp(const std::vector<NetInterface>& interfaces);

} // namespace lumen
