// bench_server: figures of the sharing service, run by hand on host 1 of a
// sandbox LAN with a virtual desktop (host 2 runs the viewer):
//
//   lan-sandbox --name L up 3; desktop up 1920x1080   (DISPLAY=:N)
//   LAN_SANDBOX=L LAN_SANDBOX_TOOL=.../lan-sandbox DISPLAY=:N
//     lan-sandbox --name L exec 1 env LUMEN_LAN_HOST=1 build/bench/server/bench_server [seconds]
//
// Prints: start() and stop() durations over several sessions, signalling
// round trips (candidate and wrong-PIN exchange requests), a viewer's time to
// the exchange answer and to its first decoded frame, then the sharer's own
// samples and its CPU use while one viewer receives for the given seconds.
// For moving content, put something animated on the desktop first.
#include "utils/log.h"
#include "http_probe.h"
#include "lan_env.h"
#include "protocol/protocol.h"
#include "services/screen_server.h"
#include "support/async_test.h"

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

using namespace lumen;
using namespace testsupport;

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    installLogHandler();
    if (lanHost().isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "run on a sandbox LAN host with DISPLAY set (see the header)\n");
        return 2;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const QString ip = lanHostIp(1);

    // start()/stop() durations.
    std::vector<double> starts, stops;
    for (int i = 0; i < 5; ++i) {
        ScreenServer s;
        QElapsedTimer t;
        t.start();
        runTask(s.start());
        starts.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        runTask(s.stop());
        stops.push_back(t.nsecsElapsed() / 1e6);
    }
    std::printf("start(): median %.1f ms (first %.1f ms) over %zu sessions\n", median(starts), starts.front(),
                starts.size());
    std::printf("stop():  median %.1f ms\n", median(stops));

    ScreenServer server;
    runTask(server.start());

    // Signalling round trips from this host (one connection per request).
    std::vector<double> ice, wrong;
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer t;
        t.start();
        rawHttp(ip, protocol::kSignalingPort,
                postRequest("/ice", R"({"pin":"x","candidate":null,"sdpMid":null,"sdpMLineIndex":null})"));
        ice.push_back(t.nsecsElapsed() / 1e6);
    }
    for (int i = 0; i < 10; ++i) { // stays under the lock-out
        QElapsedTimer t;
        t.start();
        rawHttp(ip, protocol::kSignalingPort, postRequest("/exchange", R"({"pin":"0","sdp":""})"));
        wrong.push_back(t.nsecsElapsed() / 1e6);
    }
    std::printf("candidate request round trip: median %.2f ms; wrong-PIN exchange: median %.2f ms\n", median(ice),
                median(wrong));

    // One viewer on host 2 for the given time.
    std::vector<RtcStatsPtr> samples;
    QObject::connect(server.stats, &ObservableBase::changed, [&] { samples.push_back(server.stats->value()); });
    qputenv("LAN_PEER_HOLD_MS", QByteArray::number(seconds * 1000));
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    RemoteRun viewer(2, QStringLiteral(LUMEN_LAN_PEER), {"view", ip, *server.pin, "1", "20000"});
    viewer.waitFinished(seconds * 1000 + 60000);
    const double cpu = (cpuSeconds() - cpu0) / (wall.nsecsElapsed() / 1e9);
    for (const QString& line : viewer.lines())
        std::printf("viewer: %s\n", qPrintable(line));
    double sum = 0;
    int n = 0;
    std::int64_t fpsMax = 0;
    for (const auto& s : samples) {
        if (s->sendKbps > 0) {
            sum += s->sendKbps;
            ++n;
        }
        fpsMax = std::max(fpsMax, s->fps);
    }
    std::printf("sharer samples: %zu, mean send %.1f KiB/s over %d non-zero samples, max fps %lld\n", samples.size(),
                n ? sum / n : 0.0, n, static_cast<long long>(fpsMax));
    std::printf("sharer CPU while streaming: %.0f %% of one core (whole process, capture+encode included)\n",
                cpu * 100);
    runTask(server.stop());
    return 0;
}
