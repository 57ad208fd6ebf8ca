/*
 * Applies system socket options and calls to sockets made by Qt, through their native descriptor,
 * with one branch for Winsock and one for POSIX.
 */
#include "services/socket_calls.h"

#include <QAbstractSocket>
#include <QUdpSocket>
#include <stdexcept>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace lumen {

void enableBroadcast(QUdpSocket* socket)
{
    const auto fd = socket->socketDescriptor();
    if (fd == -1)
        throw std::runtime_error("announcement socket has no descriptor");
#ifdef Q_OS_WIN
    BOOL on = TRUE;
    ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
#else
    int on = 1;
    ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
#endif
}

// Acts on the system's socket at once and knows nothing of bytes still in Qt's write buffer, so
// call it when bytesToWrite() is 0.
void shutdownWrite(QAbstractSocket* socket)
{
    const auto fd = socket->socketDescriptor();
    if (fd == -1)
        return;
#ifdef Q_OS_WIN
    ::shutdown(static_cast<SOCKET>(fd), SD_SEND);
#else
    ::shutdown(static_cast<int>(fd), SHUT_WR);
#endif
}

} // namespace lumen
