/*
 * Tests the application log from the call that logs a line to the bytes in logs/app_logs.txt. A
 * line is printed and shown to listeners during the call, while a writer takes lines for the file
 * from a bounded queue; tests therefore await LogStorage::flush() before they read what was
 * logged. The log is one state for the whole process, so the LogFile fixture switches it off
 * before and after a test and points it at a temporary directory. A LogRecorder collects lines and
 * must exist before the call it is to observe.
 */
#include "support/async_test.h"
#include "utils/async.h"
#include "utils/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

using namespace lumen;
using testsupport::runTask;

namespace {

// The three bytes of the UTF-8 byte-order mark; tests skip them with mid(3) before they decode the
// text.
const QByteArray kBom("\xEF\xBB\xBF");
// Matches a time such as 2026-03-04 09:05:03. Tests rely on its 19 characters when they cut it
// out: mid(1, 19) takes it from inside the brackets, left(21) takes it with them.
const QString kTime = QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");

// A file that cannot be opened reads as empty, so a check that some text is absent also holds
// where there is no file. Without the Text flag the bytes arrive unchanged, and a carriage return
// would be seen.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// ASSERT_ macros return from the function they stand in, hence the void result: after a failure
// the caller carries on, though the test counts as failed.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// The pattern must cover the whole text, so anything before or after the expected lines fails the
// match. Text spliced into a pattern has to be escaped if it holds characters special to regular
// expressions.
bool matches(const QString& pattern, const QString& text)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

// Each test starts with the log off and a fresh directory standing in for
// the executable's.
class LogFile : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body but still run TearDown(), which
    // therefore has to cope with a log that was never started.
    void SetUp() override
    {
        switchOff();
        ASSERT_TRUE(exeDir.isValid());
        logDir = exeDir.path() + "/logs";
        logFile = logDir + "/app_logs.txt";
    }
    // The flush comes first, so that no queued line is written while the temporary directory is
    // being removed. That directory's own cleanup does not cover a plain file in its place, which
    // is what the ExecutableDirIsAFile case leaves.
    void TearDown() override
    {
        runTask(LogStorage::flush());
        switchOff();
        if (QFileInfo(exeDir.path()).isFile()) // a case that put a file in its place
            QFile::remove(exeDir.path());
    }
    static void switchOff()
    {
        LogStorage::close();
    }
    void init() { runTask(LogStorage::initIn(exeDir.path())); }
    // Lines still in the writer's queue would be missing without the flush. This also works after
    // the log was switched off, when lines handed over earlier may still be waiting.
    QByteArray fileAfterFlush()
    {
        runTask(LogStorage::flush());
        return readAll(logFile);
    }

    QTemporaryDir exeDir;
    QString logDir;
    QString logFile;
};

TEST_F(LogFile, FirstStartCreatesDirectoryAndFileWithBomAndHeader)
{
    // The recorder has to exist before init() to see the ready line. That line does not go into
    // the file: the pattern below has the header followed directly by the two logged lines.
    LogRecorder rec;
    init();
    EXPECT_TRUE(LogStorage::isReady());
    EXPECT_EQ(LogStorage::logFile(), logFile);
    EXPECT_EQ(rec.lines(), QStringList{"日志系统就绪，路径: " + logFile});

    appLog("main", "启动Lumenframe");
    appLog("server", "===启动Lumenframe服务端===");
    const QByteArray bytes = fileAfterFlush();
    ASSERT_TRUE(bytes.startsWith(kBom)) << bytes.toStdString();
    const QString text = QString::fromUtf8(bytes.mid(3));
    EXPECT_TRUE(matches("--- Log Initialized at " + kTime + " ---\n"
                        R"(\[)" + kTime + R"(\] \[main\] 启动Lumenframe\n)"
                        R"(\[)" + kTime + R"(\] \[server\] ===启动Lumenframe服务端===\n)",
                        text))
        << text.toStdString();
    EXPECT_FALSE(bytes.contains('\r'));
    EXPECT_EQ(bytes.count(kBom), 1);
}

