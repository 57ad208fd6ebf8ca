// Where the log goes: beside the executable whenever logs/ there can be
// created and written, otherwise in the user's state directory with the same
// format and rules, and only when both fail is file logging off.
#include "support/async_test.h"
#include "utils/log.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace lumen;
using testsupport::runTask;

namespace {

// Drives the log storage through its static calls against throw-away directories and reads the
// file back as raw bytes. A fixture test prepares or blocks directories, starts the log with a
// recorder listening, logs a line, flushes, then checks both the recorder's lines and the file.
// The storage's state outlives a single test, so the fixture closes it before and after each one.
// The last test opens no log: it changes environment variables and checks the directory derived
// from them.
const QByteArray kBom("\xEF\xBB\xBF");

// A file that cannot be opened reads as empty, so a missing log shows up as a failed content check
// in the caller.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_* leaves only this helper, so after a failure here the calling test still runs on.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Each case starts with the log off, an executable's directory and a state
// directory of its own.
class LogLocation : public ::testing::Test {
protected:
    void SetUp() override
    {
        switchOff();
        ASSERT_TRUE(exeDir.isValid());
        ASSERT_TRUE(stateDir.isValid());
        // Two levels that do not exist yet, so a start that falls back has to create them itself.
        fallback = stateDir.path() + "/lumenframe/logs";
    }
    void TearDown() override
    {
        // Runs while the temporary directories still exist; they are removed with the fixture
        // object, after TearDown.
        runTask(LogStorage::flush());
        switchOff();
    }
    static void switchOff()
    {
        LogStorage::close();
    }
    // The executable's logs/ cannot be used: a file stands in its place.
    void blockExecutableDir() { writeBytes(exeDir.path() + "/logs", "not a directory"); }
    void init(const QString& exe) { runTask(LogStorage::initIn(exe, fallback)); }
    // Flushes first so that a line logged just before is in the file when it is read.
    QByteArray fileAfterFlush(const QString& path)
    {
        runTask(LogStorage::flush());
        return readAll(path);
    }

    QTemporaryDir exeDir;
    QTemporaryDir stateDir;
    QString fallback;
};

} // namespace

TEST_F(LogLocation, BesideTheExecutableWheneverItCanBeWritten)
{
    // Created before init, because the line about the chosen path is reported during init.
    LogRecorder rec;
    init(exeDir.path());
    const QString file = exeDir.path() + "/logs/app_logs.txt";
    ASSERT_TRUE(LogStorage::isReady());
    EXPECT_EQ(LogStorage::logFile(), file);
    EXPECT_EQ(rec.lines(), QStringList({"日志系统就绪，路径: " + file}));
    appLog("main", "启动Lumenframe");
    EXPECT_TRUE(fileAfterFlush(file).endsWith("] [main] 启动Lumenframe\n"));
    EXPECT_FALSE(QFile::exists(stateDir.path() + "/lumenframe")) << "the state directory is left alone";
}

