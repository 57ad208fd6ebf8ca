// The bodies of the two signalling requests as the sharer reads them, in the
// handlers' order: bytes and content type -> UTF-8 text -> JSON object ->
// PIN comparison -> the exchange's "sdp" and the candidate's members.
// Input: the content type, a newline, then the body (no newline within the
// first 256 bytes: no content type, all body).
// Every refusal is one of the documented errors; what is accepted is
// well-formed, survives a round trip, and the PIN matches only as text.
#include "fuzz_check.h"

#include "protocol/protocol.h"

#if __has_include("services/signal_bodies.h")
#include "services/signal_bodies.h"
#define LUMEN_SIGNAL_BODIES 1
#else
#include "services/signaling_endpoint.h"
#endif

#include <cstdint>

using namespace lumen;

namespace {

QByteArray decodeBody(const QByteArray& body, const QByteArray& contentType)
{
#ifdef LUMEN_SIGNAL_BODIES
    return bodyAsUtf8(body, contentType);
#else
    SignalRequest request;
    request.body = body;
    request.contentType = contentType;
    return bodyAsUtf8(request);
#endif
}

#ifdef LUMEN_SIGNAL_BODIES
// The handlers' own readers agree with the member rules below: an exchange
// body is any object, a candidate body one whose three members have their
// kinds; the guess is the "pin" member's JSON, empty when absent.
void checkHandlerReaders(const QByteArray& body, const QByteArray& contentType, const protocol::Json& object,
                         bool wellShaped)
{
    const QByteArray guess = object.contains("pin") ? protocol::dump(object["pin"]) : QByteArray();
    const SignalBody exchange = parseExchangeBody(body, contentType);
    FUZZ_CHECK(exchange.json == object && exchange.guess == guess);
    try {
        const CandidateBody candidate = parseCandidateBody(body, contentType);
        FUZZ_CHECK(wellShaped && candidate.json == object && candidate.guess == guess);
    } catch (const protocol::ProtocolError&) {
        FUZZ_CHECK(!wellShaped);
    }
}
#endif

const QString kPin = QStringLiteral("123456");

bool isTextNullOrAbsent(protocol::MemberKind k)
{
    return k == protocol::MemberKind::text || k == protocol::MemberKind::null || k == protocol::MemberKind::absent;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype nl = input.left(256).indexOf('\n');
    const QByteArray contentType = nl < 0 ? QByteArray() : input.left(nl);
    const QByteArray raw = nl < 0 ? input : input.mid(nl + 1);

    QByteArray utf8;
    try {
        utf8 = decodeBody(raw, contentType);
    } catch (const std::runtime_error&) {
        return 0; // an unknown character set, or bytes invalid in it
    }
    if (!contentType.toLower().contains("charset"))
        FUZZ_CHECK(utf8 == raw);

    protocol::Json body;
    try {
        body = protocol::requireObject(protocol::parseJson(utf8));
    } catch (const protocol::ProtocolError&) {
        return 0;
    }
    FUZZ_CHECK(protocol::isValidUtf8(utf8));
    FUZZ_CHECK(body.is_object());
    FUZZ_CHECK(protocol::parseJson(protocol::dump(body)) == body);

    // The PIN: only JSON text with exactly the session PIN's characters.
    const bool match = protocol::pinMatches(body, kPin);
    FUZZ_CHECK(!protocol::pinMatches(body, std::nullopt));
    const auto pinKind = protocol::memberKind(body, "pin");
    FUZZ_CHECK(match == (pinKind == protocol::MemberKind::text && body["pin"].get<std::string>() == "123456"));

    // /exchange: "sdp" is text or null.
    try {
        const auto sdp = protocol::textOrNull(body, "sdp");
        FUZZ_CHECK(isTextNullOrAbsent(protocol::memberKind(body, "sdp")));
        FUZZ_CHECK(sdp.has_value() == (protocol::memberKind(body, "sdp") == protocol::MemberKind::text));
    } catch (const protocol::ProtocolError&) {
        FUZZ_CHECK(!isTextNullOrAbsent(protocol::memberKind(body, "sdp")));
    }

    // /ice: the shape of the three candidate members.
    const auto indexKind = protocol::memberKind(body, "sdpMLineIndex");
    const bool wellShaped = isTextNullOrAbsent(protocol::memberKind(body, "candidate"))
        && isTextNullOrAbsent(protocol::memberKind(body, "sdpMid"))
        && (indexKind == protocol::MemberKind::integer || indexKind == protocol::MemberKind::null
            || indexKind == protocol::MemberKind::absent);
    try {
        const auto fields = protocol::parseCandidateFields(body);
        FUZZ_CHECK(wellShaped);
        FUZZ_CHECK(fields.sdpMLineIndex.has_value() == (indexKind == protocol::MemberKind::integer));
        // What a viewer would send for these fields reads back the same.
        const auto again = protocol::parseCandidateFields(
            protocol::parseJson(protocol::buildCandidateRequest(kPin, fields)));
        FUZZ_CHECK(again.candidate == fields.candidate && again.sdpMid == fields.sdpMid
                   && again.sdpMLineIndex == fields.sdpMLineIndex);
    } catch (const protocol::ProtocolError&) {
        FUZZ_CHECK(!wellShaped);
    }
#ifdef LUMEN_SIGNAL_BODIES
    checkHandlerReaders(raw, contentType, body, wellShaped);
#endif
    return 0;
}
