#pragma once
// A sharer's address from what the user typed: an IPv4 address as it is, a
// host name through the system's resolver.
#include <QCoroTask>
#include <QString>
#include <chrono>

namespace lumen {

inline constexpr std::chrono::milliseconds kLookupTimeLimit{5000};

// The IPv4 address of `host` (an address, or a host name that
// protocol::parseTypedAddress accepted): the first IPv4 address the resolver
// gives within the time limit. Throws std::runtime_error when there is none.
QCoro::Task<QString> lookUpIPv4(QString host, std::chrono::milliseconds timeLimit = kLookupTimeLimit);

} // namespace lumen
