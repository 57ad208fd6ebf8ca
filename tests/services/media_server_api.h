#pragma once
// The media server of the publishing tests and benchmarks
// (media_server/media-server.sh on a sandbox host): its WHIP server's own API
// and Janus's HTTP API, from another host of the LAN.
#include "support/async_test.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace testsupport {

// The VideoRoom room the media server has, and the ports it listens on.
inline constexpr int kRoom = 1234;
inline constexpr quint16 kWhipPort = 7080;
inline constexpr quint16 kJanusPort = 8088;

// A request to the media server (from this host, over the LAN); the answer's
// JSON (null when it is none) and status. Janus answers in chunks, hence
// the toolkit's client rather than the raw one.
inline nlohmann::json request(const QByteArray& method, const QString& ip, quint16 port, const QByteArray& path,
                       const nlohmann::json& body, int* status = nullptr, const QByteArray& token = {})
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest r(QUrl(QStringLiteral("http://%1:%2").arg(ip).arg(port) + QString::fromLatin1(path)));
    r.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!token.isEmpty())
        r.setRawHeader("Authorization", "Bearer " + token);
    QNetworkReply* reply = manager.sendCustomRequest(r, method, QByteArray::fromStdString(body.dump()));
    waitUntil([&] { return reply->isFinished(); }, 5000);
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray bytes = reply->readAll();
    reply->deleteLater();
    return nlohmann::json::parse(bytes.toStdString(), nullptr, false);
}

inline nlohmann::json postJson(const QString& ip, quint16 port, const QByteArray& path, const nlohmann::json& body,
                        int* status = nullptr)
{
    return request("POST", ip, port, path, body, status);
}

// DELETE of a path on the media server; its status.
inline int httpDelete(const QString& ip, quint16 port, const QByteArray& path, const QByteArray& token)
{
    int status = 0;
    request("DELETE", ip, port, path, nlohmann::json::object(), &status, token);
    return status;
}

// The room's participants, as Janus's VideoRoom lists them.
inline std::optional<int> participants(const QString& ip)
{
    const auto session = postJson(ip, kJanusPort, "/janus", {{"janus", "create"}, {"transaction", "s"}});
    if (!session.contains("data"))
        return std::nullopt;
    const std::string sid = std::to_string(session["data"]["id"].get<long long>());
    const auto handle = postJson(ip, kJanusPort, QByteArray::fromStdString("/janus/" + sid),
                                 {{"janus", "attach"}, {"plugin", "janus.plugin.videoroom"}, {"transaction", "a"}});
    if (!handle.contains("data"))
        return std::nullopt;
    const std::string hid = std::to_string(handle["data"]["id"].get<long long>());
    const auto list = postJson(ip, kJanusPort, QByteArray::fromStdString("/janus/" + sid + "/" + hid),
                               {{"janus", "message"}, {"transaction", "l"},
                                {"body", {{"request", "listparticipants"}, {"room", kRoom}}}});
    postJson(ip, kJanusPort, QByteArray::fromStdString("/janus/" + sid), {{"janus", "destroy"}, {"transaction", "d"}});
    try {
        return int(list.at("plugindata").at("data").at("participants").size());
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace testsupport
