#pragma once
// The engine's one logging channel, "lumen.rtc". Its lines reach the
// application's debug console as "[rtc] ..." (see initialize()).
#include <QLoggingCategory>

namespace lumen::rtc {
Q_DECLARE_LOGGING_CATEGORY(lcRtc)
} // namespace lumen::rtc
