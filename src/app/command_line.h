#pragma once
// The program's command line. Without options the program starts as always;
// the options are for scripts, benchmarks and tests that drive it from outside.
#include "services/share_video_source.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace lumen {

struct CommandLine {
    enum class Action {
        run,        // start the window (with the launch requests below)
        help,       // print the help on standard output and exit 0
        version,    // print the version on standard output and exit 0
        usageError, // print `error` and the help on standard error and exit 2
    };
    Action action = Action::run;
    // --share [SOURCE]: start sharing this source once the window is shown.
    std::optional<ShareVideoSource> share;
    // --share monitor:N / window:ID: that monitor of the layout (counted
    // from 1) or that window (its X window id); the source is then screen.
    std::optional<int> shareMonitor;
    std::optional<qulonglong> shareWindow;
    // --quality QUALITY (with --share): sharp, smooth or saver.
    std::optional<ShareQuality> quality;
    // --view HOST: open the receive view and, once HOST is listed, its PIN dialog.
    std::optional<QString> view;
    // --publish URL: every share also goes to the media server's WHIP
    // endpoint at URL (http or https).
    std::optional<QString> publish;
    // --token-file PATH (with --publish): the bearer token is the file's
    // first line. The token itself is never taken on the command line,
    // where other users of the machine can read it.
    std::optional<QString> tokenFile;
    // The token read from that file (main() reads it; never printed).
    QString publishToken;
    // What was wrong with the command line (usageError only).
    QString error;
};

// Reads the arguments (the first one is the program's name). The toolkit's
// own display options (-platform, -display, -style, ...) are let through.
CommandLine parseCommandLine(const QStringList& arguments);

// Reads the token of --token-file: the file's first line without the
// spaces around it. False with `error` set when the file cannot be read, is
// larger than a token can be (4 KiB), or holds none.
bool readTokenFile(const QString& path, QString& token, QString& error);

// The text that --help prints, ending with a line feed.
QString commandLineHelp();
// The text that --version prints, ending with a line feed: "lumenframe <version>".
QString versionText();

// The command-line name of a source and back: screen, camera-front, camera-back.
QString sourceOptionName(ShareVideoSource source);
std::optional<ShareVideoSource> sourceFromOptionName(const QString& name);
// The command-line name of a quality and back: sharp, smooth, saver (the
// view's own names, 清晰, 流畅, 省流, are taken too).
QString qualityOptionName(ShareQuality quality);
std::optional<ShareQuality> qualityFromOptionName(const QString& name);

} // namespace lumen
