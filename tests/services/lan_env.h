#pragma once
// The sandbox LAN as seen from a test running on one of its hosts.
#include "support/async_test.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

namespace testsupport {

// The host this process runs on ("1", "2", ...), empty outside the LAN.
inline QString lanHost() { return qEnvironmentVariable("LUMEN_LAN_HOST"); }

inline QString lanTool() { return qEnvironmentVariable("LAN_SANDBOX_TOOL"); }
inline QString lanName() { return qEnvironmentVariable("LAN_SANDBOX"); }

// Host i's address on the LAN.
inline QString lanHostIp(int i)
{
    QProcess p;
    p.start(lanTool(), {"--name", lanName(), "ip", QString::number(i)});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A program running on another host; its output is collected while the
// caller keeps the event loop going.
class RemoteRun {
public:
    RemoteRun(int host, const QString& program, const QStringList& args)
    {
        _p.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&_p, &QProcess::readyReadStandardOutput, [this] { _out += _p.readAllStandardOutput(); });
        _p.start(lanTool(), QStringList{"--name", lanName(), "exec", QString::number(host), program} + args);
    }
    ~RemoteRun()
    {
        if (_p.state() != QProcess::NotRunning) {
            _p.kill();
            _p.waitForFinished(3000);
        }
    }
    bool waitForLine(const QString& text, int timeoutMs)
    {
        return waitUntil([&] { return lines().contains(text); }, timeoutMs);
    }
    bool waitFinished(int timeoutMs)
    {
        return waitUntil([&] { return _p.state() == QProcess::NotRunning; }, timeoutMs);
    }
    int exitCode() const { return _p.exitCode(); }
    // Closes the program's standard input (programs that wait for it end).
    void closeInput() { _p.closeWriteChannel(); }
    bool running() const { return _p.state() != QProcess::NotRunning; }
    QStringList lines() const { return QString::fromUtf8(_out).split('\n', Qt::SkipEmptyParts); }
    QString errors() { return QString::fromUtf8(_p.readAllStandardError()); }

private:
    QProcess _p;
    QByteArray _out;
};

} // namespace testsupport
