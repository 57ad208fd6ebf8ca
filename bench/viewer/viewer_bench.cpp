// viewer_bench: what a viewer gets from a sharer on the sandbox LAN. Run it on
// one sandbox host; it starts a share session of the virtual desktop on
// another host (share_host) and prints:
//   - time from connectTo to the answer applied, and to the first frame shown;
//   - received frames per second and KiB/s over a measuring window, both as
//     the renderer counts them and as the receiver's sampler reports them;
//   - this process's CPU use over the window (receiving, decoding, converting);
//   - time from the sharer's stop to the viewer's report of the lost connection.
// The desktop shows a moving picture meanwhile (a window of this program in
// --animate mode), so that the encoder has something to send.
//
//   LAN_SANDBOX=<lan> DISPLAY=:N lan-sandbox --name <lan> exec 2
//       env LUMEN_LAN_HOST=2 LAN_SANDBOX=<lan> DISPLAY=:N build/bench/viewer/viewer_bench [seconds]
#include "rtc/rtc.h"
#include "services/screen_client.h"
#include "utils/async.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QRasterWindow>
#include <QRandomGenerator>
#include <QTimer>
#include <QThread>
#include <cstdio>
#include <sys/resource.h>

using namespace lumen;

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// A full-screen window whose picture changes at 30 frames per second.
class Animation : public QRasterWindow {
public:
    Animation()
    {
        connect(&_timer, &QTimer::timeout, this, [this] {
            ++_frame;
            update();
        });
        _timer.start(33);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const int w = width(), h = height();
        QLinearGradient g(0, 0, w, h);
        g.setColorAt(0, QColor::fromHsv((_frame * 3) % 360, 200, 220));
        g.setColorAt(1, QColor::fromHsv((_frame * 3 + 180) % 360, 200, 120));
        p.fillRect(QRect(0, 0, w, h), g);
        QRandomGenerator rng(_frame);
        for (int i = 0; i < 60; ++i)
            p.fillRect(rng.bounded(w), rng.bounded(h), 40 + rng.bounded(200), 20 + rng.bounded(120),
                       QColor::fromRgb(rng.generate()));
        p.setPen(Qt::white);
        QFont f = p.font();
        f.setPixelSize(48);
        p.setFont(f);
        p.drawText(40 + (_frame * 7) % (w - 400), h / 2, QStringLiteral("frame %1").arg(_frame));
    }

private:
    QTimer _timer;
    int _frame = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && QByteArray(argv[1]) == "--animate") {
        qputenv("QT_QPA_PLATFORM", "xcb");
        QGuiApplication app(argc, argv);
        Animation a;
        a.showFullScreen();
        return app.exec();
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QProcess animation;
    animation.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--animate")});
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const QString lan = qEnvironmentVariable("LAN_SANDBOX");
    const QString tool = qEnvironmentVariable("LAN_SANDBOX_TOOL", QStringLiteral("/work/shared/tools/lan-sandbox"));
    if (lan.isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "viewer_bench: needs LAN_SANDBOX and DISPLAY (see the header)\n");
        return 2;
    }
    const QString other = qEnvironmentVariable("LUMEN_LAN_HOST") == QLatin1String("1") ? "2" : "1";

    QProcess sharer;
    sharer.start(tool, {"--name", lan, "exec", other, "env", "DISPLAY=" + qEnvironmentVariable("DISPLAY"),
                        QStringLiteral(LUMEN_SHARE_HOST)});
    QString ip, pin;
    waitUntil(
        [&] {
            while (sharer.canReadLine()) {
                const QStringList f = QString::fromUtf8(sharer.readLine()).trimmed().split(' ');
                if (f.value(0) == QLatin1String("READY")) {
                    ip = f.value(1);
                    pin = f.value(2);
                }
            }
            return !pin.isEmpty() || sharer.state() == QProcess::NotRunning;
        },
        30000);
    if (pin.isEmpty()) {
        std::fprintf(stderr, "viewer_bench: the sharer did not start\n");
        return 1;
    }

    rtc::initialize();
    rtc::VideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    ScreenClient client([] {});
    QObject::connect(&client, &ScreenClient::remoteStreamChanged, &renderer,
                     [&] { renderer.setSrcObject(client.remoteStream()); });
    if (!waitUntil([&] { return client.devices.contains(ip); }, 5000)) {
        std::fprintf(stderr, "viewer_bench: no announcement from %s\n", qPrintable(ip));
        return 1;
    }

    QElapsedTimer t;
    t.start();
    bool connected = false;
    qint64 answerMs = -1;
    [](ScreenClient& c, DiscoveredDevice d, QString p, bool& ok, qint64& ms, QElapsedTimer& timer) -> QCoro::Task<> {
        try {
            auto connecting = c.connectTo(d, p);
            co_await std::move(connecting);
            ok = true;
            ms = timer.elapsed();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "viewer_bench: connectTo failed: %s\n", e.what());
        }
    }(client, *client.devices.find(ip), pin, connected, answerMs, t);
    const bool framed = waitUntil([&] { return renderer.framesRendered() > 0; }, 20000);
    const qint64 firstFrameMs = t.elapsed();
    if (!connected || !framed) {
        std::fprintf(stderr, "viewer_bench: no frames\n");
        return 1;
    }
    const QImage first = renderer.currentFrame();

    // Let the link settle, then measure a window.
    waitUntil([] { return false; }, 2000);
    const auto frames0 = renderer.framesRendered();
    const double cpu0 = cpuSeconds();
    QElapsedTimer w;
    w.start();
    double kbpsSum = 0, fpsSum = 0;
    int samples = 0;
    QObject::connect(client.stats, &ObservableBase::changed, [&] {
        kbpsSum += client.stats->value()->recvKbps;
        fpsSum += client.stats->value()->fps;
        ++samples;
    });
    waitUntil([] { return false; }, seconds * 1000);
    const double wall = w.elapsed() / 1000.0;
    const double cpu = cpuSeconds() - cpu0;
    const auto frames = renderer.framesRendered() - frames0;

    std::printf("viewer_bench: sharer %s, picture %dx%d\n", qPrintable(ip), first.width(), first.height());
    std::printf("  connectTo until answer applied : %lld ms\n", static_cast<long long>(answerMs));
    std::printf("  connectTo until first frame    : %lld ms\n", static_cast<long long>(firstFrameMs));
    std::printf("  frames shown                   : %.1f fps over %.1f s\n", frames / wall, wall);
    if (samples > 0)
        std::printf("  receiver sampler (mean)        : %.1f KiB/s, %.1f fps (%d samples)\n", kbpsSum / samples,
                    fpsSum / samples, samples);
    std::printf("  viewer CPU                     : %.1f %% of one core\n", 100.0 * cpu / wall);

    // Stop the sharer: how soon the viewer reports the connection lost. The
    // clock starts when the sharer's stop is done (it prints STOPPED).
    QElapsedTimer lossClock;
    qint64 lostMs = -1;
    client.onLinkEvent = [&](ScreenClient::LinkEvent event) {
        if (event == ScreenClient::LinkEvent::interrupted && lostMs < 0)
            lostMs = lossClock.isValid() ? lossClock.elapsed() : 0;
    };
    sharer.closeWriteChannel();
    QByteArray tail;
    waitUntil(
        [&] {
            tail += sharer.readAll();
            if (!lossClock.isValid() && tail.contains("STOPPED"))
                lossClock.start();
            return lossClock.isValid() || sharer.state() == QProcess::NotRunning;
        },
        15000);
    waitUntil([&] { return lostMs >= 0; }, 30000);
    if (lostMs >= 0)
        std::printf("  sharer stopped until lost      : %lld ms\n", static_cast<long long>(lostMs));
    else
        std::printf("  sharer stopped until lost      : not reported within 30 s\n");

    client.dispose();
    if (!sharer.waitForFinished(15000))
        sharer.kill();
    QCoro::waitFor(renderer.dispose());
    animation.kill();
    animation.waitForFinished(3000);
    return 0;
}
