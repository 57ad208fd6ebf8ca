#include "utils/async.h"

#include "utils/log.h"

#include <QCoroTimer>
#include <QTimer>
#include <stdexcept>

namespace lumen {

QString errorText(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
    return {};
}

void reportUnhandled(const QString& where, std::exception_ptr error)
{
    qCWarning(lcTasks).noquote() << QStringLiteral("Unhandled error in %1: %2").arg(where, errorText(error));
}

void detach(QCoro::Task<> task, const char* where)
{
    // The wrapper has no captures: its parameters live in the coroutine
    // frame, which stays alive until the wrapped task has finished.
    [](QCoro::Task<> t, const char* w) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            reportUnhandled(QString::fromUtf8(w), std::current_exception());
        }
    }(std::move(task), where);
}

QCoro::Task<> sleepFor(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(duration);
    co_await timer;
}

} // namespace lumen
