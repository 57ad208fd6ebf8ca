/*
 * Decides from two request headers whether a request is addressed to this machine and comes from
 * its own page. hostNamesUs checks the name against the machine's addresses; originIsUs only
 * compares Origin with Host, so it says nothing about whether that host is ours.
 */
#include "services/request_origin.h"

#include <QRegularExpression>

namespace lumen {

namespace {

// "a.b.c.d" with four decimal parts from 0 to 255; anything else
// (names, short forms such as "127.1", IPv6) is not an address of ours.
bool dottedQuad(const QByteArray& name, QHostAddress& out)
{
    static const QRegularExpression shape(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"));
    const QString text = QString::fromLatin1(name);
    if (!shape.match(text).hasMatch())
        return false;
    for (const QString& part : text.split(QLatin1Char('.')))
        if (part.toInt() > 255 || (part.size() > 1 && part.startsWith(QLatin1Char('0'))))
            return false; // leading zeros read as octal by some resolvers
    return out.setAddress(text);
}

} // namespace

bool hostNamesUs(const QByteArray& host, const QList<QHostAddress>& own)
{
    if (host.isEmpty())
        return true;
    QByteArray name = host.toLower();
    const qsizetype colon = name.lastIndexOf(':');
    if (colon >= 0) {
        const QByteArray port = name.mid(colon + 1);
        bool ok = false;
        const uint n = port.toUInt(&ok);
        if (!ok || n == 0 || n > 65535 || port.startsWith('+'))
            return false;
        name = name.left(colon);
    }
    if (name == "localhost")
        return true;
    QHostAddress address;
    if (!dottedQuad(name, address))
        return false;
    if (address.isLoopback())
        return true;
    for (const QHostAddress& a : own) {
        bool ok = false;
        const quint32 mine = a.toIPv4Address(&ok);
        if (ok && mine == address.toIPv4Address())
            return true;
    }
    return false;
}

bool originIsUs(const QByteArray& origin, const QByteArray& host)
{
    if (origin.isEmpty())
        return true;
    if (host.isEmpty())
        return false;
    return origin.toLower() == "http://" + host.toLower();
}

} // namespace lumen
