// Reading the command line: the options, their values, the toolkit's own
// options that are let through, and every kind of wrong input.
#include "app/command_line.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace lumen;
using Action = CommandLine::Action;

namespace {

// Puts the program name in front, where a real argument list has it, so that the tables below hold
// just what the user types after it.
CommandLine parse(QStringList args)
{
    args.prepend(QStringLiteral("lumenframe"));
    return parseCommandLine(args);
}

// One accepted command line and what it must yield. std::nullopt in share or view is an
// expectation too: the option must come out as absent.
struct Case {
    QStringList args;
    Action action;
    std::optional<ShareVideoSource> share;
    std::optional<QString> view;
};

// GoogleTest finds this overload through the namespace of Case and prints the arguments when a
// case fails, instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.args.join(' ').toStdString(); }

// Carries the parameter type for TEST_P and has no state. The plain TESTs that share its name do
// not derive from it; the parameterised runs are listed under the prefix Options/.
class CommandLineAccepted : public ::testing::TestWithParam<Case> {};

} // namespace

// Help and version count as success too, so the error must be empty for them as well. It is
// streamed into the first check to show why a line was refused.
TEST_P(CommandLineAccepted, Reads)
{
    const Case& c = GetParam();
    const CommandLine cl = parse(c.args);
    EXPECT_EQ(cl.action, c.action) << cl.error.toStdString();
    EXPECT_EQ(cl.share, c.share);
    EXPECT_EQ(cl.view, c.view);
    EXPECT_TRUE(cl.error.isEmpty());
}

// Each row runs as a test of its own. The rows with toolkit options check that the parser knows
// which of them take a value. If -widgetcount swallowed the argument after it, --share would be
// lost and camera-front would be left over as a stray argument. In the same way, "offscreen" after
// "--share -platform" must go to -platform, while share falls back to screen.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineAccepted,
    ::testing::Values(
        Case{{}, Action::run, std::nullopt, std::nullopt},
        Case{{"--help"}, Action::help, std::nullopt, std::nullopt},
        Case{{"-h"}, Action::help, std::nullopt, std::nullopt},
        Case{{"--version"}, Action::version, std::nullopt, std::nullopt},
        // Help wins over version and over the launch requests.
        Case{{"--version", "--help"}, Action::help, std::nullopt, std::nullopt},
        Case{{"--share"}, Action::run, ShareVideoSource::screen, std::nullopt},
        Case{{"--share", "screen"}, Action::run, ShareVideoSource::screen, std::nullopt},
        Case{{"--share", "camera-front"}, Action::run, ShareVideoSource::cameraFront, std::nullopt},
        Case{{"--share=camera-back"}, Action::run, ShareVideoSource::cameraBack, std::nullopt},
        // Without a value, the next option is not taken for one.
        Case{{"--share", "-platform", "offscreen"}, Action::run, ShareVideoSource::screen, std::nullopt},
        Case{{"--view", "10.0.0.7"}, Action::run, std::nullopt, QString("10.0.0.7")},
        Case{{"--view=10.0.0.7"}, Action::run, std::nullopt, QString("10.0.0.7")},
        Case{{"--view", " 10.0.0.7 "}, Action::run, std::nullopt, QString("10.0.0.7")},
        // The toolkit's own options and their values pass untouched.
        Case{{"-platform", "offscreen", "--view", "h"}, Action::run, std::nullopt, QString("h")},
        Case{{"--platform", "xcb", "-reverse", "-style", "fusion", "-display", ":3"}, Action::run, std::nullopt,
             std::nullopt},
        Case{{"-qwindowgeometry", "800x600+0+0", "-widgetcount", "--share", "camera-front"}, Action::run,
             ShareVideoSource::cameraFront, std::nullopt}));

