/*
 * Turns the messages of the LAN protocol into JSON bytes and back, draws and compares PINs, and
 * decides what counts as an address. Received bytes pass through the strict parser first; the
 * member readers then take typed values out of the result, so that a wrong kind surfaces as
 * ProtocolError while an absent or null member becomes nullopt. Outgoing messages are built as
 * ordered objects and go through one serialiser. The functions share no state. Typed addresses are
 * reported by problem instead of by exception, and building a URL accepts only dotted IPv4, so a
 * host name has to become an address before that.
 */
#include "protocol/protocol.h"

#include <QStringList>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace lumen::protocol {

namespace {

// The value must already be known to be a string: get_ref throws the JSON library's own exception
// otherwise, not ProtocolError. Passing the size keeps text after an embedded U+0000, which an
// escape in the JSON can produce.
QString fromJsonText(const Json& value)
{
    const auto& s = value.get_ref<const std::string&>();
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string toJsonText(const QString& text)
{
    return text.toStdString(); // UTF-8
}

// An unset value is written as an explicit null, so the member is always present in the message;
// textOrNull reads both forms alike.
Json textOrJsonNull(const std::optional<QString>& text)
{
    return text ? Json(toJsonText(*text)) : Json(nullptr);
}

std::string memberName(const char* name)
{
    return std::string("member \"") + name + "\"";
}

} // namespace

// --- JSON rules ----------------------------------------------------------------

bool isValidUtf8(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p++;
        if (c < 0x80)
            continue;
        int extra;
        // Only the first continuation byte ever has a narrower range; the lead byte decides it.
        // For example E0 80 80 fails because 80 is below A0, while E2 82 AC passes with the
        // default range.
        unsigned char lo = 0x80, hi = 0xBF; // range of the first continuation byte
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0)
                lo = 0xA0; // no overlong three-byte forms
            else if (c == 0xED)
                hi = 0x9F; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0)
                lo = 0x90; // no overlong four-byte forms
            else if (c == 0xF4)
                hi = 0x8F; // nothing beyond U+10FFFF
        } else {
            return false; // stray continuation byte, C0, C1, F5..FF
        }
        // p is already past the lead byte, so this compares only the continuation bytes still
        // needed; a sequence cut off at the end is refused before anything beyond the buffer is
        // read.
        if (end - p < extra)
            return false;
        if (*p < lo || *p > hi)
            return false;
        // Starts at 1 because p[0] was held against lo and hi above.
        for (int i = 1; i < extra; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return false;
        p += extra;
    }
    return true;
}

Json parseJson(const QByteArray& utf8)
{
    if (!isValidUtf8(utf8))
        throw ProtocolError("malformed UTF-8");
    // The JSON library would skip a leading byte-order mark silently, so it has to be refused
    // before parsing.
    if (utf8.startsWith("\xEF\xBB\xBF"))
        throw ProtocolError("not JSON: byte-order mark");
    if (utf8.contains('\0'))
        throw ProtocolError("not JSON: NUL byte");
    try {
        // The callback only limits the nesting; it keeps every value. The
        // depth of a container's start event counts the containers around it.
        return Json::parse(utf8.cbegin(), utf8.cend(), [](int depth, Json::parse_event_t event, Json&) {
            const bool opens =
                event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
            // The outermost container has depth 0, so the 64th nested one arrives with depth 63
            // and passes; the 65th has depth 64 and is refused. ProtocolError is no
            // Json::exception, so it leaves through the catch below unchanged.
            if (opens && depth >= kMaxJsonDepth)
                throw ProtocolError("not JSON: nested too deeply");
            return true;
        });
    } catch (const Json::exception& e) {
        throw ProtocolError(std::string("not JSON: ") + e.what());
    }
}

QByteArray dump(const Json& value)
{
    try {
        // Indent -1 puts everything on one line, and false leaves non-ASCII characters as UTF-8
        // instead of escaping them. The strict handler throws on a string that is not valid UTF-8
        // rather than replacing bytes.
        return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::strict));
    } catch (const Json::exception& e) {
        throw ProtocolError(std::string("cannot serialise: ") + e.what());
    }
}

const Json& requireObject(const Json& value)
{
    if (!value.is_object())
        throw ProtocolError("not a JSON object");
    return value;
}

