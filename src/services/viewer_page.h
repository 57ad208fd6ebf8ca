#pragma once
// The page that lets any browser on the LAN watch a share: served on GET /
// by the sharer's endpoint, one self-contained HTML document (its script and
// style inline, nothing loaded from elsewhere). It asks for the PIN and then
// speaks the same exchange and candidate requests as our own viewer.
#include "services/signaling_endpoint.h"

#include <QByteArray>

namespace lumen {

// The page's bytes, as built into the program.
const QByteArray& viewerPageHtml();

// The Content-Security-Policy the page is served with: nothing but its own
// inline script and style (named by their SHA-256), requests to its own
// origin, and no framing.
QByteArray viewerPagePolicy(const QByteArray& html);

// The whole answer to GET /.
SignalAnswer viewerPageAnswer();

} // namespace lumen
