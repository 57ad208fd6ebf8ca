#include "rtc/sdp_codecs.h"

#include "rtc/encoders.h"

#include <QStringList>

namespace lumen::rtc::detail {

namespace {

// The format parameters of one payload type ("a=fmtp:<pt> k=v;k=v"), keys
// in lower case. Values are raw offer text: check before use.
std::map<QString, QString> parseFmtp(const GstSDPMedia* media, int pt)
{
    std::map<QString, QString> out;
    const QString prefix = QString::number(pt) + QLatin1Char(' ');
    for (guint i = 0;; ++i) {
        const char* v = gst_sdp_media_get_attribute_val_n(media, "fmtp", i);
        if (!v)
            break;
        const QString text = QString::fromUtf8(v);
        if (!text.startsWith(prefix))
            continue;
        for (const auto& part : text.mid(prefix.size()).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const int eq = part.indexOf(QLatin1Char('='));
            if (eq > 0)
                out[part.left(eq).trimmed().toLower()] = part.mid(eq + 1).trimmed();
        }
    }
    return out;
}

// Encoding name and clock rate from the m-line's rtpmap for a payload type.
bool rtpmap(const GstSDPMedia* media, int pt, QString& name, int& clock)
{
    const QString prefix = QString::number(pt) + QLatin1Char(' ');
    for (guint i = 0;; ++i) {
        const char* v = gst_sdp_media_get_attribute_val_n(media, "rtpmap", i);
        if (!v)
            return false;
        const QString text = QString::fromUtf8(v);
        if (!text.startsWith(prefix))
            continue;
        const auto parts = text.mid(prefix.size()).trimmed().split(QLatin1Char('/'));
        name = parts.value(0).toUpper();
        clock = parts.value(1).toInt();
        return true;
    }
}

// How well an offered H.264 format takes what our encoders send: a
// constrained-baseline stream (no B-frames, no CABAC, no FMO/ASO) in
// packetization mode 1. Lower is better; nullopt when it cannot be sent.
//   0  constrained baseline exactly: profile_idc 42 with constraint_set1
//      (42e0xx, 42c0xx, 4240xx), 4d with constraint_set0, 58 with both;
//   1  baseline (42 without the flag, or no profile-level-id at all, whose
//      default is 42000a): a baseline decoder takes a constrained stream;
//   2  main (4d), 3 high (64, constrained high 640c included): their
//      decoders take a constrained-baseline stream too, since that profile
//      is a subset of both.
// Other profiles (extended without the flags, high 10 / 4:2:2 / 4:4:4) and
// packetization mode 0 (one NAL unit per packet, no fragmentation, which
// our payloader does not keep to) are not sent. The level is not matched:
// the encoder's level follows the picture size, and decoders of offers
// from browsers and from our own viewer take any level.
std::optional<int> h264Fit(const std::map<QString, QString>& fmtp)
{
    auto pm = fmtp.find(QStringLiteral("packetization-mode"));
    if (pm == fmtp.end() || pm->second != QLatin1String("1"))
        return std::nullopt;
    auto pl = fmtp.find(QStringLiteral("profile-level-id"));
    if (pl == fmtp.end())
        return 1;
    const QString& id = pl->second;
    if (id.size() != 6)
        return std::nullopt;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return std::nullopt;
    }
    const int profile = id.left(2).toInt(nullptr, 16);
    const int iop = id.mid(2, 2).toInt(nullptr, 16);
    const bool set0 = iop & 0x80, set1 = iop & 0x40;
    if ((profile == 0x42 && set1) || (profile == 0x4d && set0) || (profile == 0x58 && set0 && set1))
        return 0;
    if (profile == 0x42)
        return 1;
    if (profile == 0x4d)
        return 2;
    if (profile == 0x64)
        return 3;
    return std::nullopt;
}

// The payload types of an m-line that are numbers an RTP header can carry.
std::vector<int> payloadTypes(const GstSDPMedia* media)
{
    std::vector<int> out;
    for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
        bool ok = false;
        const int pt = QString::fromUtf8(gst_sdp_media_get_format(media, i)).toInt(&ok);
        if (ok && pt >= 0 && pt <= 127)
            out.push_back(pt);
    }
    return out;
}

} // namespace

