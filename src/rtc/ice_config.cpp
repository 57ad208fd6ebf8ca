/*
 * Configures ICE on a WebRTC element through its GObject properties and signals, and reads and
 * extends the candidate text that goes with it. The element functions look up what they need on
 * the object passed in and keep nothing between calls. The candidate functions work on strings
 * alone, so they need no element and no particular order of calls.
 */
#include "rtc/ice_config.h"

#include "rtc/ice_candidates.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace lumen::rtc::detail {

namespace {

// The pace of ICE's connectivity checks (timer Ta), in ms: the shortest
// that ICE allows.
constexpr guint kIcePacingMs = 5;

} // namespace

void tuneIce(GstElement* webrtc)
{
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    // Setting a property the class lacks only logs a warning, so each optional one is looked up
    // first and passed over when absent.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
        g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "stun-pacing-timer"))
            g_object_set(agent, "stun-pacing-timer", kIcePacingMs, nullptr);
        // g_object_get returned a reference of our own for each object, so both are dropped here;
        // the element keeps its own.
        g_object_unref(agent);
    }
    g_object_unref(ice);
}

void applyIceServers(GstElement* webrtc, const Json& configuration)
{
    if (!configuration.is_object() || !configuration.contains("iceServers"))
        return;
    const Json& servers = configuration["iceServers"];
    if (!servers.is_array())
        throw EngineError("iceServers must be a list");
    for (const auto& server : servers) {
        if (!server.is_object() || !server.contains("urls"))
            continue;
        // A single string and a list are both accepted: "stun:a" becomes ["stun:a"], and one loop
        // serves both.
        Json urls = server["urls"].is_array() ? server["urls"] : Json::array({server["urls"]});
        for (const auto& u : urls) {
            if (!u.is_string())
                continue;
            QString url = QString::fromStdString(u.get<std::string>());
            if (url.startsWith(QLatin1String("stun:"))) {
                url.replace(0, 5, QStringLiteral("stun://"));
                // The property holds one value, so the last STUN URL in the configuration wins,
                // whereas TURN servers are added one by one.
                g_object_set(webrtc, "stun-server", url.toUtf8().constData(), nullptr);
            } else if (url.startsWith(QLatin1String("turn:")) || url.startsWith(QLatin1String("turns:"))) {
                const bool secure = url.startsWith(QLatin1String("turns:"));
                const QString host = url.mid(secure ? 6 : 5);
                const QString user = QString::fromStdString(server.value("username", std::string()));
                const QString pass = QString::fromStdString(server.value("credential", std::string()));
                // User and password are percent-encoded so that ":" or "@" in them cannot split
                // the URL: "a:b" becomes "a%3Ab". All four arguments go in one arg() call, because
                // chained calls could take such a "%3" for a place marker.
                const QString turn = QStringLiteral("%1://%2:%3@%4")
                                         .arg(secure ? QStringLiteral("turns") : QStringLiteral("turn"),
                                              QString::fromUtf8(QUrl::toPercentEncoding(user)),
                                              QString::fromUtf8(QUrl::toPercentEncoding(pass)), host);
                gboolean ok = FALSE;
                g_signal_emit_by_name(webrtc, "add-turn-server", turn.toUtf8().constData(), &ok);
            }
        }
    }
}

} // namespace lumen::rtc::detail

namespace lumen::rtc {

bool candidateAddressIsName(const QString& candidate)
{
    // candidate:<foundation> <component> <transport> <priority> <address> <port> typ …
    const QStringList fields = candidate.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.size() < 5)
        return false; // malformed: left to the engine to refuse
    static const QRegularExpression ipv4(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"));
    // At least one colon is required, so a name made of hex letters and dots, such as "dead.beef",
    // does not match; a zone suffix like "%eth0" does.
    static const QRegularExpression ipv6(QStringLiteral("^[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*(%[0-9A-Za-z_.-]+)?$"));
    const QString& address = fields[4];
    return !ipv4.match(address).hasMatch() && !ipv6.match(address).hasMatch();
}

} // namespace lumen::rtc

namespace lumen::rtc {

QString sdpWithCandidates(const QString& sdp, const std::vector<QStringList>& candidatesPerMedia)
{
    // Sections: the session part, then one per "m=" line.
    const QString eol = sdp.contains(QLatin1String("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QStringList lines = sdp.split(eol);
    // Text ending in a line break splits into a last empty string. It is removed so that
    // candidates follow the last real line, and the break is put back at the end.
    const bool endsWithEol = !lines.isEmpty() && lines.last().isEmpty();
    if (endsWithEol)
        lines.removeLast();
    QStringList out;
    // Stays -1 through the session part, which therefore gets no candidates.
    int media = -1;
    auto closeSection = [&] {
        if (media >= 0 && std::size_t(media) < candidatesPerMedia.size())
            for (const QString& c : candidatesPerMedia[std::size_t(media)])
                out << QStringLiteral("a=") + c;
    };
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("m="))) {
            closeSection();
            ++media;
        }
        out << line;
    }
    // No "m=" line follows the last description, so it is closed here.
    closeSection();
    return out.join(eol) + (endsWithEol ? eol : QString());
}

} // namespace lumen::rtc
