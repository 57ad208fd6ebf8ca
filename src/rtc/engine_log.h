#pragma once
// The engine's one logging channel, "lumen.rtc". Its lines reach the
// application's debug console as "[rtc] ..." through the program's log
// handler (utils/log.h), which initialize() installs when nobody did yet.
#include <QLoggingCategory>

#include <gst/gst.h>

namespace lumen::rtc {
Q_DECLARE_LOGGING_CATEGORY(lcRtc)

namespace detail {
// The moments on the way from a session's start to its first picture
// (descriptions set, candidates, connection states, first frames), as
// "at <ms since the epoch> <what>" debug lines: wall-clock time, so that the
// lines of the two programs of a session line up. Off unless the category's
// debug lines are on (QT_LOGGING_RULES="lumen.rtc.debug=true").
void logMoment(const char* what);
// Logs the moment the first buffer passes the pad (nothing when off).
void logFirstBuffer(GstPad* pad, const char* what);
} // namespace detail
} // namespace lumen::rtc
