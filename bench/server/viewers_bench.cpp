// bench_server_viewers: the sharer's CPU with 1, 2, 3 and 4 viewers of the
// real ScreenServer, each on a sandbox host of its own. Run by hand on host 1
// of a sandbox LAN of at least 5 hosts, with a virtual desktop:
//
//   lan-sandbox --name L up 5; desktop up 1920x1080   (DISPLAY=:N)
//   lan-sandbox --name L exec 1 env LUMEN_LAN_HOST=1 LAN_SANDBOX=L LAN_SANDBOX_TOOL=.../lan-sandbox
//     DISPLAY=:N build/bench/server/bench_server_viewers [seconds per step]
//
// Viewers join one at a time (lan_peer watch); after each has joined and the
// flow settled, the sharer's process time is measured for the given seconds.
// Prints one line per step:
//   viewers=N sharer_cpu_pct=X (process time, % of one core) frames_decoded=...
// and the cost of each added viewer. The viewers' processes run on the same
// machine (other namespaces), so on a small machine they compete with the
// sharer for the cores.
#include "lan_env.h"
#include "services/screen_server.h"
#include "support/async_test.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <vector>

using namespace lumen;
using namespace testsupport;

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int decoded(const RemoteRun& r)
{
    const QStringList d = r.lines().filter(QRegularExpression("^decoded "));
    return d.isEmpty() ? 0 : d.last().section(' ', 1, 1).toInt();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (lanHost().isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "run on a sandbox LAN host with DISPLAY set (see the header)\n");
        return 2;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const QString ip = lanHostIp(1);
    rtc::initialize();
    ScreenServer server;
    runTask(server.start());
    const QString pin = *server.pin;

    std::vector<std::unique_ptr<RemoteRun>> viewers;
    std::vector<double> pct;
    for (int n = 1; n <= 4; ++n) {
        viewers.push_back(std::make_unique<RemoteRun>(n + 1, QStringLiteral(LUMEN_LAN_PEER),
                                                      QStringList{"watch", ip, pin}));
        if (!waitUntil([&] { return server.viewerCount->value() == n; }, 90000)) {
            std::printf("viewers=%d did not all connect (%d connected)\n", n, server.viewerCount->value());
            return 1;
        }
        auto& newest = *viewers.back();
        waitUntil([&] { return decoded(newest) >= 60; }, 60000); // flowing, key frame behind
        spin(1000);
        std::vector<int> before;
        for (const auto& v : viewers)
            before.push_back(decoded(*v));
        const double c0 = cpuSeconds();
        QElapsedTimer t;
        t.start();
        spin(seconds * 1000);
        const double cpu = (cpuSeconds() - c0) / (double(t.elapsed()) / 1000.0) * 100.0;
        pct.push_back(cpu);
        QString frames;
        for (std::size_t i = 0; i < viewers.size(); ++i)
            frames += (i ? "," : "") + QString::number(decoded(*viewers[i]) - before[i]);
        std::printf("bench_server_viewers: viewers=%d sharer_cpu_pct=%.1f frames_decoded_per_viewer=%s over %d s\n", n,
                    cpu, qPrintable(frames), seconds);
        std::fflush(stdout);
    }
    for (std::size_t i = 1; i < pct.size(); ++i)
        std::printf("bench_server_viewers: viewer %zu adds %.1f %% of a core\n", i + 1, pct[i] - pct[i - 1]);
    for (auto& v : viewers)
        v->closeInput();
    for (auto& v : viewers)
        v->waitFinished(20000);
    runTask(server.stop());
    return 0;
}
