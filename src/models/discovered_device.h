#pragma once
// One announced sharer, and the table of sharers kept in order of first sighting.
#include <QDateTime>
#include <QString>
#include <algorithm>
#include <functional>
#include <vector>

namespace lumen {

struct DiscoveredDevice {
    QString ip;         // exactly as announced; the table key
    QDateTime lastSeen; // local time of the last accepted announcement
};

// Map from address to device that keeps insertion order.
class DeviceTable {
public:
    bool empty() const { return _items.empty(); }
    std::size_t size() const { return _items.size(); }
    auto begin() const { return _items.begin(); }
    auto end() const { return _items.end(); }
    const DiscoveredDevice& at(std::size_t i) const { return _items.at(i); }

    DiscoveredDevice* find(const QString& ip)
    {
        auto it = std::find_if(_items.begin(), _items.end(), [&](const auto& d) { return d.ip == ip; });
        return it == _items.end() ? nullptr : &*it;
    }
    bool contains(const QString& ip) const
    {
        return std::any_of(_items.begin(), _items.end(), [&](const auto& d) { return d.ip == ip; });
    }
    // Appends a new entry at the end (the caller checked that ip is new).
    void add(DiscoveredDevice d) { _items.push_back(std::move(d)); }
    void removeIf(const std::function<bool(const DiscoveredDevice&)>& pred)
    {
        _items.erase(std::remove_if(_items.begin(), _items.end(), pred), _items.end());
    }

private:
    std::vector<DiscoveredDevice> _items;
};

} // namespace lumen
