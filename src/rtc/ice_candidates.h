#pragma once
// Candidates beyond what the API of rtc.h says: what a candidate line names,
// and an answer that carries the answering side's own candidates.
#include "rtc/rtc.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <vector>

namespace lumen::rtc {

// Whether a candidate line ("candidate:…") gives its address as a name (a
// browser's "<uuid>.local", or any other host name) rather than an IP
// address. PeerConnection::addCandidate skips such candidates: the engine
// resolves no names a peer sends it, and the peer's checks reach it anyway
// (as peer-reflexive candidates).
bool candidateAddressIsName(const QString& candidate);

// `sdp` with the candidate lines (without "a=") of each media description
// added at the end of that description, in order; descriptions beyond the
// list, and empty lists, are left as they are.
QString sdpWithCandidates(const QString& sdp, const std::vector<QStringList>& candidatesPerMedia);

// `sdp` (an answer `pc` has set as its local description) with the
// candidates `pc` gathered for it, once gathering is complete or `limit` has
// passed. A peer that hides its own addresses (a browser's .local names) can
// then still reach us, and we learn its address from its checks. Without
// candidates (or for another kind of connection) `sdp` as it is.
QCoro::Task<QString> withGatheredCandidates(PeerConnectionPtr pc, QString sdp, std::chrono::milliseconds limit);

} // namespace lumen::rtc
