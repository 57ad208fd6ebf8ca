#pragma once
// Helpers for tests that run on a host of the sandbox LAN (tests/in-lan.sh)
// and start programs on the other hosts.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>

namespace lanhosts {

// True inside tests/in-lan.sh, which names the host and the LAN.
inline bool inLan()
{
    return qEnvironmentVariableIsSet("LUMEN_LAN_HOST") && qEnvironmentVariableIsSet("LAN_SANDBOX");
}

inline QString tool()
{
    const QString t = qEnvironmentVariable("LAN_SANDBOX_TOOL");
    return t.isEmpty() ? QStringLiteral(LUMEN_SOURCE_DIR "/../shared/tools/lan-sandbox") : t;
}

inline QStringList execArgs(int host, const QString& program, const QStringList& args)
{
    return QStringList{QStringLiteral("--name"), qEnvironmentVariable("LAN_SANDBOX"), QStringLiteral("exec"),
                       QString::number(host), program}
        + args;
}

// Host i's address on the LAN.
inline QString hostIp(int host)
{
    QProcess p;
    p.start(tool(), {QStringLiteral("--name"), qEnvironmentVariable("LAN_SANDBOX"), QStringLiteral("ip"),
                     QString::number(host)});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Runs a program on a host to its end; returns its exit code (-1 when it
// could not run or timed out).
inline int runOn(int host, const QString& program, const QStringList& args, int timeoutMs = 20000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(tool(), execArgs(host, program, args));
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Starts a program on a host and leaves it running; the caller stops it.
inline std::unique_ptr<QProcess> startOn(int host, const QString& program, const QStringList& args,
                                         const QStringList& env = {})
{
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::SeparateChannels);
    QStringList full = execArgs(host, QStringLiteral("env"), env + QStringList{program} + args);
    p->start(tool(), full);
    p->waitForStarted(10000);
    return p;
}

// Sends UDP datagrams from another host of the LAN, to the broadcast address
// unless `to` is given, with a pause of gapMs between them (udp_send's own
// when negative).
inline int sendDatagrams(int fromHost, const QList<QByteArray>& payloads, const QString& to = {}, int gapMs = -1)
{
    QStringList args;
    if (!to.isEmpty())
        args << QStringLiteral("--to") << to;
    if (gapMs >= 0)
        args << QStringLiteral("--gap") << QString::number(gapMs);
    for (const auto& p : payloads)
        args << (p.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(p.toHex()));
    return runOn(fromHost, QStringLiteral(LUMEN_UDP_SEND), args);
}

} // namespace lanhosts

#define REQUIRE_LAN()                                                                   \
    do {                                                                                \
        if (!lanhosts::inLan())                                                         \
            GTEST_SKIP() << "runs only on the sandbox LAN (through tests/in-lan.sh)";   \
    } while (0)
