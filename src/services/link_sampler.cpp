/*
 * Publishes throughput and frame rate about once a second. A timer started by startLinkSampler()
 * or startSenderSampler() detaches a coroutine at each timeout; it asks for statistics, waits, and
 * hands the reports to computeSample() or computeSenderSample(). Those turn growing byte totals
 * into rates, which needs the totals and time of the tick before, kept in a state object that the
 * timer's lambda shares with its ticks. The timer and the stats object may vanish during the wait,
 * so ticks hold them by QPointer and test both before publishing.
 */
#include "services/link_sampler.h"

#include "utils/async.h"
#include "utils/log.h"

#include <QDateTime>
#include <QPointer>
#include <algorithm>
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
    // Written as a negation so that NaN is refused too. 29.97 gives 29, and 0.5 gives 0 rather
    // than nullopt.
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
    // The rate stays 0 without a previous tick, when the total fell (as it may if pc() now gives a
    // newer connection), or when the clock did not advance. From 100000 to 612000 bytes in 1000 ms
    // gives 512000 * 1000 / 1000 / 1024 = 500 KiB/s.
    if (state.lastTimeMs > 0 && bytes >= state.lastBytes && elapsed > 0)
        rate = static_cast<double>((bytes - state.lastBytes) * 1000) / static_cast<double>(elapsed) / 1024.0;
    state.lastBytes = bytes;
    state.lastTimeMs = nowMs;

    return sender ? makeStats(rate, 0.0, fps) : makeStats(0.0, rate, fps);
}

RtcStatsPtr computeSenderSample(const std::vector<ConnectionReports>& connections, SenderSamplerState& state)
{
    std::map<const void*, SamplerState> next;
    double rate = 0.0;
    std::int64_t fps = 0;
    for (const ConnectionReports& c : connections) {
        auto it = state.perConnection.find(c.connection);
        SamplerState own = it == state.perConnection.end() ? SamplerState{} : it->second;
        // own is a copy that computeSample() advances; it is stored in next, so the map keeps just
        // the connections given in this call. Two known connections at 40 and 60 KiB/s and a new
        // one give 100, as the new one has no earlier tick.
        const RtcStatsPtr one = computeSample(SamplerSide::sender, c.reports, own, c.atMs);
        rate += one->sendKbps;
        fps = std::max<std::int64_t>(fps, one->fps);
        next[c.connection] = own;
    }
    state.perConnection = std::move(next); // connections that are gone are forgotten
    return makeStats(rate, 0.0, fps);
}

namespace {

// The connections a sender's sampler saw last, held weakly so that the
// address of one that is gone cannot come back as another's while its
// counters are kept.
struct SenderTickState {
    SenderSamplerState sample;
    std::vector<std::weak_ptr<rtc::PeerConnection>> seen;
    bool busy = false; // a tick still waits for statistics: the next one is skipped
};

struct TickBusy {
    explicit TickBusy(std::shared_ptr<SenderTickState> s) : state(std::move(s)) {}
    // Clears the flag on every way out of the coroutine, exceptions included; otherwise one failed
    // tick would block the later ones.
    ~TickBusy() { state->busy = false; }
    std::shared_ptr<SenderTickState> state;
};

// Built outside the coroutine (GCC 12: see utils/async.h).
ConnectionReports connectionReports(const void* connection, std::vector<rtc::StatsReport> reports, std::int64_t atMs)
{
    ConnectionReports c;
    c.connection = connection;
    c.reports = std::move(reports);
    c.atMs = atMs;
    return c;
}

QCoro::Task<> senderTick(QPointer<QTimer> timer, std::function<std::vector<rtc::PeerConnectionPtr>()> pcs,
                         QPointer<ObservableStats> stats, std::shared_ptr<SenderTickState> state,
                         std::function<std::int64_t()> nowMs)
{
    // Returns before a TickBusy exists, so a skipped tick does not clear the flag of the one still
    // waiting.
    if (state->busy)
        co_return;
    state->busy = true;
    TickBusy done(state);
    const std::vector<rtc::PeerConnectionPtr> conns = pcs();
    std::vector<ConnectionReports> gathered;
    for (const rtc::PeerConnectionPtr& conn : conns) {
        if (!conn)
            continue;
        std::vector<rtc::StatsReport> reports;
        try {
            // A named task (GCC 12: see utils/async.h).
            auto asking = conn->getStats();
            reports = co_await std::move(asking);
        } catch (const std::exception&) {
            // Its earlier counters are dropped as well, so if it answers at the next tick it
            // starts anew with rate 0.
            continue; // a connection closing meanwhile counts as gone
        }
        if (!timer || !stats)
            co_return; // stopped while the statistics were on their way
        // The time is read for each connection because they are asked one after another; with one
        // shared time, a slow answer would distort the other rates.
        gathered.push_back(connectionReports(conn.get(), std::move(reports), nowMs()));
    }
    // Needed besides the test in the loop: when getStats() throws, the loop goes on to the next
    // connection without reaching that test.
    if (!timer || !stats)
        co_return;
    state->seen.clear();
    for (const rtc::PeerConnectionPtr& conn : conns)
        state->seen.push_back(conn);
    stats->set(computeSenderSample(gathered, state->sample));
}

// Parameters are taken by value because the coroutine can outlive the timeout call, and deleting
// the timer destroys the lambda that held them.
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
        qCInfo(lcStats).noquote() << QStringLiteral("========== RTC STATS TICK ==========");
    stats->set(computeSample(side, reports, *state, nowMs()));
}

} // namespace

QTimer* startLinkSampler(QObject* owner, SamplerSide side, std::function<rtc::PeerConnectionPtr()> pc,
                         ObservableStats* stats, std::function<std::int64_t()> nowMs)
{
    if (!nowMs)
        nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    // A new state for each start means that the first tick only sets the base; the first rate
    // above 0 can come at the second tick, about two seconds after the start.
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

QTimer* startSenderSampler(QObject* owner, std::function<std::vector<rtc::PeerConnectionPtr>()> pcs,
                           ObservableStats* stats, std::function<std::int64_t()> nowMs)
{
    if (!nowMs)
        nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    auto state = std::make_shared<SenderTickState>();
    auto* timer = new QTimer(owner);
    timer->setInterval(1000);
    QPointer<QTimer> guard(timer);
    QPointer<ObservableStats> statsGuard(stats);
    // With the timer as context, deleting it ends this connection; the QPointer copies cover a
    // tick that is already waiting.
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        detach(senderTick(guard, pcs, statsGuard, state, nowMs), "stats tick");
    });
    timer->start();
    return timer;
}

} // namespace lumen
