#include "services/pin_throttle.h"

#include "services/viewer_sessions.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <algorithm>
#include <cstring>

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

// A guess of any size as 64 bits. A keyed hash: an attacker cannot make two
// different PINs look like one guess.
std::uint64_t digestOf(const QByteArray& guess)
{
    static const QByteArray key = [] {
        const quint64 parts[2] = {QRandomGenerator::system()->generate64(), QRandomGenerator::system()->generate64()};
        return QByteArray(reinterpret_cast<const char*>(parts), sizeof parts);
    }();
    const QByteArray mac = QMessageAuthenticationCode::hash(guess, key, QCryptographicHash::Sha256);
    std::uint64_t d = 0;
    std::memcpy(&d, mac.constData(), sizeof d);
    return d;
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

void PinThrottle::clear()
{
    _all = Record{};
    _byAddress.clear();
    _renewedAt = 0;
}

void PinThrottle::prune(Record& r, std::int64_t now)
{
    std::erase_if(r.recent, [now](const Guess& g) { return now - g.at >= windowMs; });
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
    auto it = _byAddress.constFind(normalisedPeer(peer));
    return it != _byAddress.cend() && locked(*it, now);
}

void PinThrottle::note(Record& r, std::uint64_t digest, std::int64_t now, int limit)
{
    prune(r, now);
    for (Guess& g : r.recent) {
        if (g.digest == digest) {
            g.at = now; // the same guess again: still one
            return;
        }
    }
    if (static_cast<int>(r.recent.size()) > limit)
        return; // already locked out; nothing more to learn
    r.recent.push_back({digest, now});
    if (static_cast<int>(r.recent.size()) > limit)
        r.lockedUntil = now + windowMs;
}

PinThrottle::Verdict PinThrottle::recordWrongPin(const QHostAddress& peer, const QByteArray& guess)
{
    const std::int64_t now = _clock();
    const std::uint64_t digest = digestOf(guess);
    note(_all, digest, now, globalLimit);

    const QHostAddress key = normalisedPeer(peer);
    if (!_byAddress.contains(key) && _byAddress.size() >= maxTrackedAddresses)
        forgetQuietAddresses(now);
    note(_byAddress[key], digest, now, perAddressLimit);

    const bool renewalDue = _renewedAt == 0 || now - _renewedAt >= renewalIntervalMs;
    if (static_cast<int>(_all.recent.size()) < globalLimit || !renewalDue)
        return Verdict::counted;
    // A new PIN: the guesses at the old one say nothing of it, and nobody is
    // locked out for them. Each address keeps its own count.
    _all = Record{};
    _renewedAt = now;
    return Verdict::renewPin;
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
    // Every tracked address is active: drop the unlocked one that has been
    // quiet longest so the table stays bounded; the global limit still
    // covers its guesses.
    if (_byAddress.size() >= maxTrackedAddresses) {
        auto oldest = _byAddress.end();
        std::int64_t oldestAt = 0;
        for (auto it = _byAddress.begin(); it != _byAddress.end(); ++it) {
            if (locked(*it, now))
                continue;
            std::int64_t last = 0;
            for (const Guess& g : it->recent)
                last = std::max(last, g.at);
            if (oldest == _byAddress.end() || last < oldestAt) {
                oldest = it;
                oldestAt = last;
            }
        }
        if (oldest == _byAddress.end()) {
            // All locked (thousands of addresses, each eleven guesses in): the
            // lock that ends first goes, so that the bound holds regardless.
            for (auto it = _byAddress.begin(); it != _byAddress.end(); ++it)
                if (oldest == _byAddress.end() || it->lockedUntil < oldest->lockedUntil)
                    oldest = it;
        }
        if (oldest != _byAddress.end())
            _byAddress.erase(oldest);
    }
}

} // namespace lumen