// Bare --share is accepted, but "--share=" is not: an empty value differs from none. Several rows
// combine parts that are valid alone, such as an option given twice, or --share together with
// --view.
TEST(CommandLineRejected, EveryWrongInputIsAUsageErrorThatSaysWhat)
{
    // mentions is the text the error must contain. Mostly it is the offending argument, but for a
    // token or password given on the command line it is --token-file, the option to use instead.
    const struct {
        QStringList args;
        const char* mentions;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"-x"}, "-x"},
        {{"--Share"}, "--Share"},       // options are case-sensitive
        {{"stray"}, "stray"},           // no positional arguments
        {{"--share", "desktop"}, "desktop"},
        {{"--share="}, "--share"},
        {{"--share=Screen"}, "Screen"},
        {{"--view"}, "--view"},         // the address is required
        {{"--view", "--share"}, "--view"},
        {{"--view="}, "--view"},
        {{"--view", "a", "--view", "b"}, "--view"},
        {{"--share", "--share", "screen"}, "--share"},
        {{"--share", "--view", "h"}, "--share"},
        {{"--version=2"}, "--version"},
        {{"--help=yes"}, "--help"},
        {{"-platform"}, "-platform"},   // the toolkit's option without its value
        {{"--help", "--bogus"}, "--bogus"}, // a wrong option is never hidden by --help
        {{"--view", "h", "extra"}, "extra"},
        {{"--share", "monitor:0"}, "monitor:0"}, // monitors count from 1
        {{"--share", "monitor:two"}, "monitor:two"},
        {{"--share", "window:"}, "window:"},
        {{"--share", "window:0"}, "window:0"},
        {{"--quality", "smooth"}, "--quality"}, // only with --share
        {{"--share", "--quality", "best"}, "best"},
        {{"--share", "--quality"}, "--quality"},
        {{"--share", "--quality", "saver", "--quality", "saver"}, "--quality"},
        {{"--publish"}, "--publish"},
        {{"--publish", "ftp://h/whip"}, "ftp://h/whip"},
        {{"--publish", "file:///etc/passwd"}, "file:///etc/passwd"},
        {{"--publish", "h/whip"}, "h/whip"},
        {{"--publish", "https://u:pw@h/whip"}, "--token-file"},
        {{"--publish", "http://h/a", "--publish", "http://h/b"}, "--publish"},
        {{"--token-file", "/tmp/t"}, "--token-file"}, // only with --publish
        {{"--publish", "http://h/a", "--token-file"}, "--token-file"},
        {{"--publish", "http://h/a", "--token", "secret"}, "--token-file"}, // never the token itself
        {{"--publish", "http://h/a", "--token=secret"}, "--token-file"},
    };
    for (const auto& c : cases) {
        // All rows share one test, so the trace is what tells which command line failed. The
        // checks are EXPECT, so the rows after a failure still run.
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CommandLine cl = parse(c.args);
        EXPECT_EQ(cl.action, Action::usageError);
        EXPECT_TRUE(cl.error.contains(QString::fromUtf8(c.mentions))) << cl.error.toStdString();
        // A refused line must leave no launch request behind, even when part of it was valid:
        // "--view h extra" may not keep the view "h".
        EXPECT_FALSE(cl.share);
        EXPECT_FALSE(cl.view);
    }
}

// A monitor or a window names a desktop source; the quality goes with --share
// in either of its names.
TEST(CommandLineAccepted, ShareTakesAMonitorAWindowAndAQuality)
{
    // Monitors and windows both report the source screen; the number beside it tells them apart.
    // 0x1a00003 and 27262979 are the same number, so the two window rows check that hexadecimal
    // and decimal ids are read alike.
    const struct {
        QStringList args;
        ShareVideoSource source;
        std::optional<int> monitor;
        std::optional<qulonglong> window;
        std::optional<ShareQuality> quality;
    } cases[] = {
        {{"--share", "monitor:2"}, ShareVideoSource::screen, 2, std::nullopt, std::nullopt},
        {{"--share=window:0x1a00003"}, ShareVideoSource::screen, std::nullopt, 0x1a00003, std::nullopt},
        {{"--share", "window:27262979", "--quality", "smooth"}, ShareVideoSource::screen, std::nullopt, 27262979,
         ShareQuality::smooth},
        {{"--share", "--quality=清晰"}, ShareVideoSource::screen, std::nullopt, std::nullopt, ShareQuality::sharp},
        {{"--quality", "saver", "--share", "camera-front"}, ShareVideoSource::cameraFront, std::nullopt, std::nullopt,
         ShareQuality::saver},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CommandLine cl = parse(c.args);
        EXPECT_EQ(cl.action, Action::run) << cl.error.toStdString();
        EXPECT_EQ(cl.share, c.source);
        // Compared as optionals, so "monitor:2" must also leave the window unset, and the other
        // way round.
        EXPECT_EQ(cl.shareMonitor, c.monitor);
        EXPECT_EQ(cl.shareWindow, c.window);
        EXPECT_EQ(cl.quality, c.quality);
    }
    // Every name that qualityOptionName writes must be readable as an option value. A new quality
    // has to be added to this list by hand.
    for (ShareQuality q : {ShareQuality::sharp, ShareQuality::smooth, ShareQuality::saver})
        EXPECT_EQ(qualityFromOptionName(qualityOptionName(q)), q);
}

