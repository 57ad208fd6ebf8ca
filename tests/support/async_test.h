#pragma once
// Helpers for tests that drive coroutines and the Qt event loop.
#include <QCoroTask>
#include <QCoroTimer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <functional>

namespace testsupport {

// Runs the event loop until the task completes; rethrows its failure.
// (QCoro::waitFor never returns when the task fails, hence this loop.)
template <typename T>
T runTask(QCoro::Task<T> task)
{
    using Value = std::conditional_t<std::is_void_v<T>, int, T>;
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<Value> result;
    [](QCoro::Task<T> t, std::optional<Value>& result, std::exception_ptr& error, bool& done,
       QEventLoop& loop) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                result.emplace(0);
            } else {
                result.emplace(co_await std::move(t));
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    }(std::move(task), result, error, done, loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Processes events until pred() holds or the time runs out; returns pred().
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Delivers the events posted so far and those they post in turn (layout
// requests, show and resize handling), without waiting for any time to pass.
inline void processPendingEvents()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Processes events for the given time.
inline void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
}

} // namespace testsupport
