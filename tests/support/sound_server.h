#pragma once
// A private sound server for one test process: PulseAudio with its own
// runtime directory and socket and a null sink as its only (default)
// output, so that nothing touches the machine's own audio. Tones are
// played into the sink and what it plays is recorded from its monitor.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <vector>

namespace testsupport {

inline constexpr int kSoundRate = 48000;

class PrivateSoundServer {
public:
    // Starts the server and points this process at it (PULSE_SERVER), with
    // one null sink named `sink`. ok() tells whether it came up.
    explicit PrivateSoundServer(const QString& sink = QStringLiteral("lumen_out"))
        : _dir(QStringLiteral("/tmp/lumen-pulse-XXXXXX")), _sink(sink)
    {
        const QString socket = _dir.path() + QStringLiteral("/native");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), _dir.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _dir.path());
        env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), _dir.path());
        env.remove(QStringLiteral("PULSE_SERVER"));
        _server.setProcessEnvironment(env);
        _server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _server.setStandardOutputFile(QProcess::nullDevice());
        _server.start(QStringLiteral("pulseaudio"),
                      {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                       QStringLiteral("--log-level=error"), QStringLiteral("--log-target=stderr"),
                       QStringLiteral("-L"),
                       QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket),
                       QStringLiteral("-L"),
                       QStringLiteral("module-null-sink sink_name=%1 rate=48000 channels=2").arg(sink)});
        _address = QStringLiteral("unix:") + socket;
        qputenv("PULSE_SERVER", _address.toUtf8());
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000 && _server.state() != QProcess::NotRunning) {
            if (ctl({QStringLiteral("info")})) {
                _ok = true;
                return;
            }
            QThread::msleep(100);
        }
    }
    ~PrivateSoundServer()
    {
        _players.clear();
        if (_server.state() != QProcess::NotRunning) {
            _server.terminate();
            if (!_server.waitForFinished(3000))
                _server.kill();
            _server.waitForFinished(3000);
        }
        qunsetenv("PULSE_SERVER");
    }
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    bool ok() const { return _ok; }
    const QString& sink() const { return _sink; }
    const QString& address() const { return _address; }

    // Runs pactl against this server; true when it succeeded.
    bool ctl(const QStringList& args) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), _address);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("pactl"), args);
        return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // Plays a steady sine tone into `sink` (this server's by default), left
    // and right at their own frequencies (0: silence), for `seconds`, until
    // stopTones() or the server goes.
    void playTone(double leftHz, double rightHz, int seconds = 60, const QString& sink = {})
    {
        const QString file = _dir.path() + QStringLiteral("/tone%1.raw").arg(_players.size());
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly))
            return;
        f.write(tone(leftHz, rightHz, seconds));
        f.close();
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), _address);
        p->setProcessEnvironment(env);
        p->start(QStringLiteral("pacat"), {QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                                           QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
                                           QStringLiteral("--latency-msec=20"),
                                           QStringLiteral("--device=") + (sink.isEmpty() ? _sink : sink), file});
        p->waitForStarted(5000);
        _players.push_back(std::move(p));
    }
    void stopTones() { _players.clear(); }

    // Records `ms` of what `sink` plays (from its monitor): interleaved
    // stereo 16-bit samples at 48 kHz.
    std::vector<std::int16_t> record(int ms, const QString& sink = {}) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), _address);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("parec"),
                {QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                 QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=10"),
                 QStringLiteral("--device=") + (sink.isEmpty() ? _sink : sink) + QStringLiteral(".monitor")});
        const qint64 want = qint64(ms) * kSoundRate / 1000 * 4;
        QByteArray data;
        QElapsedTimer t;
        t.start();
        while (data.size() < want && t.elapsed() < ms + 5000 && p.state() != QProcess::NotRunning) {
            p.waitForReadyRead(100);
            data += p.readAllStandardOutput();
        }
        p.kill();
        p.waitForFinished(3000);
        data.truncate(int(std::min<qint64>(want, data.size())));
        std::vector<std::int16_t> out(size_t(data.size() / 2));
        std::memcpy(out.data(), data.constData(), out.size() * 2);
        return out;
    }

    // Interleaved stereo 16-bit samples of a sine tone per channel.
    static QByteArray tone(double leftHz, double rightHz, int seconds)
    {
        const int frames = seconds * kSoundRate;
        QByteArray out(frames * 4, Qt::Uninitialized);
        auto* s = reinterpret_cast<std::int16_t*>(out.data());
        for (int i = 0; i < frames; ++i) {
            const double t = double(i) / kSoundRate;
            s[2 * i] = leftHz > 0 ? std::int16_t(std::lround(12000 * std::sin(2 * M_PI * leftHz * t))) : 0;
            s[2 * i + 1] = rightHz > 0 ? std::int16_t(std::lround(12000 * std::sin(2 * M_PI * rightHz * t))) : 0;
        }
        return out;
    }

private:
    QTemporaryDir _dir;
    QString _sink, _address;
    QProcess _server;
    bool _ok = false;
    std::vector<std::unique_ptr<QProcess>> _players;
};

// The amplitude (0..1 of full scale) of one channel's content at `hz`: the
// median over 50 ms blocks (Hann window, Goertzel), so that a sink that
// drops or repeats a few samples to follow its clock (a jump of the tone's
// phase) spoils one block rather than the whole recording. Then its RMS level.
inline double toneLevel(const std::vector<std::int16_t>& stereo, int channel, double hz)
{
    const size_t n = stereo.size() / 2, block = size_t(kSoundRate / 20);
    const double w = 2 * M_PI * hz / kSoundRate, c = 2 * std::cos(w);
    std::vector<double> levels;
    for (size_t from = 0; from + block <= n; from += block) {
        double s1 = 0, s2 = 0, gain = 0;
        for (size_t i = 0; i < block; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(block - 1));
            gain += hann;
            const double s0 = hann * stereo[2 * (from + i) + size_t(channel)] / 32768.0 + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        levels.push_back(2 * std::sqrt(std::max(0.0, power)) / gain);
    }
    if (levels.empty())
        return 0;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

inline double rmsLevel(const std::vector<std::int16_t>& stereo, int channel)
{
    const size_t n = stereo.size() / 2;
    if (n == 0)
        return 0;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = stereo[2 * i + size_t(channel)] / 32768.0;
        sum += v * v;
    }
    return std::sqrt(sum / double(n));
}

} // namespace testsupport
