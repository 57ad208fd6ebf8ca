#pragma once
// Coroutine helpers on the Qt event loop.
#include <QCoroTask>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>

// One rule for coroutine bodies, because GCC 12 gets one form wrong: no
// braces inside a co_await expression. An aggregate built there as a
// temporary (`co_await pc->setRemoteDescription({sdp, type})`,
// `co_await send(Pair {a, b})`) is destroyed twice, a silent double free;
// a braced list there (`co_await f(std::vector<QString> {a, b})`) does not
// compile. Build the value first:
//         const SessionDescription offer {sdp, type};
//         co_await pc->setRemoteDescription(offer);
// or make the task a statement of its own and await it by name. Braces
// anywhere else in a coroutine body are fine (JSON from lists, locals), and
// so is awaiting a call directly. tests/utils/coroutine_rules_test.cpp
// holds the forms that work; scripts/check-rules.sh finds the one that does
// not, and scripts/test.sh runs it over the sources. (Older code says
// "GCC 12: see utils/async.h" where it builds values outside coroutines or
// names its tasks, under a broader form of this rule.)
//
// And one of QCoro's own: `co_return name;` MOVES from `name` even when it is
// a member or a variable that lives on (the task's promise takes its value by
// forwarding reference). Return a local copy of anything that must stay:
//         auto pc = _pc;
//         co_return pc;

namespace lumen {

// What the event loop's default error handler does with a failure nobody
// waits for: one line on the console (the area lumen.tasks), and the
// program goes on.
void reportUnhandled(const QString& where, std::exception_ptr error);

// Text of an exception for log lines ("what()" of std::exception).
QString errorText(std::exception_ptr error);

// Starts a task without waiting for it. A failure that escapes it is handed
// to reportUnhandled instead of being silently stored in the dropped Task.
void detach(QCoro::Task<> task, const char* where = "task");

// Waits the given time on the event loop.
QCoro::Task<> sleepFor(std::chrono::milliseconds duration);

} // namespace lumen
