#include "utils/log.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QFile>
#include <QFuture>
#include <QPromise>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumen {

bool LogStorage::_isReady = false;
std::optional<QString> LogStorage::_logFile;

// The areas, by the form their lines take (see log.h): each form's
// categories, then its table of category names and tags.
namespace {
struct Area {
    const char* category;
    const char* tag;
};
} // namespace

// The application log: console and file, with time and tag.
Q_LOGGING_CATEGORY(lcMain, "lumen.main", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPages, "lumen.pages", QtInfoMsg)
Q_LOGGING_CATEGORY(lcServer, "lumen.server", QtInfoMsg)
Q_LOGGING_CATEGORY(lcClient, "lumen.client", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStats, "lumen.stats", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPublish, "lumen.publish", QtInfoMsg)
constexpr Area kLogged[] = {
    {"lumen.main", "main"}, {"lumen.pages", "main"}, // the page's lines belong to the shutdown's story
    {"lumen.server", "server"}, {"lumen.client", "client"}, {"lumen.stats", "stats"}, {"lumen.publish", "publish"},
};

// Diagnostics, on the console only: "[tag] message" (the engine's
// lumen.rtc is defined in its own layer).
Q_LOGGING_CATEGORY(lcCapture, "lumen.capture", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSignaling, "lumen.signaling", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSettings, "lumen.settings", QtInfoMsg)
constexpr Area kDiagnostics[] = {
    {"lumen.capture", "capture"}, {"lumen.signaling", "signaling"}, {"lumen.settings", "settings"}, {"lumen.rtc", "rtc"},
};

// Reports, on the console only: the message alone.
Q_LOGGING_CATEGORY(lcLog, "lumen.log", QtInfoMsg)
Q_LOGGING_CATEGORY(lcShutdown, "lumen.shutdown", QtInfoMsg)
Q_LOGGING_CATEGORY(lcLaunch, "lumen.launch", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTasks, "lumen.tasks", QtInfoMsg)
constexpr Area kReports[] = {
    {"lumen.log", "log"}, {"lumen.shutdown", "shutdown"}, {"lumen.launch", "launch"}, {"lumen.tasks", "tasks"},
};

namespace {

// --- the handler ---------------------------------------------------------------

// The tag of `category` in `areas`, or none.
template <std::size_t N>
const char* tagIn(const Area (&areas)[N], const char* category)
{
    for (const Area& area : areas)
        if (std::strcmp(category, area.category) == 0)
            return area.tag;
    return nullptr;
}

std::atomic<QtMessageHandler> g_previousHandler {nullptr};
std::once_flag g_handlerInstalled;

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category) {
        if (const char* tag = tagIn(kLogged, context.category)) {
            appLog(QLatin1String(tag), message);
            return;
        }
        if (const char* tag = tagIn(kDiagnostics, context.category)) {
            consoleLine(QLatin1Char('[') + QLatin1String(tag) + QLatin1String("] ") + message);
            return;
        }
        if (tagIn(kReports, context.category)) {
            consoleLine(message);
            return;
        }
    }
    if (const QtMessageHandler previous = g_previousHandler.load()) // Qt's own when nobody else installed one
        previous(type, context, message);
}

constexpr std::uintmax_t kMaxLogBytes = 5242880; // 5 MiB: a larger file is begun anew

// --- console and listeners ---------------------------------------------------

struct Listeners {
    std::mutex mutex;
    int nextId = 1;
    std::vector<std::pair<int, LogListener>> items;
};

Listeners& listeners()
{
    static auto* l = new Listeners; // never destroyed: lines may come late at exit
    return *l;
}

std::mutex& consoleMutex()
{
    static auto* m = new std::mutex;
    return *m;
}

void print(const LogEntry& entry)
{
    {
        const QByteArray bytes = entry.line.toUtf8() + '\n';
        std::lock_guard lock(consoleMutex());
        std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
        std::fflush(stdout);
    }
    std::vector<std::pair<int, LogListener>> current;
    {
        auto& l = listeners();
        std::lock_guard lock(l.mutex);
        current = l.items;
    }
    for (const auto& [id, fn] : current)
        fn(entry);
}

