#pragma once
// The LAN protocol: the announcement datagram, the exchange request and its
// answer, the candidate request, the PIN, and the JSON rules they share.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace lumen::protocol {

using Json = nlohmann::ordered_json;

inline constexpr quint16 kDiscoveryPort = 8888;
inline constexpr quint16 kSignalingPort = 1986;
inline constexpr const char* kBroadcastAddress = "255.255.255.255";
inline constexpr const char* kExchangePath = "/exchange";
inline constexpr const char* kIcePath = "/ice";
inline constexpr int kAnnouncePeriodMs = 1000;
// What every log line and every announcement shows in place of the PIN.
inline const QString kPinMask = QStringLiteral("******");

// Malformed input: bad UTF-8, bad JSON, not an object, a member of the wrong kind.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses UTF-8 JSON text strictly: malformed UTF-8 (overlong forms,
// surrogates, beyond U+10FFFF), a byte-order mark, a NUL byte, anything but
// whitespace after the value, and nesting deeper than kMaxJsonDepth are all
// errors (ProtocolError).
inline constexpr int kMaxJsonDepth = 64;
Json parseJson(const QByteArray& utf8);
// Whether bytes are well-formed UTF-8.
bool isValidUtf8(const QByteArray& bytes);
// Compact serialisation, members in insertion order.
QByteArray dump(const Json& value);

// What a member of an object holds. An integer is a JSON number written
// without fraction or exponent that fits 64 signed bits ("1.0" and "1e2" are
// floating; so is an integer too large for 64 bits).
enum class MemberKind { absent, null, text, integer, floating, boolean, object, array };
MemberKind memberKind(const Json& object, const char* name);

// Member readers. Absent and null both give nullopt; any other kind than the
// one asked for throws ProtocolError. `object` must be a JSON object.
std::optional<QString> textOrNull(const Json& object, const char* name);
std::optional<std::int64_t> integerOrNull(const Json& object, const char* name);
// Throws ProtocolError unless value is an object.
const Json& requireObject(const Json& value);

// --- PIN ---
// Six decimal digits, uniform over 100000..999999, from the system's CSPRNG.
// Throws when the system has no secure random source (never a weak PIN).
QString drawPin();
// The PIN for a stream of uniform 32-bit values: rejection sampling, so that
// every PIN is equally likely (drawPin feeds it the system's random source).
QString pinFromRandom(const std::function<std::uint32_t()>& next);
// True only when the member "pin" of request is JSON text equal to sessionPin.
bool pinMatches(const Json& request, const std::optional<QString>& sessionPin);

// --- announcement {"ip","pin"} ---
struct Announcement {
    QString ip;
    QString pin;
};
QByteArray buildAnnouncement(const QString& ip, const QString& pin);
// nullopt when "ip" or "pin" is absent or null; throws ProtocolError when the
// datagram is not UTF-8 JSON of an object or a member has another kind.
std::optional<Announcement> parseAnnouncement(const QByteArray& datagram);

// --- exchange request {"pin","sdp"} and answer {"sdp","type"} ---
QByteArray buildExchangeRequest(const QString& pin, const QString& sdp);
QByteArray buildExchangeAnswer(const QString& sdp, const QString& type);
struct DescriptionFields {
    std::optional<QString> sdp;
    std::optional<QString> type;
};
// "sdp" and "type" each text, null or absent; throws otherwise, or when the
// value is not an object.
DescriptionFields parseExchangeAnswer(const Json& body);

// --- candidate request {"pin","candidate","sdpMid","sdpMLineIndex"} ---
struct CandidateFields {
    std::optional<QString> candidate;
    std::optional<QString> sdpMid;
    std::optional<std::int64_t> sdpMLineIndex;
};
QByteArray buildCandidateRequest(const QString& pin, const CandidateFields& candidate);
// Reads the three members (text/null, text/null, integer/null); throws otherwise.
CandidateFields parseCandidateFields(const Json& request);

// Whether text is an IPv4 address in dotted decimal form (four numbers
// 0..255 without sign, blank or leading zero).
bool isDottedIPv4(const QString& text);

// A sharer's address as a user types it: an IPv4 address in dotted decimal
// form or a host name, optionally followed by ":1986" (no other port), and
// nothing else: no scheme, path, query or user part.
inline constexpr int kMaxTypedAddress = 253 + 5; // the longest host name, and ":1986"
struct TypedAddress {
    enum class Problem { none, empty, tooLong, notJustAnAddress, otherPort, malformed };
    Problem problem = Problem::none;
    QString host; // when there is no problem: the address, or the host name in lower case
};
// Surrounding white space is ignored.
TypedAddress parseTypedAddress(const QString& text);

// "http://<ip>:1986<path>". Throws ProtocolError unless ip is a dotted
// decimal IPv4 address, so that announced text never steers a request to a
// host name, a user-info part or another port.
QString signalingUrl(const QString& ip, const char* path);

} // namespace lumen::protocol