MemberKind memberKind(const Json& object, const char* name)
{
    // Without the object check, find on an array or a number would return end, and the member
    // would pass for absent instead of raising an error.
    const auto it = requireObject(object).find(name);
    if (it == object.end())
        return MemberKind::absent;
    switch (it->type()) {
    case Json::value_t::null:
        return MemberKind::null;
    case Json::value_t::string:
        return MemberKind::text;
    case Json::value_t::number_integer:
        return MemberKind::integer;
    // The parser stores non-negative integers as unsigned, so ordinary values such as 5 come this
    // way. 9223372036854775807 is still an integer; one more counts as floating, which keeps
    // integerOrNull from wrapping it to a negative number.
    case Json::value_t::number_unsigned:
        return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? MemberKind::integer
                   : MemberKind::floating;
    case Json::value_t::number_float:
        return MemberKind::floating;
    case Json::value_t::boolean:
        return MemberKind::boolean;
    case Json::value_t::object:
        return MemberKind::object;
    case Json::value_t::array:
        return MemberKind::array;
    // Neither kind comes from parsed JSON text; they exist only for values made in code.
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    throw ProtocolError(memberName(name) + " is of an unknown kind");
}

std::optional<QString> textOrNull(const Json& object, const char* name)
{
    switch (memberKind(object, name)) {
    case MemberKind::absent:
    case MemberKind::null:
        return std::nullopt;
    case MemberKind::text:
        return fromJsonText(object.at(name));
    default:
        throw ProtocolError(memberName(name) + " is neither text nor null");
    }
}

std::optional<std::int64_t> integerOrNull(const Json& object, const char* name)
{
    switch (memberKind(object, name)) {
    case MemberKind::absent:
    case MemberKind::null:
        return std::nullopt;
    case MemberKind::integer:
        return object.at(name).get<std::int64_t>();
    default:
        throw ProtocolError(memberName(name) + " is neither an integer nor null");
    }
}

// --- PIN -------------------------------------------------------------------------

namespace {

// Fills buf from the operating system's cryptographically secure source:
// getrandom(2), or /dev/urandom on a kernel without it. Throws when neither
// works; a PIN is never drawn from anything weaker.
void secureRandomBytes(void* buf, std::size_t size)
{
    auto* out = static_cast<unsigned char*>(buf);
    std::size_t got = 0;
    while (got < size) {
        // May deliver fewer bytes than asked, hence the running count and the loop.
        const ssize_t n = ::getrandom(out + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Leaves the loop with got below size, which is what sends control on to /dev/urandom.
        if (n < 0 && errno == ENOSYS)
            break;
        throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    if (got == size)
        return;

    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "/dev/urandom");
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Saved before close, which may overwrite errno. A read of 0 bytes sets no errno, so EIO
        // stands in for it.
        const int error = n < 0 ? errno : EIO;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "/dev/urandom");
    }
    ::close(fd);
}

} // namespace

QString pinFromRandom(const std::function<std::uint32_t()>& next)
{
    // Of the 4294967296 possible values, 4772 full spans fit, so kLimit is 4294800000. Taking the
    // 167296 values above it as well would make the lowest PINs slightly more likely. For example
    // 1234567 leaves the remainder 334567 and gives PIN 434567.
    constexpr std::uint64_t kSpan = 900000; // 100000..999999
    // The largest multiple of kSpan that 32 bits can hold; values at or above
    // it are drawn again, so that every remainder is equally likely.
    constexpr std::uint64_t kLimit = (std::uint64_t{1} << 32) / kSpan * kSpan;
    for (;;) {
        const std::uint64_t v = next();
        if (v < kLimit)
            return QString::number(100000 + v % kSpan);
    }
}

QString drawPin()
{
    return pinFromRandom([] {
        std::uint32_t v;
        // A failure throws out through pinFromRandom, so no PIN results.
        secureRandomBytes(&v, sizeof v);
        return v;
    });
}

bool pinMatches(const Json& request, const std::optional<QString>& sessionPin)
{
    // Without a session PIN nothing matches, not even a request that lacks the member. Unlike the
    // member readers this never throws for a wrong kind: the number 123456 simply does not match
    // the text "123456".
    if (!sessionPin || !request.is_object())
        return false;
    const auto it = request.find("pin");
    if (it == request.end() || !it->is_string())
        return false;
    const auto& given = it->get_ref<const std::string&>();
    const std::string expected = toJsonText(*sessionPin);
    // Equal lengths also keep the index below within both strings.
    if (given.size() != expected.size())
        return false;
    // Compared without an early exit, so the time taken tells nothing of
    // how many leading characters were right.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return diff == 0;
}

// --- messages ----------------------------------------------------------------------

QByteArray buildAnnouncement(const QString& ip, const QString& pin)
{
    Json j = Json::object();
    j["ip"] = toJsonText(ip);
    j["pin"] = toJsonText(pin);
    return dump(j);
}

std::optional<Announcement> parseAnnouncement(const QByteArray& datagram)
{
    const Json j = parseJson(datagram);
    requireObject(j);
    // Both kinds are checked before presence: a member of another kind makes
    // the datagram malformed even when the other member is missing.
    auto ip = textOrNull(j, "ip");
    auto pin = textOrNull(j, "pin");
    // Empty text counts as present. Whether ip is an address is not checked here; signalingUrl
    // does that.
    if (!ip || !pin)
        return std::nullopt;
    return Announcement{*ip, *pin};
}

