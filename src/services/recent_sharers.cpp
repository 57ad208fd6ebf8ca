/*
 * Keeps a short list of sharers in memory and mirrors it to an INI file. The constructor loads the
 * file once; after that, remember and forget change the list and rewrite the whole file from it.
 * Loading takes all entries or none, and a refused file is replaced by an empty list.
 */
#include "services/recent_sharers.h"

#include "protocol/protocol.h"
#include "utils/log.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <algorithm>
#include <optional>

namespace lumen {

namespace {

const QString kGroup = QStringLiteral("sharers");
const QString kAddress = QStringLiteral("address");
const QString kName = QStringLiteral("name");

// Why the entries of `settings` cannot be taken, or nothing when they can
// (then `out` holds them).
std::optional<QString> readEntries(QSettings& settings, std::vector<RecentSharer>& out)
{
    if (settings.status() == QSettings::AccessError)
        return QStringLiteral("the file cannot be read");
    if (settings.status() == QSettings::FormatError)
        return QStringLiteral("the file is not a settings file");
    const QStringList groups = settings.childGroups();
    // An empty file passes: it has no groups, and the array below then has size 0.
    if (!settings.childKeys().isEmpty() || groups.size() > 1 || (groups.size() == 1 && groups.front() != kGroup))
        return QStringLiteral("unknown entries");
    const int size = settings.beginReadArray(kGroup);
    std::optional<QString> problem;
    // A size out of range also keeps the loop below from running, however large the count in the
    // file is.
    if (size < 0 || size > RecentSharers::kMaxEntries)
        problem = QStringLiteral("too many entries");
    for (int i = 0; i < size && !problem; ++i) {
        settings.setArrayIndex(i);
        const QString address = settings.value(kAddress).toString();
        const QString name = settings.value(kName).toString();
        const protocol::TypedAddress parsed = protocol::parseTypedAddress(address);
        // Only an address that the parser gives back unchanged is taken, so a loaded entry is
        // already in the parser's form.
        if (parsed.problem != protocol::TypedAddress::Problem::none || parsed.host != address)
            problem = QStringLiteral("an entry without a valid address");
        else if (name.isEmpty() || name.size() > RecentSharers::kMaxNameLength)
            problem = QStringLiteral("an entry without a valid name");
        else if (std::any_of(out.begin(), out.end(), [&](const RecentSharer& r) { return r.address == address; }))
            problem = QStringLiteral("an address listed twice");
        else
            out.push_back(RecentSharer{address, name});
    }
    settings.endArray();
    // Entries read before the bad one go too: with two good ones and a bad third, out ends empty.
    if (problem)
        out.clear();
    return problem;
}

void log(const QString& message)
{
    qCInfo(lcClient).noquote() << QStringLiteral("===启动Lumenframe客户端") + message;
}

} // namespace

QString RecentSharers::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/lumenframe/recent-sharers.conf");
}

RecentSharers::RecentSharers(QString path) : _path(std::move(path))
{
    _load();
}

void RecentSharers::_load()
{
    const QFileInfo file(_path);
    if (!file.exists())
        return; // nothing remembered yet
    std::optional<QString> problem;
    if (!file.isFile() || !file.isReadable()) {
        problem = QStringLiteral("the file cannot be read");
    } else {
        QSettings settings(_path, QSettings::IniFormat);
        problem = readEntries(settings, _entries);
    }
    if (!problem)
        return;
    _entries.clear();
    // The old file goes first, so that _save starts without its content; a directory at this path
    // is left alone.
    if (file.isFile())
        QFile::remove(_path);
    _save();
    log(QStringLiteral("最近连接记录无法使用，已忽略并重写 (") + *problem + QStringLiteral(")"));
}

void RecentSharers::remember(RecentSharer sharer)
{
    // Erasing before inserting keeps addresses unique; readEntries refuses a whole file that lists
    // one twice.
    std::erase_if(_entries, [&](const RecentSharer& r) { return r.address == sharer.address; });
    sharer.name.truncate(kMaxNameLength);
    _entries.insert(_entries.begin(), std::move(sharer));
    // The oldest entry is at the back, so an eleventh pushes it out.
    if (_entries.size() > std::size_t(kMaxEntries))
        _entries.resize(kMaxEntries);
    _save();
}

void RecentSharers::forget(const QString& address)
{
    const auto removed = std::erase_if(_entries, [&](const RecentSharer& r) { return r.address == address; });
    if (removed > 0)
        _save();
}

void RecentSharers::_save()
{
    QDir().mkpath(QFileInfo(_path).absolutePath());
    QSettings settings(_path, QSettings::IniFormat);
    // Drops the keys of the former list; otherwise going from ten entries to nine would leave the
    // tenth's keys behind.
    settings.clear();
    settings.beginWriteArray(kGroup, int(_entries.size()));
    for (int i = 0; i < int(_entries.size()); ++i) {
        settings.setArrayIndex(i);
        settings.setValue(kAddress, _entries[std::size_t(i)].address);
        settings.setValue(kName, _entries[std::size_t(i)].name);
    }
    settings.endArray();
    // Written out here so that the status below covers the write; on failure the list in memory
    // stays as it is.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qCWarning(lcSettings).noquote() << QStringLiteral("cannot write ") + _path;
}

} // namespace lumen
