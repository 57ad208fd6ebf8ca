#pragma once
// The viewing service: discovery of sharers and one viewer connection.
#include "models/discovered_device.h"
#include "models/rtc_stats.h"
#include "rtc/rtc.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>

class QUdpSocket;
class QTimer;

namespace lumen {

class HttpClient;

// What discovery takes from the outside, and how much of it.
namespace discovery {
inline constexpr std::size_t kMaxDevices = 64;    // entries kept in the table
inline constexpr int kDatagramsPerTurn = 32;      // handled before other work gets a turn
inline constexpr int kLogWindowMs = 1000;         // the window of the log limits below
inline constexpr int kMalformedLinesPerWindow = 1;
inline constexpr int kNewDeviceLinesPerWindow = 8;
} // namespace discovery

// The time limits of the viewer's requests.
inline constexpr std::chrono::milliseconds kExchangeTimeLimit{10000};
inline constexpr std::chrono::milliseconds kCandidateTimeLimit{5000};

class ScreenClient : public QObject {
    Q_OBJECT
public:
    // Starts discovery at once, without waiting for the bind.
    ScreenClient(std::function<void()> onUpdate, rtc::VideoRenderer* renderer, QObject* parent = nullptr);
    ~ScreenClient() override;

    // One connection attempt. A disconnect or dispose while it waits ends it
    // at once: its requests are aborted and it fails.
    QCoro::Task<> connectTo(DiscoveredDevice device, QString pin);
    QCoro::Task<> disconnect();
    void dispose();

    // The sharers heard recently, read by the views.
    DeviceTable devices;
    ObservableStats* const stats;
    std::function<void()> onUpdate;
    // Called once when an established connection is lost: its sharer went
    // silent (stopped, or the link went away) or the connection failed or
    // closed on its own. The connection is not dropped here; the owner ends
    // it as it ends any other (disconnect).
    std::function<void()> onConnectionLost;

private:
    friend class ScreenClientSeam;

    QCoro::Task<> _startDiscovery();
    void _stopDiscovery();
    void _startStats();
    void _disconnectInternal();
    // A state change of the current connection `pc` of connection `generation`.
    void _connectionStateChanged(const rtc::PeerConnectionPtr& pc, std::uint64_t generation,
                                 rtc::PeerConnectionState state);

    // Handles what the socket holds, a bounded number of datagrams at a time.
    void _readDatagrams();
    // One announcement datagram, and one pruning pass.
    void _handleAnnouncement(const QByteArray& datagram);
    void _prune();

    // A rate-limited kind of log line: at most `perWindow` lines in each
    // window of kLogWindowMs on the monotonic clock. Lines beyond that are
    // held back and counted; when the window ends, one line sums them up
    // (the last one held, followed by `suffixFormat` with their number), and
    // that line opens the next window.
    struct LineLimit {
        int perWindow = 1;
        QString suffixFormat; // "%1" is the number of lines held back
        qint64 windowStart = -1;
        int written = 0;
        int held = 0;
        QString lastHeld;
        QTimer* timer = nullptr;
    };
    void _limitedLog(LineLimit& limit, const QString& message);
    void _endLogWindow(LineLimit& limit);

    // Fields, in the order of the service's description.
    rtc::PeerConnectionPtr _pc;
    QTimer* _statsTimer = nullptr;
    QPointer<rtc::VideoRenderer> _renderer;
    QUdpSocket* _socket = nullptr;
    QTimer* _pruneTimer = nullptr;

    // The clocks: local time stamps lastSeen; entries age on the monotonic one.
    std::function<QDateTime()> _now;
    std::function<qint64()> _monotonicMs;
    QHash<QString, qint64> _seenAtMs; // per address, on the monotonic clock

    LineLimit _malformedLines;
    LineLimit _newDeviceLines;

    // The requests of all connection attempts go through this one client.
    HttpClient* _http = nullptr;
    // Lives as long as the current attempt's connection; destroying it
    // aborts that attempt's requests.
    QPointer<QObject> _attempt;
    // Counts teardowns and attempts, so that a waiting connectTo notices
    // that its connection was dropped meanwhile.
    std::uint64_t _generation = 0;
    bool _disposed = false;
    // The connection of the current generation is established (connectTo
    // completed), and its loss was already reported.
    bool _established = false;
    bool _lossReported = false;
    // It went silent or failed while connectTo was still waiting.
    bool _lostEarly = false;
};

// The narrow view of a client's inner state that tests and benchmarks take.
class ScreenClientSeam {
public:
    explicit ScreenClientSeam(ScreenClient& client) : _c(client) {}
    const rtc::PeerConnectionPtr& pc() const { return _c._pc; }
    QTimer* statsTimer() const { return _c._statsTimer; }
    bool listening() const { return _c._socket != nullptr; }
    bool pruning() const { return _c._pruneTimer != nullptr; }
    // Replaces the clocks: local time for lastSeen, monotonic milliseconds for ages.
    void setClocks(std::function<QDateTime()> now, std::function<qint64()> monotonicMs)
    {
        _c._now = std::move(now);
        _c._monotonicMs = std::move(monotonicMs);
    }
    void prune() { _c._prune(); }
    void restartStats() { _c._startStats(); }
    int pendingRequests() const;

private:
    ScreenClient& _c;
};

} // namespace lumen
