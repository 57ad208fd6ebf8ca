#pragma once
// The bodies of the two signalling requests, read from the bytes received.
// Pure functions of their arguments (no I/O, no state), so that they can be
// driven with arbitrary bytes.
#include "protocol/protocol.h"

#include <QByteArray>

namespace lumen {

// The body as UTF-8 text: re-encoded when the content type names another
// character set; throws when that character set is unknown or the body is
// not valid in it.
QByteArray bodyAsUtf8(const QByteArray& body, const QByteArray& contentType);

struct SignalBody {
    protocol::Json json; // always a JSON object
    // What the request sent in place of the PIN, as compact JSON of its
    // "pin" member ("" when absent): equal bytes are the same guess.
    QByteArray guess;
};

// An exchange body: a JSON object. Throws otherwise. Its "sdp" is read only
// once the PIN matched.
SignalBody parseExchangeBody(const QByteArray& body, const QByteArray& contentType);

struct CandidateBody : SignalBody {
    protocol::CandidateFields fields;
};

// A candidate body: a JSON object whose "candidate" and "sdpMid" are text or
// null and whose "sdpMLineIndex" is an integer or null. Throws otherwise,
// whatever its "pin" holds: the shape is checked before the PIN.
CandidateBody parseCandidateBody(const QByteArray& body, const QByteArray& contentType);

} // namespace lumen
