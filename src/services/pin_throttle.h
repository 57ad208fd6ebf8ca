#pragma once
// Lock-out after repeated wrong PINs on the exchange route.
//
// From one source address, more than `perAddressLimit` wrong PINs within the
// window lock that address out until a window has passed since its last wrong
// PIN; more than `globalLimit` wrong PINs from all addresses together within
// the window lock every address out until a window has passed since the last
// wrong PIN of any address.
#include <QHash>
#include <QHostAddress>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

namespace lumen {

class PinThrottle {
public:
    using Clock = std::function<std::int64_t()>; // milliseconds, monotonic

    static constexpr int perAddressLimit = 10;
    static constexpr int globalLimit = 30;
    static constexpr std::int64_t windowMs = 60'000;
    // Addresses tracked at most; the oldest quiet ones are forgotten first.
    static constexpr int maxTrackedAddresses = 4096;

    explicit PinThrottle(Clock clock = {});

    // True while requests from `peer` are to be refused without a PIN check.
    bool isLockedOut(const QHostAddress& peer) const;
    // Records one wrong PIN from `peer`.
    void recordWrongPin(const QHostAddress& peer);

    void setClock(Clock clock);

private:
    struct Record {
        std::deque<std::int64_t> recent; // wrong PINs within the window
        std::int64_t lockedUntil = 0;    // 0: not locked
    };
    static void prune(Record& r, std::int64_t now);
    static bool locked(const Record& r, std::int64_t now);
    void forgetQuietAddresses(std::int64_t now);

    Clock _clock;
    Record _all;
    QHash<QHostAddress, Record> _byAddress;
};

} // namespace lumen
