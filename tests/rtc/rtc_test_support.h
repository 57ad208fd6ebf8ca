#pragma once
// Helpers for engine tests: a file channel between two processes on two
// sandbox hosts, the sandbox itself, and a solid-coloured X desktop.
#include "rtc/rtc.h"
#include "support/async_test.h"
#include "x_desktop.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace rtctest {

using lumen::rtc::Json;

// Files in one directory that both processes see: whole files appear at
// once (written aside, then renamed); lists grow by whole lines.
class FileChannel {
public:
    explicit FileChannel(QString dir) : _dir(std::move(dir)) {}
    const QString& dir() const { return _dir; }

    void put(const QString& name, const QByteArray& data) const
    {
        QSaveFile f(path(name));
        f.open(QIODevice::WriteOnly);
        f.write(data);
        f.commit();
    }
    std::optional<QByteArray> get(const QString& name) const
    {
        QFile f(path(name));
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return f.readAll();
    }
    void append(const QString& name, const QByteArray& line) const
    {
        QFile f(path(name));
        f.open(QIODevice::Append);
        f.write(line + '\n');
    }
    QList<QByteArray> lines(const QString& name) const
    {
        auto data = get(name).value_or(QByteArray());
        QList<QByteArray> out;
        for (const auto& l : data.split('\n'))
            if (!l.isEmpty())
                out << l;
        return out;
    }
    // Waits (running the event loop) until the named file exists.
    std::optional<QByteArray> await(const QString& name, int timeoutMs = 20000) const
    {
        testsupport::waitUntil([&] { return QFile::exists(path(name)); }, timeoutMs);
        return get(name);
    }
    QString path(const QString& name) const { return _dir + QLatin1Char('/') + name; }

private:
    QString _dir;
};

inline QByteArray toLine(const lumen::rtc::IceCandidate& c)
{
    Json j = {{"candidate", c.candidate.value_or(QString()).toStdString()},
              {"sdpMid", c.sdpMid.value_or(QString()).toStdString()},
              {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}};
    return QByteArray::fromStdString(j.dump());
}

inline lumen::rtc::IceCandidate fromLine(const QByteArray& line)
{
    auto j = Json::parse(line.toStdString());
    return {QString::fromStdString(j["candidate"].get<std::string>()),
            QString::fromStdString(j["sdpMid"].get<std::string>()), j["sdpMLineIndex"].get<std::int64_t>()};
}

// The sandbox LAN that scripts/test.sh set up, when there is one.
inline bool haveLan()
{
    return !qEnvironmentVariableIsEmpty("LAN_SANDBOX") && !qEnvironmentVariableIsEmpty("LAN_SANDBOX_TOOL");
}

// Starts this test binary on another sandbox host, running one test.
inline std::unique_ptr<QProcess> startOnHost(int host, const QString& filter, const QStringList& env)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList args = {QStringLiteral("--name"), qEnvironmentVariable("LAN_SANDBOX"), QStringLiteral("exec"),
                        QString::number(host), QStringLiteral("env")};
    args << env;
    args << QCoreApplication::applicationFilePath() << (QStringLiteral("--gtest_filter=") + filter)
         << QStringLiteral("--gtest_also_run_disabled_tests");
    p->start(qEnvironmentVariable("LAN_SANDBOX_TOOL"), args);
    return p;
}


} // namespace rtctest
