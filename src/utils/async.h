#pragma once
// Coroutine helpers on the Qt event loop.
#include <QCoroTask>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>

// Two rules for coroutine bodies, because GCC 12 miscompiles both forms:
//  1. No braced initialiser lists (brace-initialised JSON above all) inside a
//     coroutine body: build such values in an ordinary function and call it.
//  2. A call that makes a task is a statement of its own, and only the named
//     task is awaited:
//         auto asking = pc->getStats();
//         auto reports = co_await std::move(asking);
//     GCC 12 may destroy the temporaries of a co_await expression twice when
//     the awaited operation fails.
// Code that follows a rule for this reason says "GCC 12: see utils/async.h".
//
// And one of QCoro's own: `co_return name;` MOVES from `name` even when it is
// a member or a variable that lives on (the task's promise takes its value by
// forwarding reference). Return a local copy of anything that must stay:
//         auto pc = _pc;
//         co_return pc;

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