// --- the writer thread -------------------------------------------------------
// One thread runs the file jobs one after another in the order they were
// posted, so lines reach the file whole and in call order while the caller
// goes on at once. It uses the C library and POSIX only, so that it can
// still drain its queue while the process exits.
//
// The queue of lines is bounded (kLogQueueBytes, kLogQueueLines): a line
// that does not fit is dropped and counted, and the next line that fits is
// preceded, in the file and on the console, by a line that says how many
// were dropped. Other jobs (start-up, flush) are few and always queued.

class Writer {
public:
    static Writer& get()
    {
        static Writer* w = [] {
            auto* created = new Writer;
            std::atexit([] { get().stop(); });
            return created;
        }();
        return *w;
    }

    void post(std::function<void()> job) { enqueue(std::move(job), 0); }

    // Queues one line's job of `bytes` bytes. When lines were dropped before
    // it, `report(n)` makes the job that tells of them (queued first).
    void postLine(std::function<void()> job, std::size_t bytes, const std::function<std::function<void()>(std::uint64_t)>& report)
    {
        if (::getpid() != _pid) { // a forked child (death tests): no writer thread here
            job();
            return;
        }
        std::function<void()> reportJob;
        std::uint64_t dropped = 0;
        {
            std::lock_guard lock(_mutex);
            if (!_stopped) {
                if (_queuedBytes + bytes > kLogQueueBytes || _queuedLines + 1 > kLogQueueLines) {
                    ++_dropped;
                    return;
                }
                dropped = std::exchange(_dropped, 0);
            }
        }
        if (dropped > 0)
            reportJob = report(dropped); // made outside the lock: it prints on the console
        if (reportJob)
            enqueue(std::move(reportJob), 0);
        enqueue(std::move(job), bytes);
    }

    void hold(bool held)
    {
        std::lock_guard lock(_mutex);
        _held = held;
        _cv.notify_one();
    }

private:
    struct Job {
        std::function<void()> run;
        std::size_t lineBytes; // 0 for jobs that are not lines
    };

    Writer() : _pid(::getpid()), _thread([this] { run(); }) {}

    void enqueue(std::function<void()> job, std::size_t lineBytes)
    {
        if (::getpid() != _pid) {
            job();
            return;
        }
        {
            std::lock_guard lock(_mutex);
            if (!_stopped) {
                if (lineBytes > 0) {
                    _queuedBytes += lineBytes;
                    ++_queuedLines;
                }
                _jobs.push_back(Job{std::move(job), lineBytes});
                _cv.notify_one();
                return;
            }
        }
        job(); // the process is exiting: write in place
    }

    void run()
    {
        std::unique_lock lock(_mutex);
        for (;;) {
            _cv.wait(lock, [this] { return !_held && (_stopping || !_jobs.empty()); });
            if (_jobs.empty())
                return; // stopping and drained
            Job job = std::move(_jobs.front());
            _jobs.pop_front();
            lock.unlock();
            job.run();
            lock.lock();
            if (job.lineBytes > 0) {
                _queuedBytes -= job.lineBytes;
                --_queuedLines;
            }
        }
    }

    void stop()
    {
        if (::getpid() != _pid)
            return; // a forked child: the thread and its queue belong to the parent
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
            _held = false;
            _cv.notify_one();
        }
        if (_thread.joinable())
            _thread.join();
        std::lock_guard lock(_mutex);
        _stopped = true;
    }

    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<Job> _jobs;
    std::size_t _queuedBytes = 0;
    std::size_t _queuedLines = 0;
    std::uint64_t _dropped = 0;
    bool _held = false;
    bool _stopping = false;
    bool _stopped = false;
    const pid_t _pid;
    std::thread _thread;
};

