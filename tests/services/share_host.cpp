// share_host: runs one share session of ScreenServer (the desktop of
// $DISPLAY) for the end-to-end and browser tests, which start it on another
// host of the sandbox LAN. Prints on standard output, one line each:
//   READY <ip> <pin>          once the session runs
//   STATS <send> <recv> <fps>  every sample of the sender's sampler
//   VIEWERS <n>                whenever the number of viewers watching changes
//   STOPPED                    after the session stopped
// The session stops when standard input closes.
#include "server_probe.h"
#include "utils/async.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

using namespace lumen;

namespace {

void say(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QCoro::Task<> run(ScreenServer& server)
{
    QObject::connect(server.stats, &ObservableBase::changed, &server, [&server] {
        const auto s = server.stats->value();
        say(QStringLiteral("STATS %1 %2 %3").arg(s->sendKbps).arg(s->recvKbps).arg(s->fps));
    });
    QObject::connect(server.viewerCount, &ObservableBase::changed, &server,
                     [&server] { say(QStringLiteral("VIEWERS %1").arg(server.viewerCount->value())); });
    auto starting = server.start();
    co_await std::move(starting);
    say(QStringLiteral("READY %1 %2").arg(server.localIp().value_or(QString()), server.pin.value_or(QString())));
}

QCoro::Task<> stopAndQuit(ScreenServer& server)
{
    auto stopping = server.stop();
    co_await std::move(stopping);
    say(QStringLiteral("STOPPED"));
    QCoreApplication::exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    rtc::initialize();
    ScreenServer server;

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buf[256];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) {
            input.setEnabled(false);
            detach(stopAndQuit(server), "share_host: stop");
        }
    });

    [](ScreenServer& s) -> QCoro::Task<> {
        try {
            auto running = run(s);
            co_await std::move(running);
        } catch (const std::exception& e) {
            say(QStringLiteral("FAILED %1").arg(QString::fromUtf8(e.what())));
            QCoreApplication::exit(1);
        }
    }(server);
    return app.exec();
}
