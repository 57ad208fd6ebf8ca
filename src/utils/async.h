#pragma once
// Coroutine helpers on the Qt event loop.
#include <QCoroTask>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>

namespace lumen {

// What the event loop's default error handler does with a failure nobody
// waits for: one line on the console (stderr), and the program goes on.
void reportUnhandled(const QString& where, std::exception_ptr error);

// Text of an exception for log lines ("what()" of std::exception).
QString errorText(std::exception_ptr error);

// Starts a task without waiting for it. A failure that escapes it is handed
// to reportUnhandled instead of being silently stored in the dropped Task.
void detach(QCoro::Task<> task, const char* where = "task");

// Waits the given time on the event loop.
QCoro::Task<> sleepFor(std::chrono::milliseconds duration);

} // namespace lumen
