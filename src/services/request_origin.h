#pragma once
// Whether a request to the sharer's endpoint was meant for this machine and
// comes from its own page (or from no page at all).
//
// A web page on another site that a watcher has open may aim requests at the
// sharer: directly (its Origin then names that site), or through a name of
// its own that it makes resolve to the sharer's address (its Host header then
// names that site). Both are refused. Clients that are not browsers send no
// Origin, and a browser never leaves the Host header out.
#include <QByteArray>
#include <QHostAddress>
#include <QList>

namespace lumen {

// The Host header names "localhost" or one of `own` (an IPv4 address, dotted,
// with an optional port). An empty header (a client that sends none) passes.
bool hostNamesUs(const QByteArray& host, const QList<QHostAddress>& own);

// The Origin header is absent or is "http://" followed by exactly what the
// Host header names: the page asking was served by us under that name.
bool originIsUs(const QByteArray& origin, const QByteArray& host);

} // namespace lumen