// Times are exact to the second, so the header may equal either bound. It is in the file once
// initIn() has completed, which is why nothing is flushed here.
TEST_F(LogFile, HeaderTimeIsTheTimeOfTheStart)
{
    const QString before = logTimeText(QDateTime::currentDateTime());
    init();
    const QString after = logTimeText(QDateTime::currentDateTime());
    const QString header = QString::fromUtf8(readAll(logFile).mid(3)).section('\n', 0, 0);
    const QString time = header.mid(QStringLiteral("--- Log Initialized at ").size(), 19);
    EXPECT_GE(time, before); // the text form sorts like the time
    EXPECT_LE(time, after);
}

// The size limit applies at start: strictly more than 5 MiB begins anew.
struct ExistingFileCase {
    const char* name;
    qsizetype size;
    // True when the start replaces the file by a new one with mark and header, false when lines
    // are added to what is there.
    bool recreated;
};
// GoogleTest finds this overload by its name and signature and uses it to print the parameter;
// otherwise it would show the struct's raw bytes.
void PrintTo(const ExistingFileCase& c, std::ostream* os) { *os << c.name; }

// LogFile already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class ExistingLogFile : public LogFile, public ::testing::WithParamInterface<ExistingFileCase> {};

// The old content ends in a line feed, so the added line starts on a row of its own. An empty file
// counts as an existing one: it gets neither mark nor header, just the line.
TEST_P(ExistingLogFile, AppendsOrBeginsAnew)
{
    const auto& c = GetParam();
    ASSERT_TRUE(QDir().mkpath(logDir));
    QByteArray old(c.size, 'x');
    if (c.size > 0)
        old[c.size - 1] = '\n';
    writeBytes(logFile, old);

    init();
    appLog("main", "next run");
    const QByteArray bytes = fileAfterFlush();
    if (c.recreated) {
        EXPECT_TRUE(bytes.startsWith(kBom + "--- Log Initialized at "));
        EXPECT_LT(bytes.size(), 200);
    } else {
        ASSERT_GE(bytes.size(), c.size);
        EXPECT_EQ(bytes.left(c.size), old); // untouched, no byte-order mark added
        const QString added = QString::fromUtf8(bytes.mid(c.size));
        EXPECT_TRUE(matches(R"(\[)" + kTime + R"(\] \[main\] next run\n)", added)) << added.toStdString();
    }
}

