#pragma once
// Lock-out after repeated wrong PINs, on every route that compares the PIN.
//
// What is counted is distinct guesses: the same wrong PIN sent again (a
// viewer that mistyped once sends it with its exchange and with each of its
// candidates) counts once. From one source address, more than
// `perAddressLimit` distinct wrong PINs within the window lock that address
// out until a window has passed since the guess that tipped it over.
//
// All addresses together: when the distinct wrong PINs within the window reach
// `globalLimit`, the PIN is renewed (the sharer draws a new one, so what was
// learnt about the old one is worth nothing) and the count starts again. At
// most one renewal happens per `renewalIntervalMs`; until the next is due,
// more than `globalLimit` distinct wrong PINs lock every address out for a
// window, as one address is locked. A PIN tried from several addresses is
// still one guess, so addresses that share out the PIN space among
// themselves test no more PINs than these limits allow: at most
// globalLimit + 1 per window, and globalLimit more at each renewal.
//
// Guesses are kept as 64-bit digests, so neither their size nor their number
// makes the throttle grow: at most limit + 1 guesses per address, at most
// `maxTrackedAddresses` addresses, at most globalLimit + 1 guesses overall.
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <cstdint>
#include <functional>
#include <vector>

namespace lumen {

class PinThrottle {
public:
    using Clock = std::function<std::int64_t()>; // milliseconds, monotonic

    static constexpr int perAddressLimit = 10;
    static constexpr int globalLimit = 30;
    static constexpr std::int64_t windowMs = 60'000;
    static constexpr std::int64_t renewalIntervalMs = 600'000;
    // Addresses tracked at most; the oldest quiet ones are forgotten first.
    static constexpr int maxTrackedAddresses = 4096;

    explicit PinThrottle(Clock clock = {});

    // True while requests from `peer` are to be refused without a PIN check.
    bool isLockedOut(const QHostAddress& peer) const;
    // What a wrong PIN leads to: nothing more, or a new PIN, which the owner
    // draws at once (the count across all addresses has started again).
    enum class Verdict { counted, renewPin };
    // Records one wrong PIN from `peer`. `guess` identifies what was sent in
    // place of the PIN (any bytes; equal bytes are the same guess).
    Verdict recordWrongPin(const QHostAddress& peer, const QByteArray& guess);
    // Forgets every guess, every lock-out and the last renewal (a new session).
    void clear();

    // Addresses currently tracked (never more than maxTrackedAddresses).
    int trackedAddresses() const { return int(_byAddress.size()); }

    void setClock(Clock clock);

private:
    struct Guess {
        std::uint64_t digest;
        std::int64_t at; // when it was last sent
    };
    struct Record {
        std::vector<Guess> recent;    // distinct wrong PINs within the window
        std::int64_t lockedUntil = 0; // 0: not locked
    };
    static void prune(Record& r, std::int64_t now);
    static bool locked(const Record& r, std::int64_t now);
    // Adds the guess (or refreshes it); locks the record past `limit`.
    static void note(Record& r, std::uint64_t digest, std::int64_t now, int limit);
    void forgetQuietAddresses(std::int64_t now);

    Clock _clock;
    Record _all;
    std::int64_t _renewedAt = 0; // 0: no renewal in this session
    QHash<QHostAddress, Record> _byAddress;
};

} // namespace lumen
