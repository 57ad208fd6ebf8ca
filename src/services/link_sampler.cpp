#include "services/link_sampler.h"

#include "utils/async.h"
#include "utils/log.h"

#include <QDateTime>
#include <QPointer>
#include <cmath>
#include <memory>

namespace lumen {

namespace {

// A JSON number greater than 0, its fraction dropped; nullopt otherwise.
std::optional<std::int64_t> positiveWhole(const rtc::Json& values, const char* name)
{
    auto it = values.find(name);
    if (it == values.end() || !it->is_number())
        return std::nullopt;
    const double v = it->get<double>();
    if (!(v > 0))
        return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(v));
}

} // namespace

RtcStatsPtr computeSample(SamplerSide side, const std::vector<rtc::StatsReport>& reports,
                          SamplerState& state, std::int64_t nowMs)
{
    const bool sender = side == SamplerSide::sender;
    const char* reportType = sender ? "outbound-rtp" : "inbound-rtp";
    const char* byteName = sender ? "bytesSent" : "bytesReceived";

    std::int64_t bytes = 0;
    std::int64_t fps = 0;
    for (const auto& r : reports) {
        if (r.type != QLatin1String(reportType) || !r.values.is_object())
            continue;
        auto kind = r.values.find("kind");
        if (kind == r.values.end() || !kind->is_string() || kind->get<std::string>() != "video")
            continue;
        auto b = r.values.find(byteName);
        if (b != r.values.end() && b->is_number_integer())
            bytes += b->get<std::int64_t>();
        if (auto f = positiveWhole(r.values, "framesPerSecond"))
            fps = *f;
        else if (sender) {
            if (auto e = positiveWhole(r.values, "framesEncoded"))
                fps = *e;
        }
    }

    double rate = 0.0;
    const std::int64_t elapsed = nowMs - state.lastTimeMs;
    if (state.lastTimeMs > 0 && bytes >= state.lastBytes && elapsed > 0)
        rate = static_cast<double>((bytes - state.lastBytes) * 1000) / static_cast<double>(elapsed) / 1024.0;
    state.lastBytes = bytes;
    state.lastTimeMs = nowMs;

    return sender ? makeStats(rate, 0.0, fps) : makeStats(0.0, rate, fps);
}

namespace {

QCoro::Task<> tick(QPointer<QTimer> timer, SamplerSide side, std::function<rtc::PeerConnectionPtr()> pc,
                   QPointer<ObservableStats> stats, std::shared_ptr<SamplerState> state,
                   std::function<std::int64_t()> nowMs)
{
    auto conn = pc();
    if (!conn)
        co_return;
    // A named task (GCC 12: see utils/async.h).
    auto asking = conn->getStats();
    auto reports = co_await std::move(asking);
    if (!timer || !stats)
        co_return; // stopped while the statistics were on their way
    if (side == SamplerSide::receiver)
        appLog(QStringLiteral("stats"), QStringLiteral("========== RTC STATS TICK =========="));
    stats->set(computeSample(side, reports, *state, nowMs()));
}

} // namespace

QTimer* startLinkSampler(QObject* owner, SamplerSide side, std::function<rtc::PeerConnectionPtr()> pc,
                         ObservableStats* stats, std::function<std::int64_t()> nowMs)
{
    if (!nowMs)
        nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    auto state = std::make_shared<SamplerState>();
    auto* timer = new QTimer(owner);
    timer->setInterval(1000);
    QPointer<QTimer> guard(timer);
    QPointer<ObservableStats> statsGuard(stats);
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        detach(tick(guard, side, pc, statsGuard, state, nowMs), "stats tick");
    });
    timer->start();
    return timer;
}

} // namespace lumen