std::string osError(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::error_code(error, std::generic_category()).message();
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Opens a file, retrying when a signal interrupts; -1 with errno on failure.
int openFile(const std::string& path, int flags)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes, flushes to disk and closes an open file (closed whatever happens).
// Returns an error text, or empty.
std::string writeFlushClose(int fd, const std::string& path, const std::string& bytes)
{
    std::string error;
    if (!writeAll(fd, bytes.data(), bytes.size()))
        error = osError("cannot write", path, errno);
    else if (::fdatasync(fd) != 0)
        error = osError("cannot flush", path, errno);
    if (::close(fd) != 0 && error.empty() && errno != EINTR)
        error = osError("cannot close", path, errno);
    return error;
}

// Opens, writes, flushes to disk and closes. Returns an error text, or empty.
std::string writeFile(const std::string& path, const std::string& bytes, bool append)
{
    const int fd = openFile(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    if (fd < 0)
        return osError("cannot open", path, errno);
    return writeFlushClose(fd, path, bytes);
}

// The local time as "YYYY-MM-DD HH:MM:SS", from the C library (the writer
// thread may run while the process exits).
std::string localTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32] = {};
    if (::localtime_r(&now, &local))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Appends one line (with its line feed), flushed to disk. A file that has
// grown larger than the limit is begun anew first, as at start: byte-order
// mark, first line, then the line. Returns an error text, or empty.
std::string appendLine(const std::string& path, const std::string& line)
{
    const int fd = openFile(path, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0)
        return osError("cannot open", path, errno);
    std::string bytes;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const std::string error = osError("cannot read the length of", path, errno);
        ::close(fd);
        return error;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxLogBytes) {
        if (::ftruncate(fd, 0) != 0) {
            const std::string error = osError("cannot begin anew", path, errno);
            ::close(fd);
            return error;
        }
        bytes = "\xEF\xBB\xBF--- Log Initialized at " + localTimeText() + " ---\n";
    }
    bytes += line;
    return writeFlushClose(fd, path, bytes);
}

std::string nativePath(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// The start-up steps on the disk: directory, size rule, new file with its
// byte-order mark and first line. Returns an error text, or empty.
std::string prepareFile(const std::string& dir, const std::string& file, const std::string& firstLine)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const bool dirExists = fs::exists(dir, ec);
    if (ec)
        return "cannot inspect " + dir + ": " + ec.message();
    if (!dirExists) {
        fs::create_directories(dir, ec);
        if (ec)
            return "cannot create directory " + dir + ": " + ec.message();
    }
    bool fileExists = fs::exists(file, ec);
    if (ec)
        return "cannot inspect " + file + ": " + ec.message();
    if (fileExists) {
        const auto size = fs::file_size(file, ec);
        if (ec)
            return "cannot read the length of " + file + ": " + ec.message();
        if (size > kMaxLogBytes) {
            fs::remove(file, ec);
            if (ec)
                return "cannot delete " + file + ": " + ec.message();
            fileExists = false;
        }
    }
    if (!fileExists) {
        if (auto error = writeFile(file, "\xEF\xBB\xBF", false); !error.empty())
            return error;
        if (auto error = writeFile(file, firstLine + '\n', true); !error.empty())
            return error;
    }
    return {};
}

// Runs job on the writer thread after everything posted before it; the
// future finishes when it has run.
QFuture<void> onWriter(std::function<void()> job)
{
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    Writer::get().post([promise, job = std::move(job)] {
        job();
        promise->finish();
    });
    return future;
}

} // namespace

QString logTimeText(const QDateTime& localTime)
{
    // The format has no fraction of a second, so the time is cut, never rounded.
    return localTime.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

void consoleLine(const QString& text)
{
    print(LogEntry{QString(), text, text});
}

void appLog(const QString& tag, const QString& message)
{
    const QString line = QLatin1Char('[') + logTimeText(QDateTime::currentDateTime()) + QLatin1String("] [") + tag
                         + QLatin1String("] ") + message;
    print(LogEntry{tag, message, line});
    LogStorage::write(line);
}

void installLogHandler()
{
    std::call_once(g_handlerInstalled, [] { g_previousHandler = qInstallMessageHandler(&handleMessage); });
}

void LogStorage::close()
{
    _isReady = false;
    _logFile.reset();
}

void LogStorage::write(const QString& line)
{
    // The state is read now: a line handed over while the file is on goes
    // to that file even if the file is switched off before it is appended.
    if (!_isReady || !_logFile)
        return;
    std::string path = nativePath(*_logFile);
    std::string bytes = (line + QLatin1Char('\n')).toUtf8().toStdString();
    const std::size_t size = bytes.size();
    auto job = [path, bytes = std::move(bytes)] {
        if (auto error = appendLine(path, bytes); !error.empty())
            consoleLine(QStringLiteral("写入磁盘受阻 (应用可能正在退出): ") + QString::fromStdString(error));
    };
    // Lines dropped while the queue was full are told of before this one.
    auto report = [path](std::uint64_t dropped) -> std::function<void()> {
        const QString text = QLatin1Char('[') + logTimeText(QDateTime::currentDateTime()) + QLatin1String("] [log] ")
                             + QStringLiteral("写入队列已满，丢弃了 %1 行日志").arg(dropped);
        consoleLine(text);
        return [path, bytes = (text + QLatin1Char('\n')).toUtf8().toStdString()] {
            if (auto error = appendLine(path, bytes); !error.empty())
                consoleLine(QStringLiteral("写入磁盘受阻 (应用可能正在退出): ") + QString::fromStdString(error));
        };
    };
    Writer::get().postLine(std::move(job), size, report);
}

QCoro::Task<> LogStorage::init()
{
    co_await initIn(QCoreApplication::applicationDirPath(), stateLogDirectory());
}

QString LogStorage::stateLogDirectory()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !base.startsWith(QLatin1Char('/'))) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty())
            return {};
        base = home + QStringLiteral("/.local/state");
    }
    return base + QStringLiteral("/lumenframe/logs");
}