TEST(CommandLineAccepted, PublishTakesAnHttpAddressAndATokenFile)
{
    // The token file is not created here, so parsing has to succeed by recording the path alone;
    // its content is the business of readTokenFile.
    CommandLine cl = parse({"--share", "--publish", "https://media.example/whip/endpoint/a", "--token-file", "/run/t"});
    EXPECT_EQ(cl.action, Action::run);
    EXPECT_EQ(cl.publish, QStringLiteral("https://media.example/whip/endpoint/a"));
    EXPECT_EQ(cl.tokenFile, QStringLiteral("/run/t"));
    // Publishing also works without --share and without a token file. The assignment replaces the
    // whole result, so the tokenFile check below cannot see the path from the first call.
    cl = parse({"--publish=http://10.0.0.2:7080/whip/endpoint/b"});
    EXPECT_EQ(cl.action, Action::run);
    EXPECT_EQ(cl.publish, QStringLiteral("http://10.0.0.2:7080/whip/endpoint/b"));
    EXPECT_FALSE(cl.tokenFile);
}

TEST(CommandLineAccepted, TheTokenIsTheTokenFilesFirstLine)
{
    QTemporaryDir dir;
    // Every case needs the directory, so the test stops here if there is none.
    ASSERT_TRUE(dir.isValid());
    // Writes a file into the temporary directory and returns its path. The QFile closes as the
    // lambda returns, so the bytes are on disk before readTokenFile opens it.
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    // In the second row the first line is "  abc123 \r", which must be trimmed to "abc123", with
    // the second line ignored. A blank first line is refused, although a later line has text.
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* token; // nullptr: refused
    } cases[] = {
        {"plain", "abc123", "abc123"},
        {"line feed and spaces", "  abc123 \r\nsecond line\n", "abc123"},
        {"empty", "", nullptr},
        {"blank first line", "\nabc\n", nullptr},
        {"control character", "ab\x01c", nullptr},
        {"too large", QByteArray(5000, 'a'), nullptr},
    };
    // The content check at the end also covers the accepted files. It skips the empty file,
    // because every string contains the empty one, and the 5000-byte file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString token, error;
        const bool ok = readTokenFile(write(c.name, c.bytes), token, error);
        EXPECT_EQ(ok, c.token != nullptr) << error.toStdString();
        if (c.token)
            EXPECT_EQ(token, QString::fromLatin1(c.token));
        else
            EXPECT_FALSE(error.isEmpty());
        // The error never repeats the file's content.
        if (!c.bytes.isEmpty() && c.bytes.size() < 100)
            EXPECT_FALSE(error.contains(QString::fromLatin1(c.bytes.trimmed())));
    }
    // A missing file is refused as well. Its path, unlike a file's content, belongs in the error,
    // so that the user can see which file was meant.
    QString token, error;
    EXPECT_FALSE(readTokenFile(dir.filePath("missing"), token, error));
    EXPECT_TRUE(error.contains(dir.filePath("missing")));
}

TEST(CommandLineTexts, HelpNamesEveryOptionAndVersionIsOneLine)
{
    const QString help = commandLineHelp();
    for (const char* option : {"--share", "--view", "--help", "--version", "screen", "camera-front", "camera-back",
                               "monitor:N", "window:ID", "--quality", "sharp", "smooth", "saver", "--publish", "--token-file"})
        EXPECT_TRUE(help.contains(QString::fromUtf8(option))) << option;
    EXPECT_TRUE(help.endsWith('\n'));
    const QString version = versionText();
    EXPECT_TRUE(version.startsWith("lumenframe ")) << version.toStdString();
    // One line feed in all, together with the check that the text ends in one, means exactly one
    // line.
    EXPECT_EQ(version.count('\n'), 1);
    EXPECT_TRUE(version.endsWith('\n'));
    // Something must follow the name: "lumenframe " is 11 characters long, and a bare name trims
    // to 10, so it fails, while "lumenframe 1" has 12.
    EXPECT_GT(version.trimmed().size(), QString("lumenframe ").size());
}

TEST(CommandLineTexts, SourceNamesGoBothWays)
{
    // The round trip alone would still pass if both functions agreed on a wrong spelling, so the
    // check after the loop pins one name as literal text.
    for (ShareVideoSource s : {ShareVideoSource::screen, ShareVideoSource::cameraFront, ShareVideoSource::cameraBack})
        EXPECT_EQ(sourceFromOptionName(sourceOptionName(s)), s);
    EXPECT_EQ(sourceOptionName(ShareVideoSource::cameraFront), "camera-front");
    EXPECT_FALSE(sourceFromOptionName(""));
    // The spelling of the enumerator is not an option name; an unknown name gives no value rather
    // than a default source.
    EXPECT_FALSE(sourceFromOptionName("cameraFront"));
}
