#pragma once
// Socket calls that Qt does not offer, on a socket Qt made; the one place
// that speaks to the system's socket API.
class QAbstractSocket;
class QUdpSocket;

namespace lumen {

// Lets the socket send to a broadcast address. Throws when it has no
// descriptor yet (not bound).
void enableBroadcast(QUdpSocket* socket);
// Ends the sending half of a connection (the peer reads to the end of what
// was sent, then sees it end); reading goes on. Nothing when it has no
// descriptor.
void shutdownWrite(QAbstractSocket* socket);

} // namespace lumen
