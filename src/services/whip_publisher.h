#pragma once
// Publishing a share to a media server by WHIP: one more peer connection of
// the share, sending the same encodings as the LAN viewers' (the engine
// shares its encoders), whose offer is POSTed to the server's endpoint. The
// session's resource is DELETEd when publishing stops. A session that was
// up and is lost is started again, with the viewer's pauses between
// attempts; a first attempt that fails ends the publishing with its reason.
// Nothing here touches the LAN share.
#include "rtc/rtc.h"
#include "services/whip_client.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>

class QTimer;

namespace lumen {

namespace whip {
// The time limits: the offer's POST, a trickle PATCH, the DELETE at the end.
inline constexpr std::chrono::milliseconds kOfferTimeLimit{10000};
inline constexpr std::chrono::milliseconds kPatchTimeLimit{5000};
inline constexpr std::chrono::milliseconds kDeleteTimeLimit{3000};
// How long the candidates gathered go into the offer; later ones are
// trickled when the server takes them.
inline constexpr std::chrono::milliseconds kGatherLimit{1000};
// A connection that stays disconnected this long has lost its server.
inline constexpr std::chrono::milliseconds kLostAfter{5000};
// From the answer to a connection that is up.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{10000};
} // namespace whip

class WhipPublisher : public QObject {
    Q_OBJECT
public:
    enum class State {
        off,        // not publishing
        connecting, // the offer is under way, or the connection is not up yet
        published,  // the server takes the media
        retrying,   // the session was lost; it starts again after a pause
        failed,     // publishing ended: failure() says why
    };
    // Makes the share's connection for the server: a peer connection with
    // these ICE servers, the share's tracks added and its encoding set.
    using ConnectionMaker = std::function<QCoro::Task<rtc::PeerConnectionPtr>(rtc::Json iceServers)>;

    explicit WhipPublisher(ConnectionMaker makeConnection, QObject* parent = nullptr);
    ~WhipPublisher() override;

    // Starts publishing (what runs is stopped first, without waiting for
    // its DELETE); the state tells how it goes.
    void start(WhipTarget target);
    // Stops publishing: the session's resource is DELETEd (within its time
    // limit) and the connection closed. Safe when not publishing.
    QCoro::Task<> stop();

    State state() const { return _state; }
    // The server's host, for the share view ("已发布到 <host>").
    QString host() const { return _target.endpoint.host(); }
    // Why publishing failed (the last reason; empty when it did not).
    const QString& failure() const { return _failure; }
    // The session's resource while there is one.
    const QUrl& resource() const { return _resource; }
    rtc::PeerConnectionPtr connection() const { return _pc; }
    // The offer's time limit (tests: a short one).
    void setOfferTimeLimit(std::chrono::milliseconds limit) { _offerTimeLimit = limit; }
    // How long reconnection goes on before publishing fails (tests).
    void setRetryLimit(std::chrono::milliseconds limit) { _giveUpAfter = limit; }

signals:
    void stateChanged();
    // Publishing failed with this reason (the notice "无法发布到服务器").
    void publishFailed(const QString& reason);

private:
    // Attempts until one is up: a first run gives up after its first
    // failure, a run after a loss (`again`) after the retry limit.
    QCoro::Task<> _runSessions(std::uint64_t run, bool again);
    QCoro::Task<> _attempt(std::uint64_t run);
    QCoro::Task<> _trickle(std::uint64_t run, QString candidate);
    QCoro::Task<> _deleteResource(QUrl resource);
    void _setState(State state);
    void _lost(std::uint64_t run);
    void _dropConnection();

    ConnectionMaker _makeConnection;
    WhipHttp* _http;
    WhipTarget _target;
    std::uint64_t _run = 0;
    State _state = State::off;
    QString _failure;
    QUrl _resource;
    rtc::Json _iceServers = rtc::Json::array();
    rtc::PeerConnectionPtr _pc;
    bool _trickles = false;
    QString _etag;
    QString _iceUfrag, _icePwd, _mid;
    QSet<QString> _offered;          // the candidates the offer carried
    QStringList _pendingCandidates;  // gathered later, before the answer
    std::chrono::milliseconds _giveUpAfter{120000};
    std::chrono::milliseconds _offerTimeLimit = whip::kOfferTimeLimit;
    std::chrono::steady_clock::time_point _publishedAt, _retryBegan;
    std::size_t _retryRounds = 0;
};

QString toString(WhipPublisher::State state);

} // namespace lumen
