#pragma once
// The application log: one line per call on the console and appended to
// logs/app_logs.txt beside the executable (or in the user's state directory
// when that cannot be written), without the caller waiting for the disk.
#include <QCoroTask>
#include <QDateTime>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace lumen {

// The program's areas, each a logging category. Code logs through its area
// (qCInfo(lcServer).noquote() << text) and the one handler installed by
// installLogHandler() gives each line its form and its way out:
//   - lines of the application log, console and file, as appLog writes them
//     ("[time] [tag] message"): lumen.main and lumen.pages (tag "main"),
//     lumen.server ("server"), lumen.client ("client"), lumen.stats ("stats"),
//     lumen.publish ("publish");
//   - diagnostics on the console only, "[area] message": lumen.capture,
//     lumen.signaling, lumen.settings, and the engine's lumen.rtc;
//   - reports on the console only, the message alone: lumen.log (the log's
//     own problems), lumen.shutdown, lumen.launch and lumen.tasks (failures
//     nobody waited for).
// A category switched off by QT_LOGGING_RULES writes nothing. Messages of
// other categories (Qt's own) go to the handler that was there before.
Q_DECLARE_LOGGING_CATEGORY(lcMain)
Q_DECLARE_LOGGING_CATEGORY(lcPages)
Q_DECLARE_LOGGING_CATEGORY(lcServer)
Q_DECLARE_LOGGING_CATEGORY(lcClient)
Q_DECLARE_LOGGING_CATEGORY(lcStats)
Q_DECLARE_LOGGING_CATEGORY(lcPublish)
Q_DECLARE_LOGGING_CATEGORY(lcCapture)
Q_DECLARE_LOGGING_CATEGORY(lcSignaling)
Q_DECLARE_LOGGING_CATEGORY(lcSettings)
Q_DECLARE_LOGGING_CATEGORY(lcLog)
Q_DECLARE_LOGGING_CATEGORY(lcShutdown)
Q_DECLARE_LOGGING_CATEGORY(lcLaunch)
Q_DECLARE_LOGGING_CATEGORY(lcTasks)

// Installs the handler described above; a second call changes nothing. The
// entry point calls it first thing; so do the engine's initialize() and the
// test runner, for programs that have no entry point of ours.
void installLogHandler();

// The handler's writer for the application log: "[YYYY-MM-DD HH:MM:SS] [tag]
// message" on the console and, while the file is on, appended to the log
// file. Returns at once.
void appLog(const QString& tag, const QString& message);

// "YYYY-MM-DD HH:MM:SS" of a local time, fractions of a second cut off.
QString logTimeText(const QDateTime& localTime);

// The handler's writer for the console: one line on the debug console
// (standard output) only, never in the file. The log's writer thread reports
// its own problems through it directly.
void consoleLine(const QString& text);

class LogStorage {
public:
    // Opens the log beside the running executable or, where that directory
    // cannot be used (an installed program in /usr/bin), in the user's state
    // directory (stateLogDirectory()). Never fails outward.
    static QCoro::Task<> init();
    // The same for a given directory standing in for the executable's (tests),
    // without a second choice.
    static QCoro::Task<> initIn(const QString& executableDir);
    // The same with the directory to use instead when executableDir/logs
    // cannot be created or written; an empty fallbackLogDir means none.
    static QCoro::Task<> initIn(const QString& executableDir, const QString& fallbackLogDir);
    // $XDG_STATE_HOME/lumenframe/logs, or ~/.local/state/lumenframe/logs when
    // that variable is unset, empty or not an absolute path; empty when no
    // home directory is known.
    static QString stateLogDirectory();
    // Queues one line for the file; the queue is written in call order.
    static void write(const QString& line);
    // Waits until every line queued so far is on disk (tests and shutdown).
    static QCoro::Task<> flush();
    // Switches the file off (the window-close handler): later lines go to
    // the console only. Lines handed over before still reach the file.
    static void close();

    // Whether lines go to the file now, and which file that is.
    static bool isReady() { return _isReady; }
    static std::optional<QString> logFile() { return _logFile; }

private:
    static bool _isReady;
    static std::optional<QString> _logFile;
};

// The bound of the queue of lines waiting for the disk. A line that does not
// fit is dropped and counted; the next line that fits is preceded, in the
// file and on the console, by "[time] [log] 写入队列已满，丢弃了 N 行日志".
inline constexpr std::size_t kLogQueueBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kLogQueueLines = 16384;

// --- Test hook -------------------------------------------------------------
// Holds the file writer (true), so that lines wait in its queue, or lets it
// go on (false).
void holdLogWriter(bool held);

// Everything printed on the debug console through appLog or consoleLine is
// also handed to the registered listeners, synchronously, in print order.
// appLog lines arrive on the calling thread; the log's own write-failure
// reports arrive on its writer thread.
struct LogEntry {
    QString tag;     // appLog's tag; empty for a consoleLine
    QString message; // appLog's message; for a consoleLine the text itself
    QString line;    // exactly what was printed (without the line feed)
};
using LogListener = std::function<void(const LogEntry&)>;
int addLogListener(LogListener listener); // returns an id for removeLogListener
void removeLogListener(int id);

// Records every entry printed while it lives (thread-safe). Typical use:
//   LogRecorder rec;  ...code under test...;  EXPECT_TRUE(rec.contains("..."));
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<LogEntry> entries() const;
    // The printed lines, in order.
    QStringList lines() const;
    // Messages of appLog calls with this tag, in order.
    QStringList messages(const QString& tag) const;
    // Whether / how many printed lines contain the fragment.
    bool contains(const QString& fragment) const;
    int count(const QString& fragment) const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> _state;
    int _id;
};

} // namespace lumen