QByteArray buildExchangeRequest(const QString& pin, const QString& sdp)
{
    Json j = Json::object();
    j["pin"] = toJsonText(pin);
    j["sdp"] = toJsonText(sdp);
    return dump(j);
}

QByteArray buildExchangeAnswer(const QString& sdp, const QString& type)
{
    Json j = Json::object();
    j["sdp"] = toJsonText(sdp);
    j["type"] = toJsonText(type);
    return dump(j);
}

// A missing member is not an error here; the caller gets nullopt and decides.
DescriptionFields parseExchangeAnswer(const Json& body)
{
    requireObject(body);
    DescriptionFields f;
    f.sdp = textOrNull(body, "sdp");
    f.type = textOrNull(body, "type");
    return f;
}

QByteArray buildCandidateRequest(const QString& pin, const CandidateFields& candidate)
{
    Json j = Json::object();
    j["pin"] = toJsonText(pin);
    j["candidate"] = textOrJsonNull(candidate.candidate);
    j["sdpMid"] = textOrJsonNull(candidate.sdpMid);
    j["sdpMLineIndex"] = candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr);
    return dump(j);
}

// Other members are ignored, including the PIN, which pinMatches compares separately. The index is
// not range-checked: -1 comes through as given.
CandidateFields parseCandidateFields(const Json& request)
{
    requireObject(request);
    CandidateFields f;
    f.candidate = textOrNull(request, "candidate");
    f.sdpMid = textOrNull(request, "sdpMid");
    f.sdpMLineIndex = integerOrNull(request, "sdpMLineIndex");
    return f;
}

// --- addresses -----------------------------------------------------------------------

bool isDottedIPv4(const QString& text)
{
    // Empty parts are kept by split, so "1..2.3" has four parts and fails on the empty one, and
    // "1.2.3.4." has five.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return false;
        // Compared with ASCII digits because QChar::isDigit also accepts the digits of other
        // scripts.
        for (QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        // A lone "0" is fine, but "010" is refused, since some address parsers read it as octal 8.
        if (part.size() > 1 && part.front() == QLatin1Char('0'))
            return false;
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

namespace {

// A host name of letters, digits and hyphens in labels of 1 to 63, at most
// 253 long, whose last label is not a number (that would be an address).
bool isHostName(const QString& name)
{
    if (name.isEmpty() || name.size() > 253)
        return false;
    const QStringList labels = name.split(QLatin1Char('.'));
    // Capitals fail here, so the caller lowers the case first. A trailing dot leaves an empty last
    // label and fails too.
    for (const QString& label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.front() == QLatin1Char('-')
            || label.back() == QLatin1Char('-'))
            return false;
        for (QChar c : label) {
            const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                || c == QLatin1Char('-');
            if (!ok)
                return false;
        }
    }
    bool numeric = true;
    for (QChar c : labels.back())
        numeric = numeric && c.isDigit();
    return !numeric;
}

} // namespace

// The first problem found is the one reported, so the order of the checks decides the answer.
TypedAddress parseTypedAddress(const QString& text)
{
    using Problem = TypedAddress::Problem;
    const QString typed = text.trimmed();
    if (typed.isEmpty())
        return {Problem::empty, {}};
    if (typed.size() > kMaxTypedAddress)
        return {Problem::tooLong, {}};
    for (const char* part : {"://", "/", "@", "?", "#", "\\"}) {
        if (typed.contains(QLatin1String(part)))
            return {Problem::notJustAnAddress, {}};
    }
    QString host = typed.toLower();
    const qsizetype colon = host.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        const QString port = host.mid(colon + 1);
        host.truncate(colon);
        // A second colon, as in the IPv6 address "fe80::1", is malformed rather than another port.
        if (port.contains(QLatin1Char(':')))
            return {Problem::malformed, {}};
        // Compared as text: "pc:" and "pc:01986" both count as another port.
        if (port != QLatin1String("1986"))
            return {Problem::otherPort, {}};
    }
    // Anything made only of digits and dots must be a full IPv4 address, so "192.168.1" is
    // malformed. An empty host, as from ":1986", goes to isHostName, which refuses it.
    bool digitsAndDots = !host.isEmpty();
    for (QChar c : host)
        digitsAndDots = digitsAndDots && (c.isDigit() || c == QLatin1Char('.'));
    const bool valid = digitsAndDots ? isDottedIPv4(host) : isHostName(host);
    if (!valid)
        return {Problem::malformed, {}};
    return {Problem::none, host};
}

QString signalingUrl(const QString& ip, const char* path)
{
    // The refused text is cut to 64 characters, so a long announced value cannot swell the
    // message.
    if (!isDottedIPv4(ip))
        throw ProtocolError("not an IPv4 address: " + ip.left(64).toStdString());
    return QStringLiteral("http://%1:%2%3").arg(ip).arg(kSignalingPort).arg(QLatin1String(path));
}

} // namespace lumen::protocol
