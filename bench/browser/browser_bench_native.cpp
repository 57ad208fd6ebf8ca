// browser_bench_native <ip> <pin> <seconds>: our viewer service (ScreenClient,
// as the program uses it) watches a sharer whose screen shows the time
// pattern, for the browser benchmark's comparison. Prints one line:
//   native: latency_p50_ms=… latency_p95_ms=… fps=… pin_to_first_frame_ms=…
// The latency is read off every decoded frame (the clock it shows against
// the clock now); the frames are counted over the measured seconds.
#include "services/screen_client.h"
#include "time_pattern_image.h"
#include "utils/async.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace lumen;

namespace {

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: browser_bench_native <ip> <pin> <seconds>\n");
        return 2;
    }
    const QString ip = args[1];
    const QString pin = args[2];
    const int seconds = args[3].toInt();

    rtc::initialize();
    rtc::VideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    ScreenClient client([] {});
    QObject::connect(&client, &ScreenClient::remoteStreamChanged, &renderer,
                     [&] { renderer.setSrcObject(client.remoteStream()); });

    QElapsedTimer sincePin;
    qint64 firstFrameMs = -1;
    bool measuring = false;
    int frames = 0;
    std::vector<double> latencies;
    QObject::connect(&renderer, &rtc::VideoRenderer::frameChanged, [&] {
        const QImage f = renderer.currentFrame();
        if (f.isNull())
            return;
        if (firstFrameMs < 0) {
            firstFrameMs = sincePin.elapsed();
            // Past the first pictures, the measured seconds.
            QTimer::singleShot(1000, [&] { measuring = true; });
            QTimer::singleShot(1000 + seconds * 1000, [&] { QCoreApplication::exit(0); });
        }
        if (!measuring)
            return;
        ++frames;
        const std::uint64_t now = std::uint64_t(QDateTime::currentMSecsSinceEpoch());
        std::uint64_t shown = 0;
        if (timepattern::readFrame(f, now, shown))
            latencies.push_back(double(std::int64_t(now) - std::int64_t(shown)));
    });
    QTimer::singleShot((seconds + 30) * 1000, [] {
        std::fprintf(stderr, "browser_bench_native: no pictures\n");
        QCoreApplication::exit(1);
    });

    sincePin.start();
    detach(client.connectTo(DiscoveredDevice{ip, QDateTime::currentDateTime()}, pin), "bench: connect");
    const int rc = app.exec();
    if (rc == 0)
        std::printf("native: latency_p50_ms=%.0f latency_p95_ms=%.0f fps=%.1f pin_to_first_frame_ms=%lld\n",
                    percentile(latencies, 0.5), percentile(latencies, 0.95), double(frames) / seconds,
                    static_cast<long long>(firstFrameMs));
    std::fflush(stdout);
    QCoro::waitFor(client.disconnect());
    QCoro::waitFor(renderer.dispose());
    return rc;
}
