#pragma once
// What a candidate line says of its address.
#include <QString>

namespace lumen::rtc {

// Whether a candidate line ("candidate:…") gives its address as a name (a
// browser's "<uuid>.local", or any other host name) rather than an IP
// address. PeerConnection::addCandidate skips such candidates: the engine
// resolves no names a peer sends it, and the peer's checks reach it anyway
// (as peer-reflexive candidates).
bool candidateAddressIsName(const QString& candidate);

} // namespace lumen::rtc
