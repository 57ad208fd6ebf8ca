// bench_log [lines]: what appLog costs its caller, and how fast the writer
// gets lines onto the disk (each one opened, written, flushed to disk and
// closed on its own). The console output goes to /dev/null meanwhile.
#include "utils/log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>
#include <QCoroTask>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace lumen;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int lines = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
    QTemporaryDir dir;
    QCoro::waitFor(LogStorage::initIn(dir.path()));

    FILE* console = std::freopen("/dev/null", "w", stdout);
    std::vector<qint64> ns;
    ns.reserve(lines);
    QElapsedTimer all;
    all.start();
    for (int i = 0; i < lines; ++i) {
        QElapsedTimer t;
        t.start();
        appLog(QStringLiteral("stats"), QStringLiteral("========== RTC STATS TICK ========== %1").arg(i));
        ns.push_back(t.nsecsElapsed());
    }
    const qint64 handedOver = all.nsecsElapsed();
    QCoro::waitFor(LogStorage::flush());
    const qint64 onDisk = all.nsecsElapsed();
    (void)console;

    std::sort(ns.begin(), ns.end());
    QTextStream err(stderr);
    err << "lines: " << lines << "\n"
        << "appLog call (caller's time): median " << ns[ns.size() / 2] / 1000.0 << " us, p99 "
        << ns[ns.size() * 99 / 100] / 1000.0 << " us, max " << ns.back() / 1000.0 << " us\n"
        << "all handed over after " << handedOver / 1e6 << " ms; all on disk after " << onDisk / 1e6
        << " ms (" << lines / (onDisk / 1e9) << " lines/s, " << onDisk / 1e3 / lines << " us per line)\n";
    return 0;
}
