#pragma once
// A small HTTP client for the viewer's signalling requests: one POST per call
// on a network manager of its own, no time limit, and every status outside
// 200..299 a failure.
#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <variant>

namespace lumen {

// A request that could not be sent, got no answer, or was answered with a
// status outside 200..299 (status is 0 when no answer came).
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& what) : std::runtime_error(what), status(status) {}
    const int status;
};

// The body of an answer: a decoded JSON value when the answer was labelled as
// JSON, its text otherwise.
using HttpBody = std::variant<nlohmann::ordered_json, QString>;

// POSTs `jsonBody` (already serialised) to `url` as "application/json" and
// waits, without a time limit, for the whole answer. Redirects are not
// followed: they are answers outside 200..299 like any other.
QCoro::Task<HttpBody> postJson(QString url, QByteArray jsonBody);

// Turns the raw parts of an answer into its body: JSON when the media type is
// application/json (or a "+json" type), text in the named charset (UTF-8 when
// none is named) otherwise. Throws when the bytes do not decode.
HttpBody decodeBody(const QByteArray& contentType, const QByteArray& bytes);

} // namespace lumen