GstCaps* SendCodec::makePadCaps() const
{
    GstCaps* caps = gst_caps_new_empty_simple("application/x-rtp");
    GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_set(s, "media", G_TYPE_STRING, media.toUtf8().constData(), "encoding-name", G_TYPE_STRING,
                      name.toUtf8().constData(), "clock-rate", G_TYPE_INT, clockRate, "payload", G_TYPE_INT,
                      payloadType, nullptr);
    if (media == QLatin1String("audio"))
        gst_structure_set(s, "encoding-params", G_TYPE_STRING, "2", nullptr); // stereo
    for (const auto& [k, v] : fmtp)
        gst_structure_set(s, k.toUtf8().constData(), G_TYPE_STRING, v.toUtf8().constData(), nullptr);
    if (transportCcId > 0)
        gst_structure_set(s, ("extmap-" + std::to_string(transportCcId)).c_str(), G_TYPE_STRING, kTransportCcUri,
                          nullptr);
    return caps;
}

QString SendCodec::padCaps() const
{
    GstCaps* caps = makePadCaps();
    gchar* text = gst_caps_to_string(caps);
    QString out = QString::fromUtf8(text);
    g_free(text);
    gst_caps_unref(caps);
    return out;
}

Json SendCodec::toJson() const
{
    Json c = Json::object();
    c["payloadType"] = payloadType;
    c["mimeType"] = (media + QLatin1Char('/') + (media == QLatin1String("audio") ? name.toLower() : name)).toStdString();
    c["clockRate"] = clockRate;
    QStringList parts;
    for (const auto& [k, v] : fmtp)
        parts << k + QLatin1Char('=') + v;
    if (!parts.isEmpty())
        c["sdpFmtpLine"] = parts.join(QLatin1Char(';')).toStdString();
    return c;
}

std::optional<SendCodec> chooseSendCodec(const GstSDPMedia* media, const std::vector<QString>& h264Encoders)
{
    std::optional<SendCodec> h264, vp8;
    int bestFit = 0;
    for (const int pt : payloadTypes(media)) {
        QString name;
        int clock = 0;
        if (!rtpmap(media, pt, name, clock) || clock != 90000)
            continue;
        if (name == QLatin1String("VP8")) {
            if (!vp8)
                vp8 = SendCodec {name, pt, clock, {}, QStringLiteral("vp8enc")};
            continue;
        }
        if (name != QLatin1String("H264") || h264Encoders.empty())
            continue;
        const auto fmtp = parseFmtp(media, pt);
        const auto fit = h264Fit(fmtp);
        if (!fit || (h264 && *fit >= bestFit))
            continue;
        bestFit = *fit;
        // Not the offer's profile-level-id: as a preference it would cap the
        // encoder at the offer's level (3.1 is too low for 1080p); with
        // level-asymmetry-allowed the sender's level is free anyway.
        h264 = SendCodec {name, pt, clock, {{QStringLiteral("packetization-mode"), QStringLiteral("1")}},
                          h264Encoders.front()};
        auto asym = fmtp.find(QStringLiteral("level-asymmetry-allowed"));
        if (asym != fmtp.end() && (asym->second == QLatin1String("0") || asym->second == QLatin1String("1")))
            h264->fmtp[asym->first] = asym->second;
    }
    auto chosen = h264 ? h264 : vp8;
    if (chosen)
        chosen->transportCcId = extensionId(media, kTransportCcUri);
    return chosen;
}

int extensionId(const GstSDPMedia* media, const char* uri)
{
    for (guint i = 0;; ++i) {
        const char* v = gst_sdp_media_get_attribute_val_n(media, "extmap", i);
        if (!v)
            return 0;
        const auto parts = QString::fromUtf8(v).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() < 2 || parts[1] != QLatin1String(uri))
            continue;
        bool ok = false;
        const int id = parts[0].section(QLatin1Char('/'), 0, 0).toInt(&ok);
        return ok && id >= 1 && id <= 14 ? id : 0;
    }
}

std::optional<SendCodec> chooseSendCodec(const GstSDPMedia* media)
{
    return chooseSendCodec(media, workingH264Encoders());
}

QString receiveCodecCaps(const QString& kind)
{
    if (kind == QLatin1String("audio"))
        // stereo=1: a sender that would send one channel by default (a
        // browser mixes its tracks down unless told) sends both.
        return QStringLiteral("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,"
                              "encoding-params=(string)2,stereo=(string)1");
    const QString feedback = QStringLiteral(",rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
                                            "rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-transport-cc=(boolean)true,extmap-%1=(string)\"%2\"")
                                 .arg(kTransportCcId)
                                 .arg(QLatin1String(kTransportCcUri));
    return QStringLiteral("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
                          "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
                          "level-asymmetry-allowed=(string)1")
        + feedback
        + QStringLiteral(";application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96") + feedback;
}

} // namespace lumen::rtc::detail