QCoro::Task<> LogStorage::initIn(const QString& executableDir)
{
    co_await initIn(executableDir, QString());
}

QCoro::Task<> LogStorage::initIn(const QString& executableDir, const QString& fallbackLogDir)
{
    if (_logFile && _isReady)
        co_return;
    // The directories to try, in order: beside the executable, then the
    // second choice.
    QStringList dirs;
    QString error;
    if (executableDir.isEmpty())
        error = QStringLiteral("the directory of the executable is unknown");
    else
        dirs << executableDir + QStringLiteral("/logs");
    if (!fallbackLogDir.isEmpty())
        dirs << fallbackLogDir;
    for (const QString& dir : dirs) {
        const QString file = dir + QStringLiteral("/app_logs.txt");
        _logFile = file;
        const std::string firstLine =
            (QStringLiteral("--- Log Initialized at ") + logTimeText(QDateTime::currentDateTime())
             + QStringLiteral(" ---"))
                .toStdString();
        auto result = std::make_shared<std::string>();
        QFuture<void> done = onWriter([result, dir = nativePath(dir), file = nativePath(file), firstLine] {
            *result = prepareFile(dir, file, firstLine);
        });
        co_await done;
        if (result->empty()) {
            error.clear();
            break;
        }
        // Every directory tried is named in the report.
        error = error.isEmpty() ? QString::fromStdString(*result)
                                : error + QStringLiteral("; ") + QString::fromStdString(*result);
    }
    if (!error.isEmpty()) {
        qCWarning(lcLog).noquote() << QStringLiteral("日志系统初始化失败: ") + error;
        co_return;
    }
    _isReady = true;
    qCInfo(lcLog).noquote() << QStringLiteral("日志系统就绪，路径: ") + *_logFile;
}

QCoro::Task<> LogStorage::flush()
{
    QFuture<void> done = onWriter([] {});
    co_await done;
}

// --- test hook ---------------------------------------------------------------

void holdLogWriter(bool held) { Writer::get().hold(held); }

int addLogListener(LogListener listener)
{
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    const int id = l.nextId++;
    l.items.emplace_back(id, std::move(listener));
    return id;
}

void removeLogListener(int id)
{
    auto& l = listeners();
    std::lock_guard lock(l.mutex);
    std::erase_if(l.items, [id](const auto& item) { return item.first == id; });
}

struct LogRecorder::State {
    mutable std::mutex mutex;
    std::vector<LogEntry> entries;
};

LogRecorder::LogRecorder() : _state(std::make_shared<State>())
{
    _id = addLogListener([state = _state](const LogEntry& e) {
        std::lock_guard lock(state->mutex);
        state->entries.push_back(e);
    });
}

LogRecorder::~LogRecorder() { removeLogListener(_id); }

std::vector<LogEntry> LogRecorder::entries() const
{
    std::lock_guard lock(_state->mutex);
    return _state->entries;
}

QStringList LogRecorder::lines() const
{
    QStringList out;
    for (const auto& e : entries())
        out << e.line;
    return out;
}

QStringList LogRecorder::messages(const QString& tag) const
{
    QStringList out;
    for (const auto& e : entries())
        if (!e.tag.isEmpty() && e.tag == tag)
            out << e.message;
    return out;
}

bool LogRecorder::contains(const QString& fragment) const { return count(fragment) > 0; }

int LogRecorder::count(const QString& fragment) const
{
    int n = 0;
    for (const auto& e : entries())
        if (e.line.contains(fragment))
            ++n;
    return n;
}

void LogRecorder::clear()
{
    std::lock_guard lock(_state->mutex);
    _state->entries.clear();
}

} // namespace lumen