// The limit is 5 * 1024 * 1024 = 5242880 bytes: a file of exactly that size is kept, and one more
// byte has it replaced.
INSTANTIATE_TEST_SUITE_P(SizeRule, ExistingLogFile,
                         ::testing::Values(ExistingFileCase{"Empty", 0, false},
                                           ExistingFileCase{"Small", 100, false},
                                           ExistingFileCase{"Exactly5MiB", 5242880, false},
                                           ExistingFileCase{"OneByteOver", 5242881, true},
                                           ExistingFileCase{"FarOver", 6000000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The header belongs to a newly made file, not to a start, so the second init() adds neither a
// header nor a mark.
TEST_F(LogFile, ExistingFileWithBomKeepsItsOnlyBom)
{
    init();
    appLog("main", "first run");
    runTask(LogStorage::flush());
    switchOff();

    init(); // second start of the program on the same file
    appLog("main", "second run");
    const QByteArray bytes = fileAfterFlush();
    EXPECT_EQ(bytes.count(kBom), 1);
    EXPECT_EQ(bytes.count("--- Log Initialized at "), 1);
    EXPECT_TRUE(bytes.endsWith("] [main] second run\n"));
}

TEST_F(LogFile, InitWhileOnDoesNothing)
{
    init();
    LogRecorder rec;
    init();
    EXPECT_TRUE(rec.lines().isEmpty());
    EXPECT_EQ(fileAfterFlush().count("--- Log Initialized at "), 1);
}

// A start that cannot prepare the file reports it on the console and the
// program logs on to the console only. Each case breaks the place in its own
// way and names the directory that stands in for the executable's.
struct BrokenStartCase {
    const char* name;
    // Receives the test's temporary directory and returns the one to start in: the same directory
    // after damaging it, or /proc/self, which needs no damage.
    std::function<QString(const QString& tempDir)> breakIt;
};
void PrintTo(const BrokenStartCase& c, std::ostream* os) { *os << c.name; }

class BrokenLogStart : public LogFile, public ::testing::WithParamInterface<BrokenStartCase> {};

// The recorder is made after the damage and before the start, so its single line is the failure
// report. The flush has to complete although there is no file to write to.
TEST_P(BrokenLogStart, ReportsOnConsoleAndRunsOn)
{
    const QString dir = GetParam().breakIt(exeDir.path());
    LogRecorder rec;
    runTask(LogStorage::initIn(dir));
    EXPECT_FALSE(LogStorage::isReady());
    ASSERT_EQ(rec.lines().size(), 1);
    EXPECT_TRUE(rec.lines().first().startsWith("日志系统初始化失败: ")) << rec.lines().first().toStdString();
    EXPECT_GT(rec.lines().first().size(), QStringLiteral("日志系统初始化失败: ").size()); // carries the error

    rec.clear();
    appLog("main", "启动Lumenframe");
    runTask(LogStorage::flush());
    ASSERT_EQ(rec.lines().size(), 1);
    EXPECT_TRUE(rec.lines().first().endsWith("[main] 启动Lumenframe"));
    EXPECT_FALSE(readAll(dir + "/logs/app_logs.txt").contains("启动Lumenframe"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BrokenLogStart,
    ::testing::Values(
        // A directory where nobody, root included, can create an entry.
        BrokenStartCase{"DirectoryRefusesNewEntries", [](const QString&) { return QStringLiteral("/proc/self"); }},
        BrokenStartCase{"LogsIsAFile",
                        [](const QString& d) {
                            // A file now holds the name logs, so no directory of that name can be
                            // created.
                            writeBytes(d + "/logs", "not a directory");
                            return d;
                        }},
        BrokenStartCase{"LogFileIsADirectory",
                        [](const QString& d) {
                            // Here the logs directory itself is usable, but a directory has the
                            // log file's name, so it is opening the file that fails.
                            QDir().mkpath(d + "/logs/app_logs.txt");
                            return d;
                        }},
        BrokenStartCase{"ExecutableDirIsAFile",
                        [](const QString& d) {
                            // The directory must be gone before a file can take its name.
                            QDir(d).removeRecursively();
                            writeBytes(d, "x");
                            return d;
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogFile, NoExecutableDirectoryIsAFailedStart)
{
    LogRecorder rec;
    runTask(LogStorage::initIn(QString()));
    EXPECT_FALSE(LogStorage::isReady());
    ASSERT_EQ(rec.lines().size(), 1);
    EXPECT_TRUE(rec.lines().first().startsWith("日志系统初始化失败: "));
}

// The flush gets the start's output out of the way before the file is swapped for a directory, so
// it is the next append that fails. On the console the report follows the lost line. The log stays
// ready and makes the file again once the path is free, but the lost line is not kept for a second
// try.
TEST_F(LogFile, FailedAppendIsReportedAndTheNextLineTriesAgain)
{
    init();
    runTask(LogStorage::flush());
    ASSERT_TRUE(QFile::remove(logFile));
    ASSERT_TRUE(QDir().mkdir(logFile)); // the path can no longer be opened as a file
    LogRecorder rec;
    appLog("main", "lost line");
    runTask(LogStorage::flush());
    ASSERT_EQ(rec.lines().size(), 2);
    EXPECT_TRUE(rec.lines()[1].startsWith("写入磁盘受阻 (应用可能正在退出): ")) << rec.lines()[1].toStdString();
    EXPECT_TRUE(LogStorage::isReady());

    ASSERT_TRUE(QDir().rmdir(logFile));
    appLog("main", "kept line");
    const QByteArray bytes = fileAfterFlush();
    EXPECT_TRUE(bytes.endsWith("] [main] kept line\n"));
    EXPECT_FALSE(bytes.contains("lost line"));
}

// Each 界 takes 3 bytes in UTF-8, so a line has about 636 bytes and the file about 1.9 MB. A much
// larger n or payload would pass the 5 MiB limit, and the file would be begun anew without its
// first lines.
TEST_F(LogFile, ManyRapidCallsKeepEveryLineWholeAndInOrder)
{
    init();
    const int n = 3000;
    const QString payload(200, QChar(u'界'));
    for (int i = 0; i < n; ++i)
        appLog("stats", QString::number(i) + ' ' + payload);
    const QList<QByteArray> lines = fileAfterFlush().split('\n');
    ASSERT_EQ(lines.size(), n + 2); // header, n lines, empty rest after the last line feed
    for (int i = 0; i < n; ++i) {
        const QString line = QString::fromUtf8(lines[i + 1]);
        // ASSERT ends the test at the first bad line; one missing line shifts those after it, and
        // thousands of failures would follow.
        ASSERT_TRUE(matches(R"(\[)" + kTime + R"(\] \[stats\] )" + QString::number(i) + ' ' + payload, line))
            << "line " << i;
    }
    EXPECT_TRUE(lines.last().isEmpty());
}

// The line logged before the switch-off must still be in the file, although the flush comes after
// it; the later one reaches the console and the listeners.
TEST_F(LogFile, SwitchedOffLinesGoToTheConsoleOnly)
{
    init();
    appLog("main", "=== 触发统一资源释放程序 ===");
    switchOff();
    LogRecorder rec;
    appLog("main", "=== 清理完成，正式退出窗口 ===");
    const QByteArray bytes = fileAfterFlush();
    EXPECT_TRUE(bytes.contains("=== 触发统一资源释放程序 ==="));
    EXPECT_FALSE(bytes.contains("清理完成"));
    EXPECT_EQ(rec.messages("main"), QStringList{"=== 清理完成，正式退出窗口 ==="});
}

// What counts is whether the file was on when a line was logged, not when it is written: the line
// handed over before close() is the last in the file, and the one after it is absent.
TEST_F(LogFile, LineHandedOverWhileOnReachesThatFileAfterSwitchOff)
{
    init();
    // Keep the writer busy so that the lines below are still queued when the
    // file is switched off.
    for (int i = 0; i < 200; ++i)
        appLog("stats", "busy");
    appLog("main", "handed over while on");
    LogStorage::close();
    appLog("main", "after switch-off");
    const QByteArray bytes = fileAfterFlush();
    EXPECT_TRUE(bytes.endsWith("] [main] handed over while on\n"));
}

TEST_F(LogFile, MessageWithLineBreakGivesTwoFileLines)
{
    init();
    appLog("client", "first part\nsecond part");
    const QByteArray bytes = fileAfterFlush();
    // The message is written as it is, so the time and tag stand before its first part alone.
    // Splitting gives the header, two lines and an empty rest, which puts the two parts at size -
    // 3 and size - 2.
    const QList<QByteArray> lines = bytes.split('\n');
    ASSERT_GE(lines.size(), 4);
    EXPECT_TRUE(matches(R"(\[)" + kTime + R"(\] \[client\] first part)", QString::fromUtf8(lines[lines.size() - 3])));
    EXPECT_EQ(lines[lines.size() - 2], "second part");
}

TEST(LogAtExit, LinesQueuedWhenTheProcessEndsStillReachTheFile)
{
    // The child process (a fresh run of this test binary, told the directory
    // through the environment) logs a burst and exits at once; the writer
    // drains its queue on the way out.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* kDirVar = "LUMEN_TEST_LOG_EXIT_DIR";
    std::optional<QTemporaryDir> owned;
    QString dir = qEnvironmentVariable(kDirVar);
    // The child runs this test from the top as well. It finds the variable set, so it logs into
    // the parent's directory and leaves owned empty; deleting the directory stays with the parent.
    if (dir.isEmpty()) {
        owned.emplace();
        dir = owned->path();
        qputenv(kDirVar, dir.toUtf8());
    }
    const int n = 400;
    // No flush is called in the child. std::exit() still runs exit handlers and static
    // destructors, where the queue can be drained; an abort would skip them.
    EXPECT_EXIT(
        {
            runTask(LogStorage::initIn(dir));
            for (int i = 0; i < n; ++i)
                appLog("main", "burst " + QString::number(i));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Left set, the variable would send a repeated run of this test to a directory that has been
    // deleted by then.
    qunsetenv(kDirVar);
    const QByteArray bytes = readAll(dir + "/logs/app_logs.txt");
    EXPECT_EQ(bytes.count("] [main] burst "), n);
    EXPECT_TRUE(bytes.endsWith("] [main] burst " + QByteArray::number(n - 1) + "\n"));
}

// The output is fetched without a flush, so the line must have been printed by the time appLog()
// returns. Listeners get the same line without its line feed, along with tag and message as
// separate fields.
TEST(AppLog, PrintsTheLineOnStandardOutputAndToListeners)
{
    LogRecorder rec;
    const QString before = logTimeText(QDateTime::currentDateTime());
    ::testing::internal::CaptureStdout();
    appLog("client", "===启动Lumenframe客户端");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const QString after = logTimeText(QDateTime::currentDateTime());

    const QString printed = QString::fromStdString(out);
    ASSERT_TRUE(matches(R"(\[)" + kTime + R"(\] \[client\] ===启动Lumenframe客户端\n)", printed)) << out;
    const QString time = printed.mid(1, 19);
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);

    ASSERT_EQ(rec.entries().size(), 1u);
    const LogEntry e = rec.entries().front();
    EXPECT_EQ(e.tag, "client");
    EXPECT_EQ(e.message, "===启动Lumenframe客户端");
    EXPECT_EQ(e.line + '\n', printed);
}

// Neither time nor tag is added, and brackets within the text are not read as a tag, so the
// entry's tag stays empty.
TEST(AppLog, ConsoleLineIsPrintedAsIs)
{
    LogRecorder rec;
    ::testing::internal::CaptureStdout();
    consoleLine("[signaling] listening");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[signaling] listening\n");
    ASSERT_EQ(rec.entries().size(), 1u);
    EXPECT_TRUE(rec.entries().front().tag.isEmpty());
    EXPECT_TRUE(rec.messages("main").isEmpty());
}

// The recorder listens for the length of its scope. The lambda refers to the local list, so it
// must be removed before the test ends, and the id from addLogListener() is the handle for that.
TEST(AppLog, RecorderStopsAtItsEndAndListenersCanBeRemoved)
{
    QStringList seen;
    const int id = addLogListener([&](const LogEntry& e) { seen << e.message; });
    {
        LogRecorder rec;
        appLog("main", "one");
        EXPECT_EQ(rec.count("one"), 1);
    }
    removeLogListener(id);
    appLog("main", "two");
    EXPECT_EQ(seen, QStringList{"one"});
}

// The time text is cut at the second, never rounded.
TEST(LogTimeText, CutsFractionsOfASecond)
{
    // Rounding would turn 09:05:03.999 into 09:05:04 and move the last second of 2026 into the
    // next year. The year 999 is padded to four digits, which keeps the text 19 characters wide
    // and in sorting order.
    struct Case {
        QDate date;
        QTime time;
        const char* text;
    };
    const Case cases[] = {
        {{2026, 3, 4}, {9, 5, 3, 999}, "2026-03-04 09:05:03"},
        {{2026, 3, 4}, {9, 5, 3, 0}, "2026-03-04 09:05:03"},
        {{2026, 3, 4}, {9, 5, 3, 500}, "2026-03-04 09:05:03"},
        {{2026, 12, 31}, {23, 59, 59, 999}, "2026-12-31 23:59:59"},
        {{2027, 1, 1}, {0, 0, 0, 1}, "2027-01-01 00:00:00"},
        {{999, 1, 2}, {3, 4, 5}, "0999-01-02 03:04:05"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logTimeText(QDateTime(c.date, c.time)), c.text) << c.text;
}

} // namespace

namespace {

// The writer is held, so that lines wait in its queue; released at the end.
struct HeldWriter {
    // Tied to a scope, so the writer is released even when an assertion leaves a test early. End
    // that scope before flushing, as both tests below do: a held writer cannot empty its queue.
    HeldWriter() { holdLogWriter(true); }
    ~HeldWriter() { holdLogWriter(false); }
};

TEST_F(LogFile, AFullQueueDropsLinesAndSaysSoWhenThereIsRoomAgain)
{
    init();
    const QString payload(200000, QLatin1Char('x')); // few lines fill the queue
    // Time, tag, a three-digit number, the spaces and the line feed come to 35 bytes, so 40 a line
    // is on the high side and the result is a lower bound.
    const int fits = static_cast<int>(kLogQueueBytes / (payload.size() + 40)); // fewer than fit
    int sent = 0;
    ::testing::internal::CaptureStdout(); // megabytes of console lines
    {
        HeldWriter held;
        // Far more than the queue holds while nothing is written.
        for (; sent < 2 * fits + 100; ++sent)
            appLog("stats", QString::number(sent) + ' ' + payload);
    }
    ::testing::internal::GetCapturedStdout();
    runTask(LogStorage::flush());
    // Made after the flood, so that it holds just the last line and the report.
    LogRecorder rec;
    appLog("main", "after the flood");
    const QByteArray bytes = fileAfterFlush();
    const QList<QByteArray> lines = bytes.split('\n');

    // The lines that were queued, whole and in order, from the first on.
    int kept = 0;
    // The index kept + 1 skips the header. The loop ends at the first line with another tag, and
    // the number check inside it makes kept the count of lines written without a gap.
    while (kept + 1 < lines.size() && lines[kept + 1].contains("] [stats] ")) {
        const QString line = QString::fromUtf8(lines[kept + 1]);
        ASSERT_TRUE(matches(R"(\[)" + kTime + R"(\])", line.left(21))) << "line " << kept;
        ASSERT_EQ(line.mid(21), " [stats] " + QString::number(kept) + ' ' + payload) << "line " << kept;
        ++kept;
    }
    EXPECT_GE(kept, fits);
    EXPECT_LT(kept, sent);
    // Then the report of the dropped lines, then the next line.
    const QString report = QString::fromUtf8(lines.value(kept + 1));
    // The number must be exact: with 250 sent and 120 kept, the report has to say 130. value()
    // gives an empty array past the end, so a missing report fails the match instead of reading
    // out of range.
    EXPECT_TRUE(matches(R"(\[)" + kTime + R"(\] \[log\] 写入队列已满，丢弃了 )" + QString::number(sent - kept) + " 行日志",
                        report))
        << report.toStdString();
    // In the file the report stands where the lines are missing, before the new line; on the
    // console the two come the other way round.
    EXPECT_TRUE(lines.value(kept + 2).endsWith("] [main] after the flood"));
    // The report is on the console too, right after the line that made room for it.
    const QStringList printed = rec.lines();
    ASSERT_EQ(printed.size(), 2);
    EXPECT_TRUE(printed[0].endsWith("[main] after the flood"));
    EXPECT_EQ(printed[1], report);
}

TEST_F(LogFile, QueueOfANormalBurstLosesNothing)
{
    init();
    {
        HeldWriter held;
        for (int i = 0; i < 300; ++i)
            appLog("client", QStringLiteral("===启动Lumenframe客户端接收到 10.0.%1.%2").arg(i / 256).arg(i % 256));
    }
    const QByteArray bytes = fileAfterFlush();
    EXPECT_EQ(bytes.count("] [client] "), 300);
    EXPECT_FALSE(bytes.contains("] [log] "));
}

// The size limit holds while the program runs: a file that has grown past
// 5 MiB is begun anew before the next line, exactly as at start.
TEST_F(LogFile, AFileThatGrowsPastTheLimitIsBegunAnewWhileRunning)
{
    ASSERT_TRUE(QDir().mkpath(logDir));
    // This makes 5242871 bytes, 9 under the limit. The next line has 44 bytes and takes the file
    // to 5242915. The size is looked at before a line is written, so that line still ends the old
    // file and the one after it opens the new one.
    writeBytes(logFile, QByteArray(5242880 - 10, 'x') + '\n'); // just under: kept at start
    init();
    appLog("main", "pushes it over");
    QByteArray bytes = fileAfterFlush();
    ASSERT_GT(bytes.size(), 5242880);
    EXPECT_TRUE(bytes.endsWith("] [main] pushes it over\n"));

    appLog("main", "first of the new file");
    bytes = fileAfterFlush();
    const QString text = QString::fromUtf8(bytes.mid(3));
    EXPECT_TRUE(bytes.startsWith(kBom));
    EXPECT_TRUE(matches("--- Log Initialized at " + kTime + " ---\n"
                        R"(\[)" + kTime + R"(\] \[main\] first of the new file\n)",
                        text))
        << text.left(300).toStdString();
}

TEST_F(LogFile, ALongRunStaysWithinTheLimitWithWholeLinesInOrder)
{
    init();
    const QString payload(30000, QChar(u'界')); // 90,000 bytes a line
    const int n = 70;                           // about 6 MB in all
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < n; ++i) {
        appLog("stats", QString::number(i) + ' ' + payload);
        if (i % 20 == 19)
            runTask(LogStorage::flush()); // as a running program would: the queue never fills
    }
    const QByteArray bytes = fileAfterFlush();
    ::testing::internal::GetCapturedStdout();
    EXPECT_LE(bytes.size(), 5242880 + 90100);
    ASSERT_TRUE(bytes.startsWith(kBom + "--- Log Initialized at "));
    const QList<QByteArray> lines = bytes.mid(3).split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines.last().isEmpty());
    int previous = -1;
    for (int i = 1; i + 1 < lines.size(); ++i) {
        const QString line = QString::fromUtf8(lines[i]);
        // Split at spaces, a line has the date, the time and the tag as fields 0 to 2 and the
        // number as field 3. If the field is no number, toInt() gives 0 and the comparison with
        // the whole line decides.
        const int number = line.section(' ', 3, 3).toInt();
        ASSERT_TRUE(matches(R"(\[)" + kTime + R"(\])", line.left(21))) << "line " << i;
        ASSERT_EQ(line.mid(21), " [stats] " + QString::number(number) + ' ' + payload) << "line " << i;
        // The first number found may be any, since earlier lines went with the old file; from
        // there on no number may be missing.
        if (previous >= 0) {
            ASSERT_EQ(number, previous + 1);
        }
        previous = number;
    }
    EXPECT_EQ(previous, n - 1) << "the last line is the last one logged";
}

} // namespace

namespace {

// Info is enabled for this category, so its line does get to the handler, and its absence below is
// the handler's doing, not that of a level filter.
Q_LOGGING_CATEGORY(lcForeign, "someone.else", QtInfoMsg)

} // namespace

// Every area's lines go through the one handler, which gives each its form
// and its way out: the application log's areas reach the console and the
// file with time and tag, the diagnostics the console with their area, the
// reports the console as they are; a foreign category is not ours to print.
TEST_F(LogFile, EachAreaGetsItsFormAndItsWayOut)
{
    // The cases log through Qt's categories, so they depend on installLogHandler() having run in
    // main() before the tests.
    init();
    struct Case {
        const char* what;
        std::function<void()> log;
        QString console; // the pattern of the console line; empty: none of ours
        bool inFile;
    };
    // The tag is not simply the category: lines of lcPages come out tagged main. Warnings look
    // like infos, as no level is printed. Expected lines with brackets of their own go through
    // escape(), since the console field is a pattern.
    const Case cases[] = {
        {"main", [] { qCInfo(lcMain).noquote() << "启动Lumenframe"; }, R"(\[)" + kTime + R"(\] \[main\] 启动Lumenframe)",
         true},
        {"pages", [] { qCInfo(lcPages).noquote() << "业务层：资源释放完毕"; },
         R"(\[)" + kTime + R"(\] \[main\] 业务层：资源释放完毕)", true},
        {"server", [] { qCInfo(lcServer).noquote() << "===Lumenframe服务端:x"; },
         R"(\[)" + kTime + R"(\] \[server\] ===Lumenframe服务端:x)", true},
        {"client", [] { qCWarning(lcClient).noquote() << "===启动Lumenframe客户端监听 8888==="; },
         R"(\[)" + kTime + R"(\] \[client\] ===启动Lumenframe客户端监听 8888===)", true},
        {"stats", [] { qCInfo(lcStats).noquote() << "tick"; }, R"(\[)" + kTime + R"(\] \[stats\] tick)", true},
        {"publish", [] { qCInfo(lcPublish).noquote() << "published"; },
         R"(\[)" + kTime + R"(\] \[publish\] published)", true},
        {"capture", [] { qCInfo(lcCapture).noquote() << "enter _captureDesktop"; },
         QRegularExpression::escape("[capture] enter _captureDesktop"), false},
        {"signaling", [] { qCInfo(lcSignaling).noquote() << "listen on :1986"; },
         QRegularExpression::escape("[signaling] listen on :1986"), false},
        {"settings", [] { qCWarning(lcSettings).noquote() << "cannot write /x"; },
         QRegularExpression::escape("[settings] cannot write /x"), false},
        {"shutdown", [] { qCWarning(lcShutdown).noquote() << "清理资源时发生错误: boom"; }, "清理资源时发生错误: boom",
         false},
        {"launch", [] { qCInfo(lcLaunch).noquote() << "--share: x"; }, "--share: x", false},
        {"a failure nobody waited for",
         [] { reportUnhandled("where", std::make_exception_ptr(std::runtime_error("what"))); },
         "Unhandled error in where: what", false},
        {"foreign", [] { qCInfo(lcForeign).noquote() << "not ours"; }, QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogRecorder rec;
        const QByteArray before = fileAfterFlush();
        c.log();
        // The file just grows during this test, so whatever lies past the old size was written by
        // this case.
        const QByteArray added = fileAfterFlush().mid(before.size());
        if (c.console.isEmpty()) {
            EXPECT_TRUE(rec.lines().isEmpty()) << rec.lines().join('\n').toStdString();
        } else {
            ASSERT_EQ(rec.lines().size(), 1) << rec.lines().join('\n').toStdString();
            EXPECT_TRUE(matches(c.console, rec.lines().front())) << rec.lines().front().toStdString();
        }
        // The file must get the very line the console got, time included, plus a line feed.
        if (c.inFile)
            EXPECT_EQ(QString::fromUtf8(added), rec.lines().value(0) + '\n');
        else
            EXPECT_TRUE(added.isEmpty()) << added.toStdString();
    }
}

// An area switched off by the logging rules writes nothing, on the console
// or in the file; the others go on.
TEST_F(LogFile, AnAreaSwitchedOffWritesNothing)
{
    init();
    // The rule turns off the info level of one category, and Qt then skips the message before it
    // reaches the handler. Rules hold for the whole process, so they are reset before any check is
    // made; later tests would otherwise miss their stats lines.
    QLoggingCategory::setFilterRules(QStringLiteral("lumen.stats.info=false"));
    LogRecorder rec;
    qCInfo(lcStats).noquote() << "tick";
    qCInfo(lcMain).noquote() << "still here";
    QLoggingCategory::setFilterRules(QString());
    const QByteArray bytes = fileAfterFlush();
    EXPECT_FALSE(bytes.contains("tick"));
    EXPECT_TRUE(bytes.contains("] [main] still here\n"));
    EXPECT_EQ(rec.count("tick"), 0);
}
