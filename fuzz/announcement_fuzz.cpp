// The announcement datagram as a viewer reads it: any bytes in, either an
// announcement, an ignored one, or a ProtocolError; nothing else escapes.
// What is accepted survives a rebuild unchanged, and only a dotted IPv4
// "ip" can become a signalling URL.
#include "fuzz_check.h"

#include "protocol/protocol.h"

#include <cstdint>

using namespace lumen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char*>(data), qsizetype(size));
    std::optional<protocol::Announcement> a;
    try {
        a = protocol::parseAnnouncement(datagram);
    } catch (const protocol::ProtocolError&) {
        // Malformed: it must be something the JSON rules refuse, or not an
        // object, or a member of another kind.
        return 0;
    }
    // Whatever was accepted is well-formed UTF-8 JSON.
    FUZZ_CHECK(protocol::isValidUtf8(datagram));
    if (!a)
        return 0;
    const auto again = protocol::parseAnnouncement(protocol::buildAnnouncement(a->ip, a->pin));
    FUZZ_CHECK(again && again->ip == a->ip && again->pin == a->pin);

    if (protocol::isDottedIPv4(a->ip)) {
        FUZZ_CHECK(a->ip.size() >= 7 && a->ip.size() <= 15);
        const QString url = protocol::signalingUrl(a->ip, protocol::kIcePath);
        FUZZ_CHECK(url == QStringLiteral("http://") + a->ip + QStringLiteral(":1986/ice"));
    } else {
        bool refused = false;
        try {
            protocol::signalingUrl(a->ip, protocol::kExchangePath);
        } catch (const protocol::ProtocolError&) {
            refused = true;
        }
        FUZZ_CHECK(refused);
    }
    return 0;
}
