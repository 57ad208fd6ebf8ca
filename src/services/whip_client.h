#pragma once
// The HTTP side of publishing to a media server by WHIP: the requests (an
// SDP offer POSTed to the server's endpoint, trickled candidates PATCHed to
// the session's resource, its DELETE) and the checks of what the server
// answers. Every request has a time limit for the whole exchange, a limit
// on its answer's size, and follows at most kMaxRedirects redirects that
// keep the method (307, 308). The bearer token is sent in the request's
// header and written nowhere else.
#include "rtc/rtc.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace lumen {

inline constexpr int kMaxRedirects = 3;
// The largest answer taken from a media server (an answer SDP is a few KiB).
inline constexpr qint64 kMaxWhipAnswerBytes = 64 * 1024;

// Where and how to publish: the endpoint's address and the bearer token, if any.
struct WhipTarget {
    QUrl endpoint;
    QString token; // empty: none
};

// Why an address cannot be a WHIP endpoint (empty when it can): only http
// and https addresses with a host, and no user name or password in them (the
// token goes in its own header).
QString whipUrlProblem(const QUrl& url);

// A publish that failed; `what()` is the reason for the log (never the token).
class WhipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One answer of the server, after the redirects.
struct WhipReply {
    int status = 0;
    QUrl url; // the address that answered
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // The first header of that name (compared without case), or empty.
    QByteArray header(const QByteArray& name) const;
    // Every header of that name, in order.
    QList<QByteArray> allHeaders(const QByteArray& name) const;
};

// The session's resource from a 201's Location (relative to the address
// that answered); an invalid URL when it is missing or not http(s).
QUrl whipResource(const WhipReply& reply);
// ICE servers from the answer's Link headers (rel="ice-server"), as the
// engine's configuration takes them: {"urls":…, "username":…, "credential":…}.
rtc::Json whipIceServers(const WhipReply& reply);
// Why an answer to the offer is not one to publish with (empty when it is):
// not 201, no Location, not application/sdp, not a session description, or
// one without a video section that the server accepts.
QString whipAnswerProblem(const WhipReply& reply);
// Whether the server takes trickled candidates (Accept-Patch names
// application/trickle-ice-sdpfrag).
bool whipAcceptsTrickle(const WhipReply& reply);

// The offer as POSTed: each H.264 format that names no profile-level-id is
// given the one of what the engine sends, constrained baseline
// (42e01f, level 3.1 as browsers offer it; with level-asymmetry-allowed the
// level bounds what we receive, not what we send). Servers that admit only
// some H.264 profiles read it there; without it a receiver assumes plain
// baseline at level 1.0.
QString withH264ProfileLevel(const QString& sdp);

class WhipHttp : public QObject {
    Q_OBJECT
public:
    explicit WhipHttp(QObject* parent = nullptr);
    ~WhipHttp() override;

    // Sends the request and waits for its answer, at most `timeLimit` for the
    // whole exchange (redirects included). Throws WhipError when no whole
    // answer came in time, it was too large, a redirect went elsewhere than
    // http(s) or there were too many. Any status is returned.
    QCoro::Task<WhipReply> send(QByteArray method, QUrl url, QString token, QByteArray contentType, QByteArray body,
                                std::chrono::milliseconds timeLimit);

private:
    QNetworkAccessManager* _manager;
};

} // namespace lumen
