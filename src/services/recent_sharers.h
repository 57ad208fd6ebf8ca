#pragma once
// The sharers this user connected to, newest first, kept between runs in the
// user's settings file: for each its address and the name the list showed.
// Never the PIN.
#include <QString>
#include <vector>

namespace lumen {

struct RecentSharer {
    QString address; // an IPv4 address or a host name, as protocol::parseTypedAddress gives it
    QString name;    // what the list showed for it
    bool operator==(const RecentSharer&) const = default;
};

class RecentSharers {
public:
    static constexpr int kMaxEntries = 10;
    static constexpr int kMaxNameLength = 253;

    // The settings file: lumenframe/recent-sharers.conf in the user's
    // configuration directory ($XDG_CONFIG_HOME, by default ~/.config).
    static QString defaultPath();

    // Reads the file. One that cannot be read, or whose entries are not what
    // this class writes, is ignored with one log line and written anew.
    explicit RecentSharers(QString path = defaultPath());

    const std::vector<RecentSharer>& entries() const { return _entries; }
    // To the front (an entry of the same address moves there), at most
    // kMaxEntries kept; written at once.
    void remember(RecentSharer sharer);
    // Removes the entry of that address, if any; written at once.
    void forget(const QString& address);

    const QString& path() const { return _path; }

private:
    void _load();
    void _save();

    QString _path;
    std::vector<RecentSharer> _entries;
};

} // namespace lumen
