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

// How a viewing session whose link went away is brought back.
namespace reconnect {
// The pauses before the first attempts; every later one waits the last.
inline constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds(500),
                                                        std::chrono::milliseconds(1000),
                                                        std::chrono::milliseconds(2000),
                                                        std::chrono::milliseconds(3000)};
// Without success for this long, the session ends.
inline constexpr std::chrono::milliseconds kGiveUpAfter{120000};
// An attempt's exchange, and its connection from the answer to connected:
// a sharer on the LAN that is back answers well within these.
inline constexpr std::chrono::milliseconds kExchangeTimeLimit{3000};
inline constexpr std::chrono::milliseconds kConnectTimeLimit{5000};
// The sharer's announcement heard after a silence this long means it is
// back: the next attempt starts at once.
inline constexpr qint64 kHeardAgainAfterMs = 1500;
} // namespace reconnect

class ScreenClient : public QObject {
    Q_OBJECT
public:
    // Starts discovery at once, without waiting for the bind.
    explicit ScreenClient(std::function<void()> onUpdate, QObject* parent = nullptr);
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

    // What happens to an established connection.
    enum class LinkEvent {
        // Its sharer went silent (stopped, or the link went away) or it
        // failed: the client tries again by itself, with the same address
        // and PIN, a new peer connection and a new exchange. The remote
        // stream stays meanwhile.
        interrupted,
        // Back: the engine recovered by itself, or an attempt connected (its
        // stream then becomes the remote stream as any other).
        restored,
        // The sharer refused the PIN: it runs a new session. The attempts
        // have stopped.
        pinChanged,
        // No success within the limit: the attempts have stopped.
        givenUp,
    };
    // Told of each event. The connection is not dropped by the client after
    // pinChanged or givenUp; the owner ends it as any other (disconnect).
    std::function<void(LinkEvent)> onLinkEvent;
    // True from interrupted until restored, pinChanged or givenUp.
    bool reconnecting() const { return _reconnecting; }

    // The stream the sharer sends: that of the last track event which
    // carried one, until the connection is dropped (disconnect or dispose);
    // none before. remoteStreamChanged tells of each change; whoever shows
    // the picture puts the stream into its renderer.
    rtc::StreamPtr remoteStream() const { return _remoteStream; }

    // The sharer's sound is played unless muted; the choice holds for every
    // connection of the run, those made later too.
    void setSoundMuted(bool muted);
    bool soundMuted() const { return _soundMuted; }

signals:
    void remoteStreamChanged();

private:
    friend class ScreenClientSeam;
    bool _soundMuted = false;
    // The sound tracks received (those of connections that went end with them).
    std::vector<std::weak_ptr<rtc::MediaStreamTrack>> _soundTracks;

    QCoro::Task<> _startDiscovery();
    void _stopDiscovery();
    void _startStats();
    void _disconnectInternal();
    void _setRemoteStream(rtc::StreamPtr stream);
    // A state change of the current connection `pc` of connection `generation`.
    void _connectionStateChanged(const rtc::PeerConnectionPtr& pc, std::uint64_t generation,
                                 rtc::PeerConnectionState state);

    // The steps of a connection on the new peer connection `pc`, from its
    // transceivers to the sharer's answer applied. `ensureCurrent` runs after
    // every wait and throws when the attempt is over; `step` is told of the
    // steps that connectTo logs.
    QCoro::Task<> _negotiate(rtc::PeerConnectionPtr pc, QString ip, QString pin, QPointer<QObject> attempt,
                             std::chrono::milliseconds exchangeLimit, std::function<void()> ensureCurrent,
                             std::function<void(const QString&)> step);

    // Reconnection: begins after a loss, waits the pause that is due, runs
    // one attempt at a time, ends on success, on a refused PIN or at the
    // limit.
    void _beginReconnect();
    void _scheduleAttempt();
    void _startAttempt();
    QCoro::Task<> _attemptOnce(std::uint64_t generation, std::uint64_t token);
    // Ends the attempt under way (its requests aborted, its connection closed).
    void _cancelAttempt();
    // Stops reconnecting and tells the owner.
    void _endReconnect(LinkEvent event);
    void _emit(LinkEvent event);
    // The sharer of the connection was heard again after a silence.
    void _sharerHeardAgain();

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
    rtc::StreamPtr _remoteStream;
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

    // The sharer and the PIN of the current connection, kept in memory for
    // the attempts to reconnect; never written anywhere.
    QString _ip;
    QString _pin;
    bool _reconnecting = false;
    qint64 _lostAtMs = 0;
    int _pauseIndex = 0;
    QTimer* _reconnectTimer = nullptr;
    std::chrono::milliseconds _giveUpAfter = reconnect::kGiveUpAfter;
    // The attempt under way: its number, whether its answer is in (the
    // sharer then serves it, and no longer the lost connection), and the
    // object whose end aborts its requests.
    std::uint64_t _attemptToken = 0;
    bool _attemptAnswered = false;
    QPointer<QObject> _reconnectAttempt;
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
    // How long reconnection goes on without success (tests: a short limit).
    void setReconnectLimit(std::chrono::milliseconds limit) { _c._giveUpAfter = limit; }
    int pendingRequests() const;
    // Log lines held back by the limits, to be summed up when their window ends.
    bool logLinesHeld() const { return _c._malformedLines.held > 0 || _c._newDeviceLines.held > 0; }

private:
    ScreenClient& _c;
};

} // namespace lumen
