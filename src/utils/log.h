#pragma once
// The application log: one line per call on the console and appended to
// logs/app_logs.txt beside the executable, without the caller waiting for
// the disk.
#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <optional>

namespace lumen {

// "[YYYY-MM-DD HH:MM:SS] [tag] message" on the console and, while the file is
// on, appended to the log file. Returns at once.
void appLog(const QString& tag, const QString& message);

// "YYYY-MM-DD HH:MM:SS" of a local time, fractions of a second cut off.
QString logTimeText(const QDateTime& localTime);

class LogStorage {
public:
    // Opens the log beside the running executable. Never fails outward.
    static QCoro::Task<> init();
    // The same for a given directory standing in for the executable's (tests).
    static QCoro::Task<> initIn(const QString& executableDir);
    // Queues one line for the file; the queue is written in call order.
    static void write(const QString& line);
    // Waits until every line queued so far is on disk (tests and shutdown).
    static QCoro::Task<> flush();

    // Switch-off fields, cleared by the window-close handler.
    static bool _isReady;
    static std::optional<QString> _logFile;
};

} // namespace lumen
