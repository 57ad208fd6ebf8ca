/*
 * Turns the program's argument list into a CommandLine value and supplies the texts, the names and
 * the token reader that go with it. parseCommandLine() walks the list once from left to right,
 * moves the index on when an option takes the next argument, and returns at the first thing that
 * is wrong. Rules that tie two options together are checked after the walk, so the order of the
 * options does not matter. Parsing does not open the token file: the caller passes its path to
 * readTokenFile() afterwards. Names of sources and qualities are matched exactly, including case.
 */
#include "app/command_line.h"

#include <QFile>
#include <QUrl>
#include <array>

#ifndef LUMEN_VERSION
#error "LUMEN_VERSION is defined by the build"
#endif

namespace lumen {
namespace {

// sourceFromOptionName() searches this list, so a source missing here could not be chosen by name
// even if sourceOptionName() had a name for it.
constexpr std::array kSources{ShareVideoSource::screen, ShareVideoSource::cameraFront, ShareVideoSource::cameraBack};

// Options that the toolkit reads itself at start-up, with and without a value.
// They are left for it, in either of its spellings (-name and --name).
const QStringList& toolkitOptionsWithValue()
{
    // Built on the first call and kept until exit, so the returned reference stays valid. The
    // names stand without dashes because toolkitOptionName() strips them before it looks here.
    static const QStringList names{
        QStringLiteral("platform"),   QStringLiteral("platformpluginpath"), QStringLiteral("platformtheme"),
        QStringLiteral("plugin"),     QStringLiteral("qwindowgeometry"),    QStringLiteral("qwindowicon"),
        QStringLiteral("qwindowtitle"), QStringLiteral("style"),            QStringLiteral("stylesheet"),
        QStringLiteral("session"),    QStringLiteral("display"),            QStringLiteral("geometry"),
    };
    return names;
}

const QStringList& toolkitFlags()
{
    // parseCommandLine() skips no argument after these. A name that takes a value must be in the
    // other list, or its value would be refused as a surplus argument.
    static const QStringList names{QStringLiteral("reverse"), QStringLiteral("widgetcount"),
                                   QStringLiteral("nograb"), QStringLiteral("dograb"), QStringLiteral("sync")};
    return names;
}

// "-name" or "--name" -> "name"; anything else -> empty.
QString toolkitOptionName(const QString& arg)
{
    QString name = arg;
    // Two dashes are tested first because "--style" also starts with one dash; the other order
    // would leave "-style", which is in neither list.
    if (name.startsWith(QLatin1String("--")))
        name.remove(0, 2);
    else if (name.startsWith(QLatin1Char('-')))
        name.remove(0, 1);
    else
        return {};
    if (toolkitOptionsWithValue().contains(name) || toolkitFlags().contains(name))
        return name;
    return {};
}

// The value of an option that takes text: given inline ("--name=value") or
// as the next argument unless that is an option; trimmed, empty when none.
QString textValue(const QStringList& arguments, qsizetype& i, const std::optional<QString>& inlineValue)
{
    // An inline value leaves i alone. It is also the way to pass text that starts with a dash,
    // which as a separate argument would be taken for the next option.
    if (inlineValue)
        return inlineValue->trimmed();
    // Moving i consumes the argument in the caller's loop too, since i is a reference; otherwise
    // the loop would meet the value again and refuse it as surplus.
    if (i + 1 < arguments.size() && !arguments.at(i + 1).startsWith(QLatin1Char('-')))
        return arguments.at(++i).trimmed();
    return {};
}

// The result starts from a fresh CommandLine, so options read before the error are dropped and the
// caller sees just the action and the message.
CommandLine failure(const QString& error)
{
    CommandLine cl;
    cl.action = CommandLine::Action::usageError;
    cl.error = error;
    return cl;
}

} // namespace

QString sourceOptionName(ShareVideoSource source)
{
    switch (source) {
    case ShareVideoSource::screen: return QStringLiteral("screen");
    case ShareVideoSource::cameraFront: return QStringLiteral("camera-front");
    case ShareVideoSource::cameraBack: return QStringLiteral("camera-back");
    }
    return {};
}

std::optional<ShareVideoSource> sourceFromOptionName(const QString& name)
{
    for (ShareVideoSource s : kSources)
        if (sourceOptionName(s) == name)
            return s;
    return std::nullopt;
}

QString qualityOptionName(ShareQuality quality)
{
    switch (quality) {
    case ShareQuality::sharp: return QStringLiteral("sharp");
    case ShareQuality::smooth: return QStringLiteral("smooth");
    case ShareQuality::saver: return QStringLiteral("saver");
    }
    return {};
}

std::optional<ShareQuality> qualityFromOptionName(const QString& name)
{
    static const std::pair<const char*, ShareQuality> names[] = {
        {"sharp", ShareQuality::sharp}, {"smooth", ShareQuality::smooth}, {"saver", ShareQuality::saver},
        {"清晰", ShareQuality::sharp},  {"流畅", ShareQuality::smooth},  {"省流", ShareQuality::saver},
    };
    // The table holds UTF-8 bytes, so the conversion must be fromUtf8 for the Chinese names to
    // match. Those are taken as input only; qualityOptionName() gives back the English ones.
    for (const auto& [text, quality] : names)
        if (name == QString::fromUtf8(text))
            return quality;
    return std::nullopt;
}

bool readTokenFile(const QString& path, QString& token, QString& error)
{
    constexpr qint64 kMaxTokenFile = 4096;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("无法读取令牌文件 %1: %2").arg(path, file.errorString());
        return false;
    }
    // Asking for one byte more than the limit reveals an oversized file without reading all of it:
    // 4096 bytes pass, 4097 are refused. The limit counts the whole file, not just its first line.
    const QByteArray bytes = file.read(kMaxTokenFile + 1);
    if (bytes.size() > kMaxTokenFile) {
        error = QStringLiteral("令牌文件 %1 过大").arg(path);
        return false;
    }
    const qsizetype eol = bytes.indexOf('\n');
    // Without a line feed the whole content is the first line. Trimming also removes the carriage
    // return of a CRLF line end, which the check for control characters below would refuse.
    token = QString::fromUtf8(eol < 0 ? bytes : bytes.left(eol)).trimmed();
    if (token.isEmpty()) {
        error = QStringLiteral("令牌文件 %1 的第一行是空的").arg(path);
        return false;
    }
    // A header value: no control characters.
    for (const QChar c : token) {
        // The ends are already trimmed, so this catches characters inside the token, such as a tab
        // between two words. The token is cleared so that the caller is not left holding a refused
        // one.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            token.clear();
            error = QStringLiteral("令牌文件 %1 的令牌含有控制字符").arg(path);
            return false;
        }
    }
    return true;
}

