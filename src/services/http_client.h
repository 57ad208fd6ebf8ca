#pragma once
// The viewer's HTTP client for its signalling requests: POSTs of a JSON body
// through one network manager that all of them share. Every request has a
// time limit for the whole exchange and a limit on the size of its answer,
// so that a peer that never answers, or answers without end, cannot hold
// the viewer. Every status outside 200..299 is a failure.
#include <QByteArray>
#include <QFuture>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <variant>

class QNetworkAccessManager;
class QNetworkRequest;

namespace lumen {

// A request that could not be sent, got no whole answer in time, got one
// that was too large, was cancelled, or was answered with a status outside
// 200..299 (status is 0 when no status line came).
class HttpError : public std::runtime_error {
public:
    enum class Kind { failed, status, timedOut, tooLarge, cancelled };
    HttpError(int status, const std::string& what, Kind kind = Kind::failed)
        : std::runtime_error(what), status(status), kind(kind)
    {
    }
    const int status;
    const Kind kind;
};

// The body of an answer: a decoded JSON value when the answer was labelled as
// JSON, its text otherwise.
using HttpBody = std::variant<nlohmann::ordered_json, QString>;

// The largest answer body taken (a real exchange answer is a few KiB).
inline constexpr qint64 kMaxAnswerBytes = 256 * 1024;

class HttpClient : public QObject {
    Q_OBJECT
public:
    explicit HttpClient(QObject* parent = nullptr);
    // Requests still under way are aborted; their callers get a failure.
    ~HttpClient() override;

    // POSTs `jsonBody` (already serialised) to `url` as "application/json" and
    // waits for the whole answer, at most `timeLimit` from now (queueing and
    // connecting included). An answer body larger than `maxAnswerBytes`
    // fails the request as soon as it is known to be too large. When
    // `cancelWith` is given, destroying that object aborts the request (a
    // null pointer means none is given). Redirects are not
    // followed, cookies are neither kept nor sent, and the answer is taken
    // as sent (no content decoding is asked for).
    QCoro::Task<HttpBody> postJson(QString url, QByteArray jsonBody, std::chrono::milliseconds timeLimit,
                                   QPointer<QObject> cancelWith = {},
                                   qint64 maxAnswerBytes = kMaxAnswerBytes);

    // Requests sent and not yet finished.
    int pendingRequests() const { return _pending; }

private:
    struct Outcome;
    QFuture<void> _send(const QString& url, const QByteArray& jsonBody, std::chrono::milliseconds timeLimit,
                        QPointer<QObject> cancelWith, qint64 maxAnswerBytes, const std::shared_ptr<Outcome>& outcome);

    void _dropIdleConnectionsLater();

    QNetworkAccessManager* _manager;
    int _pending = 0;
};

// Readies a request as every request of ours goes out: the answer as sent
// (no content decoding asked for, so that its size is what is limited),
// HTTP/1.1, no cookies kept or sent, no cache, and no redirect followed by
// the toolkit.
void setPlainRequest(QNetworkRequest& request);

// Turns the raw parts of an answer into its body: JSON when the media type is
// application/json (or a "+json" type), text in the named charset (UTF-8 when
// none is named) otherwise. Throws when the bytes do not decode.
HttpBody decodeBody(const QByteArray& contentType, const QByteArray& bytes);

} // namespace lumen
