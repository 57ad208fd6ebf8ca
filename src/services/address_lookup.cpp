/*
 * Turns a typed host into an IPv4 address: a dotted address passes straight through, while a name
 * goes to Qt's resolver, raced against a timer. Whichever ends first settles one shared promise,
 * and an empty result becomes an exception in the coroutine.
 */
#include "services/address_lookup.h"

#include "protocol/protocol.h"

#include <QCoroFuture>
#include <QFuture>
#include <QHostInfo>
#include <QPromise>
#include <QTimer>
#include <memory>
#include <stdexcept>

namespace lumen {

namespace {

// Starts the lookup; the future gives the first IPv4 address, or an empty
// text when there is none in time.
QFuture<QString> startLookup(const QString& host, std::chrono::milliseconds timeLimit)
{
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> result = promise->future();
    promise->start();
    // Both callbacks hang on this object, so deleting it drops the one that has not run.
    auto* context = new QObject();
    auto finish = [promise, context](const QString& address) {
        // The first result counts; a second one would find the promise finished.
        if (promise->future().isFinished())
            return;
        promise->addResult(address);
        promise->finish();
        context->deleteLater();
    };
    const int id = QHostInfo::lookupHost(host, context, [finish](const QHostInfo& info) {
        for (const QHostAddress& a : info.addresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                finish(a.toString());
                return;
            }
        }
        finish(QString());
    });
    QTimer::singleShot(timeLimit, context, [finish, id] {
        QHostInfo::abortHostLookup(id);
        finish(QString());
    });
    return result;
}

} // namespace

QCoro::Task<QString> lookUpIPv4(QString host, std::chrono::milliseconds timeLimit)
{
    if (protocol::isDottedIPv4(host))
        co_return host;
    QFuture<QString> looking = startLookup(host, timeLimit);
    const QString address = co_await looking;
    // The empty text fails this check, so a timeout and a host with only IPv6 addresses end alike.
    if (!protocol::isDottedIPv4(address))
        throw std::runtime_error("no IPv4 address for the host name");
    co_return address;
}

} // namespace lumen
