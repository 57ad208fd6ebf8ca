// A program that starts the engine and ends a given time later, while the
// engine may still be warming up (making its DTLS certificate, loading
// plugins, trying encoders on a thread of its own):
//   quit_probe <ms> quit   the event loop quits and main returns, as the
//                          program does when its window is closed
//   quit_probe <ms> exit   std::exit() from inside the event loop
// It must end with status 0 at any moment.
#include "rtc/rtc.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdlib>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const int ms = std::atoi(argv[1]);
    const bool hard = QByteArray(argv[2]) == "exit";
    lumen::rtc::initialize();
    QTimer::singleShot(ms, [hard] {
        if (hard)
            std::exit(0);
        QCoreApplication::quit();
    });
    return app.exec();
}
