#include "services/pin_throttle.h"

#include <QElapsedTimer>

namespace lumen {

namespace {

std::int64_t monotonicMs()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    // Offset so that no real time is ever 0, which means "never" below.
    return timer.elapsed() + 1;
}

// The same host whether it arrives as IPv4 or as IPv4-mapped IPv6.
QHostAddress normalised(const QHostAddress& a)
{
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : a;
}

} // namespace

PinThrottle::PinThrottle(Clock clock)
{
    setClock(std::move(clock));
}

void PinThrottle::setClock(Clock clock)
{
    _clock = clock ? std::move(clock) : Clock(monotonicMs);
}

void PinThrottle::prune(Record& r, std::int64_t now)
{
    while (!r.recent.empty() && now - r.recent.front() >= windowMs)
        r.recent.pop_front();
}

bool PinThrottle::locked(const Record& r, std::int64_t now)
{
    return r.lockedUntil != 0 && now < r.lockedUntil;
}

bool PinThrottle::isLockedOut(const QHostAddress& peer) const
{
    const std::int64_t now = _clock();
    if (locked(_all, now))
        return true;
    auto it = _byAddress.constFind(normalised(peer));
    return it != _byAddress.cend() && locked(*it, now);
}

void PinThrottle::recordWrongPin(const QHostAddress& peer)
{
    const std::int64_t now = _clock();
    auto note = [now](Record& r, int limit) {
        prune(r, now);
        r.recent.push_back(now);
        if (static_cast<int>(r.recent.size()) > limit)
            r.lockedUntil = now + windowMs;
    };
    note(_all, globalLimit);

    const QHostAddress key = normalised(peer);
    if (!_byAddress.contains(key) && _byAddress.size() >= maxTrackedAddresses)
        forgetQuietAddresses(now);
    note(_byAddress[key], perAddressLimit);
}

void PinThrottle::forgetQuietAddresses(std::int64_t now)
{
    for (auto it = _byAddress.begin(); it != _byAddress.end();) {
        prune(*it, now);
        if (it->recent.empty() && !locked(*it, now))
            it = _byAddress.erase(it);
        else
            ++it;
    }
    // Every tracked address is active: drop an arbitrary unlocked one so the
    // table stays bounded; the global limit still covers its attempts.
    if (_byAddress.size() >= maxTrackedAddresses) {
        for (auto it = _byAddress.begin(); it != _byAddress.end(); ++it) {
            if (!locked(*it, now)) {
                _byAddress.erase(it);
                break;
            }
        }
    }
}

} // namespace lumen
