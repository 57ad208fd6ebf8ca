#pragma once
// SDP filtering for tests and benchmarks that shape an offer.
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

namespace testsupport {

// The offer with only the named codec left on its video m-line (unchanged
// when no codec is named), as a viewer that offers one codec would send it.
inline QString keepOnlyVideoCodec(const QString& sdp, const QString& codec)
{
    if (codec.isEmpty())
        return sdp;
    const QStringList lines = sdp.split(QStringLiteral("\r\n"));
    QSet<QString> keep;
    static const QRegularExpression rtpmap(QStringLiteral("^a=rtpmap:(\\d+) ([^/]+)/"));
    bool video = false;
    for (const auto& l : lines) {
        if (l.startsWith(QLatin1String("m=")))
            video = l.startsWith(QLatin1String("m=video"));
        auto m = rtpmap.match(l);
        if (video && m.hasMatch() && m.captured(2).compare(codec, Qt::CaseInsensitive) == 0)
            keep.insert(m.captured(1));
    }
    static const QRegularExpression ptLine(QStringLiteral("^a=(rtpmap|fmtp|rtcp-fb):(\\d+) "));
    QStringList out;
    video = false;
    for (const auto& l : lines) {
        if (l.startsWith(QLatin1String("m="))) {
            video = l.startsWith(QLatin1String("m=video"));
            if (video) {
                auto parts = l.split(QLatin1Char(' '));
                QStringList head = parts.mid(0, 3);
                for (const auto& pt : parts.mid(3))
                    if (keep.contains(pt))
                        head << pt;
                out << head.join(QLatin1Char(' '));
                continue;
            }
        }
        auto m = ptLine.match(l);
        if (video && m.hasMatch() && !keep.contains(m.captured(2)))
            continue;
        out << l;
    }
    return out.join(QStringLiteral("\r\n"));
}

} // namespace testsupport