QString versionText() { return QStringLiteral("lumenframe " LUMEN_VERSION "\n"); }

QString commandLineHelp()
{
    return QStringLiteral(
        "用法: lumenframe [选项]\n"
        "\n"
        "在局域网内共享屏幕或摄像头画面。不带选项时直接打开窗口。\n"
        "\n"
        "选项:\n"
        "  --share [SOURCE]  启动后立即开始共享 SOURCE（screen、camera-front、\n"
        "                    camera-back、monitor:N 即第 N 个屏幕、window:ID 即 X 窗口\n"
        "                    ID 的窗口，默认 screen），如同选中它后按下“开始共享”\n"
        "  --quality Q       与 --share 同用：画质 sharp（清晰）、smooth（流畅）或\n"
        "                    saver（省流）；不给出时按标准编码\n"
        "  --view HOST       启动后进入接收模式，HOST（共享端的地址）一出现在列表中\n"
        "                    就打开它的投屏码对话框\n"
        "  --publish URL     每次共享同时发布到媒体服务器的 WHIP 地址 URL（http 或 https）\n"
        "  --token-file PATH 与 --publish 同用：发布令牌在文件 PATH 的第一行（令牌不可\n"
        "                    直接写在命令行上，本机的其他用户能看到命令行）\n"
        "  -h, --help        显示本帮助并退出\n"
        "  --version         显示版本并退出\n"
        "\n"
        "Qt 的显示选项（如 -platform、-display、-style）照常可用。\n");
}