TEST_F(LogLocation, InTheStateDirectoryWhenTheExecutableDirCannotBeWritten)
{
    // Each breakIt gets a fresh directory and returns the path to start with. Two of them spoil
    // that directory; the other two ignore it and return /proc/self, where even root cannot create
    // an entry, or an empty path.
    const struct {
        const char* name;
        std::function<QString(const QString&)> breakIt; // returns the executable's directory
    } cases[] = {
        {"logs is a file", [](const QString& d) { writeBytes(d + "/logs", "not a directory"); return d; }},
        {"no entry can be made", [](const QString&) { return QStringLiteral("/proc/self"); }},
        {"log file is a directory", [](const QString& d) { QDir().mkpath(d + "/logs/app_logs.txt"); return d; }},
        {"directory unknown", [](const QString&) { return QString(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir exe;
        // Without this the second case would append to the first one's file: header, old line, new
        // line and the empty tail make four parts, not the three expected below.
        QDir(stateDir.path()).removeRecursively();
        switchOff();
        const QString exePath = c.breakIt(exe.path());
        LogRecorder rec;
        init(exePath);
        const QString file = fallback + "/app_logs.txt";
        ASSERT_TRUE(LogStorage::isReady());
        EXPECT_EQ(LogStorage::logFile(), file);
        EXPECT_EQ(rec.lines(), QStringList({"日志系统就绪，路径: " + file}));

        // Same format and rules as beside the executable: the directories are
        // made, the new file has the byte-order mark and the header.
        appLog("main", "启动Lumenframe");
        const QByteArray bytes = fileAfterFlush(file);
        ASSERT_TRUE(bytes.startsWith(kBom + "--- Log Initialized at ")) << bytes.left(60).toStdString();
        // Skips the three bytes of the mark; the final newline leaves an empty third part after
        // the header and the message.
        const QStringList lines = QString::fromUtf8(bytes.mid(3)).split('\n');
        ASSERT_EQ(lines.size(), 3);
        EXPECT_TRUE(QRegularExpression(R"(^--- Log Initialized at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ---$)")
                        .match(lines[0])
                        .hasMatch())
            << lines[0].toStdString();
        EXPECT_TRUE(QRegularExpression(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[main\] 启动Lumenframe$)")
                        .match(lines[1])
                        .hasMatch())
            << lines[1].toStdString();
        EXPECT_EQ(lines[2], "");
        runTask(LogStorage::flush());
    }
}

TEST_F(LogLocation, TheStateDirectoryKeepsTheSizeRule)
{
    blockExecutableDir();
    QDir().mkpath(fallback);
    const QString file = fallback + "/app_logs.txt";
    // At the limit: appended to, no second header.
    writeBytes(file, kBom + QByteArray(5242880 - 3, 'a'));
    // The file is exactly 5242880 bytes here, 3 of mark and 5242877 of filler, so the limit itself
    // still counts as allowed.
    init(exeDir.path());
    ASSERT_TRUE(LogStorage::isReady());
    appLog("main", "kept");
    QByteArray bytes = fileAfterFlush(file);
    EXPECT_TRUE(bytes.endsWith("] [main] kept\n"));
    // The timestamp has a fixed width, so any date gives the sample's 34 bytes and a total of
    // 5242914. Passing the limit while running does not cut the file.
    EXPECT_EQ(bytes.size(), 5242880 + int(QByteArray("[2026-01-01 00:00:00] [main] kept\n").size()));
    EXPECT_EQ(bytes.count("--- Log Initialized at "), 0);

    // One byte over it at the next start: begun anew.
    switchOff();
    // The size is judged again at this start, now with the file over the limit.
    init(exeDir.path());
    ASSERT_TRUE(LogStorage::isReady());
    bytes = fileAfterFlush(file);
    EXPECT_TRUE(bytes.startsWith(kBom + "--- Log Initialized at "));
    // Mark, header and newline take 50 bytes, so the bound proves the filler is gone.
    EXPECT_LT(bytes.size(), 100);
}

TEST_F(LogLocation, WhenBothFailTheReportNamesBothAndFileLoggingIsOff)
{
    blockExecutableDir();
    writeBytes(stateDir.path() + "/lumenframe", "not a directory"); // the state side is blocked too
    LogRecorder rec;
    init(exeDir.path());
    EXPECT_FALSE(LogStorage::isReady());
    // One report covers both failures, not one line per directory.
    ASSERT_EQ(rec.lines().size(), 1);
    const QString report = rec.lines().first();
    EXPECT_TRUE(report.startsWith("日志系统初始化失败: ")) << report.toStdString();
    EXPECT_TRUE(report.contains(exeDir.path() + "/logs")) << report.toStdString();
    EXPECT_TRUE(report.contains(stateDir.path() + "/lumenframe")) << report.toStdString();

    rec.clear();
    appLog("main", "console only");
    runTask(LogStorage::flush());
    // The line still reaches the recorder with no file open, and the flush adds no further report.
    EXPECT_EQ(rec.lines().size(), 1);
}

TEST_F(LogLocation, WithoutASecondChoiceAnUnwritableDirIsAFailedStart)
{
    blockExecutableDir();
    LogRecorder rec;
    // Calls initIn directly because the fixture's init always passes a fallback.
    runTask(LogStorage::initIn(exeDir.path()));
    EXPECT_FALSE(LogStorage::isReady());
    ASSERT_EQ(rec.lines().size(), 1);
    EXPECT_TRUE(rec.lines().first().startsWith("日志系统初始化失败: "));
}

TEST(LogStateDirectory, FollowsXdgStateHomeThenHome)
{
    const QByteArray savedXdg = qgetenv("XDG_STATE_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    // qgetenv gives an empty array for both an unset and an empty variable; these flags let the
    // restore tell them apart.
    const bool hadXdg = qEnvironmentVariableIsSet("XDG_STATE_HOME");
    const bool hadHome = qEnvironmentVariableIsSet("HOME");
    const struct {
        const char* xdg;  // nullptr: unset
        const char* home; // nullptr: unset
        QString expected;
    } cases[] = {
        {"/var/state", "/home/ann", "/var/state/lumenframe/logs"},
        {nullptr, "/home/ann", "/home/ann/.local/state/lumenframe/logs"},
        {"", "/home/ann", "/home/ann/.local/state/lumenframe/logs"},
        // A relative path is not a valid value of the variable: ignored.
        {"state", "/home/ann", "/home/ann/.local/state/lumenframe/logs"},
        {"/var/state", nullptr, "/var/state/lumenframe/logs"},
        {nullptr, nullptr, QString()},
        {nullptr, "", QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("XDG_STATE_HOME=") + (c.xdg ? c.xdg : "(unset)") + " HOME="
                     + (c.home ? c.home : "(unset)"));
        // A null entry unsets the variable while "" sets it to empty; the table expects both to
        // fall through to HOME.
        c.xdg ? qputenv("XDG_STATE_HOME", c.xdg) : qunsetenv("XDG_STATE_HOME");
        c.home ? qputenv("HOME", c.home) : qunsetenv("HOME");
        EXPECT_EQ(LogStorage::stateLogDirectory(), c.expected);
    }
    // The environment belongs to the whole process, so later tests would see the last row's
    // values. EXPECT_EQ does not return early, so a failed row still gets here.
    hadXdg ? qputenv("XDG_STATE_HOME", savedXdg) : qunsetenv("XDG_STATE_HOME");
    hadHome ? qputenv("HOME", savedHome) : qunsetenv("HOME");
}
