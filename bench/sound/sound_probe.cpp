// The sound benchmark's ear and mouth, on one host's sound server (the one
// PULSE_SERVER names). `clicks SECONDS`: plays a short 1 kHz burst every
// 500 ms into the default output, silence between. `listen SECONDS`: records
// the monitor of the output "lumen_out" and prints, one a line, the wall-clock time
// (ms since the epoch) at which each burst begins there. Both hosts run on
// one machine, so their clocks are the same clock, and the same way of
// listening on both ends leaves its own delay out of their difference.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kRate = 48000;
constexpr int kPeriodMs = 500, kBurstMs = 5;
// A burst begins where the level first passes this, after this much quiet.
constexpr double kThreshold = 0.05;
constexpr int kQuietMs = 200;

QStringList rawArgs()
{
    return {QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
            QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=10")};
}

int clicks(int seconds)
{
    QProcess out;
    out.start(QStringLiteral("pacat"), rawArgs() << QStringLiteral("--playback"));
    if (!out.waitForStarted(5000))
        return 1;
    // Written in 10 ms blocks at the pace they play, so the server holds
    // little and each burst plays when it is written.
    const int block = kRate / 100;
    std::vector<std::int16_t> buf(size_t(block) * 2);
    QElapsedTimer t;
    t.start();
    std::int64_t frame = 0;
    const std::int64_t end = std::int64_t(seconds) * kRate;
    while (frame < end && out.state() == QProcess::Running) {
        for (int i = 0; i < block; ++i, ++frame) {
            const std::int64_t inPeriod = frame % (kRate * kPeriodMs / 1000);
            const double v = inPeriod < kRate * kBurstMs / 1000
                ? 0.5 * std::sin(2 * M_PI * 1000.0 * double(inPeriod) / kRate)
                : 0.0;
            buf[size_t(2 * i)] = buf[size_t(2 * i + 1)] = std::int16_t(std::lround(v * 32767));
        }
        out.write(reinterpret_cast<const char*>(buf.data()), qint64(buf.size() * 2));
        out.waitForBytesWritten(100);
        const std::int64_t dueMs = frame * 1000 / kRate;
        while (t.elapsed() < dueMs - 20)
            QThread::msleep(2);
    }
    out.closeWriteChannel();
    out.waitForFinished(3000);
    return 0;
}

int listen(int seconds)
{
    QProcess in;
    in.start(QStringLiteral("parec"), rawArgs() << QStringLiteral("--device=lumen_out.monitor"));
    if (!in.waitForStarted(5000))
        return 1;
    QElapsedTimer t;
    t.start();
    std::int64_t quiet = 0; // frames of quiet so far
    QByteArray pending;
    while (t.elapsed() < seconds * 1000LL && in.state() == QProcess::Running) {
        in.waitForReadyRead(20);
        pending += in.readAllStandardOutput();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const int frames = int(pending.size() / 4);
        const auto* s = reinterpret_cast<const std::int16_t*>(pending.constData());
        for (int i = 0; i < frames; ++i) {
            const double v = std::abs(s[2 * i]) / 32768.0;
            if (v >= kThreshold) {
                if (quiet >= kRate * kQuietMs / 1000) {
                    // The frame's time: now, less the frames read after it.
                    const double at = double(now) - double(frames - i) * 1000.0 / kRate;
                    std::printf("%.1f\n", at);
                    std::fflush(stdout);
                }
                quiet = 0;
            } else {
                ++quiet;
            }
        }
        pending.remove(0, frames * 4);
    }
    in.kill();
    in.waitForFinished(3000);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int seconds = args.value(2).toInt();
    if (args.value(1) == QLatin1String("clicks") && seconds > 0)
        return clicks(seconds);
    if (args.value(1) == QLatin1String("listen") && seconds > 0)
        return listen(seconds);
    std::fprintf(stderr, "usage: sound_probe clicks|listen SECONDS\n");
    return 2;
}