CommandLine parseCommandLine(const QStringList& arguments)
{
    CommandLine cl;
    // Help and version are only noted during the walk, so a later mistake still counts: "--help
    // --bogus" ends as a usage error.
    bool sawHelp = false;
    bool sawVersion = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        // "--name=value" is the same as "--name value" for our own options.
        QString name = arg;
        std::optional<QString> inlineValue;
        if (arg.startsWith(QLatin1String("--"))) {
            const qsizetype eq = arg.indexOf(QLatin1Char('='));
            if (eq > 0) {
                name = arg.left(eq);
                inlineValue = arg.mid(eq + 1);
            }
        }

        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            if (inlineValue)
                return failure(QStringLiteral("%1 不接受取值").arg(name));
            sawHelp = true;
        } else if (name == QLatin1String("--version")) {
            if (inlineValue)
                return failure(QStringLiteral("--version 不接受取值"));
            sawVersion = true;
        } else if (name == QLatin1String("--share")) {
            if (cl.share)
                return failure(QStringLiteral("--share 只能给出一次"));
            // The source is optional: the next argument is it unless it is an option.
            QString value = QStringLiteral("screen");
            if (inlineValue)
                value = *inlineValue;
            else if (i + 1 < arguments.size() && !arguments.at(i + 1).startsWith(QLatin1Char('-')))
                value = arguments.at(++i);
            // Plain names are settled here. For "monitor:2" or "window:0x1a" this is empty, and
            // the branches below set the source only if the number is good.
            auto source = sourceFromOptionName(value);
            bool ok = false;
            if (value.startsWith(QLatin1String("monitor:"))) {
                // "monitor:2" gives 2, while "monitor:0" or "monitor:x" leaves source empty and so
                // reaches the error below.
                const int monitor = value.mid(8).toInt(&ok);
                if (ok && monitor >= 1) {
                    cl.shareMonitor = monitor;
                    source = ShareVideoSource::screen;
                }
            } else if (value.startsWith(QLatin1String("window:"))) {
                // Base 0 lets the prefix choose the base: "window:0x1a" and "window:26" both give
                // 26.
                const qulonglong window = value.mid(7).toULongLong(&ok, 0); // decimal or 0x...
                if (ok && window > 0) {
                    cl.shareWindow = window;
                    source = ShareVideoSource::screen;
                }
            }
            if (!source)
                return failure(QStringLiteral("--share 的来源未知: %1（可用 screen、camera-front、camera-back、"
                                              "monitor:N、window:ID）")
                                   .arg(value));
            cl.share = source;
        } else if (name == QLatin1String("--quality")) {
            if (cl.quality)
                return failure(QStringLiteral("--quality 只能给出一次"));
            QString value;
            if (inlineValue)
                value = *inlineValue;
            else if (i + 1 < arguments.size())
                value = arguments.at(++i);
            // A missing value arrives here as an empty string and is refused like an unknown name.
            // A following option is taken as the value as well, so the message then names that
            // option.
            cl.quality = qualityFromOptionName(value);
            if (!cl.quality)
                return failure(QStringLiteral("--quality 的取值未知: %1（可用 sharp、smooth、saver）").arg(value));
        } else if (name == QLatin1String("--view")) {
            if (cl.view)
                return failure(QStringLiteral("--view 只能给出一次"));
            const QString value = textValue(arguments, i, inlineValue);
            if (value.isEmpty())
                return failure(QStringLiteral("--view 需要共享端的地址"));
            cl.view = value;
        } else if (name == QLatin1String("--publish") || name == QLatin1String("--token-file")) {
            const bool publish = name == QLatin1String("--publish");
            // The reference lets both options share the once-only check and the reading of the
            // value. The field is filled at the end of the branch, after the address has passed
            // its checks.
            std::optional<QString>& field = publish ? cl.publish : cl.tokenFile;
            if (field)
                return failure(QStringLiteral("%1 只能给出一次").arg(name));
            const QString value = textValue(arguments, i, inlineValue);
            if (value.isEmpty())
                return failure(publish ? QStringLiteral("--publish 需要媒体服务器的地址")
                                       : QStringLiteral("--token-file 需要令牌文件的路径"));
            if (publish) {
                // Strict mode makes a malformed address invalid instead of having it quietly
                // corrected.
                const QUrl url(value, QUrl::StrictMode);
                const QString scheme = url.scheme().toLower();
                if (!url.isValid() || url.host().isEmpty()
                    || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
                    return failure(QStringLiteral("--publish 只接受 http 或 https 地址: %1").arg(value));
                if (!url.userInfo().isEmpty())
                    return failure(QStringLiteral("--publish 的地址不能带用户名或密码（令牌请用 --token-file）"));
            }
            field = value;
        } else if (name == QLatin1String("--token")) {
            // Because name is cut at the equals sign, "--token=abc" ends here too, with a message
            // that leaves the value out; the unknown-option message would print the whole
            // argument.
            return failure(QStringLiteral("令牌不能写在命令行上，请用 --token-file PATH"));
        } else if (const QString qt = toolkitOptionName(arg); !qt.isEmpty()) {
            // The value is skipped unread, since the toolkit takes it from the program's arguments
            // itself. Without the skip, "xcb" in "-platform xcb" would be refused as surplus.
            if (toolkitOptionsWithValue().contains(qt)) {
                if (i + 1 >= arguments.size())
                    return failure(QStringLiteral("%1 需要一个取值").arg(arg));
                ++i;
            }
        } else if (arg.startsWith(QLatin1Char('-'))) {
            return failure(QStringLiteral("未知选项: %1").arg(arg));
        } else {
            return failure(QStringLiteral("多余的参数: %1").arg(arg));
        }
    }
    if (cl.share && cl.view)
        return failure(QStringLiteral("--share 与 --view 不能同时使用"));
    if (cl.quality && !cl.share)
        return failure(QStringLiteral("--quality 只能与 --share 同用"));
    if (cl.tokenFile && !cl.publish)
        return failure(QStringLiteral("--token-file 只能与 --publish 同用"));
    // Reached only when nothing was wrong. With both flags given, help wins over version.
    if (sawHelp) {
        cl.action = CommandLine::Action::help;
    } else if (sawVersion) {
        cl.action = CommandLine::Action::version;
    }
    return cl;
}

} // namespace lumen
