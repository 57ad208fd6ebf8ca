#include "rtc/sdp_codecs.h"

#include <QStringList>

namespace lumen::rtc::detail {

namespace {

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

// H.264 we send: constrained baseline in packetization mode 1, which any
// baseline, main or high decoder accepts.
bool canSendH264(const std::map<QString, QString>& fmtp)
{
    auto pm = fmtp.find(QStringLiteral("packetization-mode"));
    if (pm == fmtp.end() || pm->second != QLatin1String("1"))
        return false;
    auto pl = fmtp.find(QStringLiteral("profile-level-id"));
    if (pl == fmtp.end())
        return true; // baseline by default
    const QString profile = pl->second.left(2).toLower();
    return profile == QLatin1String("42") || profile == QLatin1String("4d") || profile == QLatin1String("64");
}

} // namespace

QString SendCodec::padCaps() const
{
    QString caps = QStringLiteral("application/x-rtp,media=video,encoding-name=%1,clock-rate=%2,payload=%3")
                       .arg(name)
                       .arg(clockRate)
                       .arg(payloadType);
    for (const auto& [k, v] : fmtp)
        caps += QStringLiteral(",%1=(string)%2").arg(k, v);
    return caps;
}

Json SendCodec::toJson() const
{
    Json c = Json::object();
    c["payloadType"] = payloadType;
    c["mimeType"] = ("video/" + name).toStdString();
    c["clockRate"] = clockRate;
    QStringList parts;
    for (const auto& [k, v] : fmtp)
        parts << k + QLatin1Char('=') + v;
    if (!parts.isEmpty())
        c["sdpFmtpLine"] = parts.join(QLatin1Char(';')).toStdString();
    return c;
}

std::optional<SendCodec> chooseSendCodec(const GstSDPMedia* media)
{
    for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
        bool ok = false;
        const int pt = QString::fromUtf8(gst_sdp_media_get_format(media, i)).toInt(&ok);
        if (!ok)
            continue;
        QString name;
        int clock = 0;
        if (!rtpmap(media, pt, name, clock) || clock != 90000)
            continue;
        const auto fmtp = parseFmtp(media, pt);
        if (name == QLatin1String("H264") && canSendH264(fmtp)) {
            SendCodec c {name, pt, clock, {}};
            // Not the offer's profile-level-id: as a preference it would cap the
            // encoder at the offer's level (3.1 is too low for 1080p); with
            // level-asymmetry-allowed the sender's level is free anyway.
            for (const char* key : {"packetization-mode", "level-asymmetry-allowed"}) {
                auto it = fmtp.find(QString::fromLatin1(key));
                if (it != fmtp.end())
                    c.fmtp[it->first] = it->second;
            }
            return c;
        }
        if (name == QLatin1String("VP8"))
            return SendCodec {name, pt, clock, {}};
    }
    return std::nullopt;
}

QString receiveCodecCaps(const QString& kind)
{
    if (kind == QLatin1String("audio"))
        return QStringLiteral("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,"
                              "encoding-params=(string)2");
    const QString feedback = QStringLiteral(",rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
                                            "rtcp-fb-ccm-fir=(boolean)true");
    return QStringLiteral("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
                          "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
                          "level-asymmetry-allowed=(string)1")
        + feedback
        + QStringLiteral(";application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96") + feedback;
}

} // namespace lumen::rtc::detail
