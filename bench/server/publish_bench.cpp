// bench_server_publish: what publishing to a media server costs the sharer,
// and that the server's audience does not. Run by hand on host 1 of a
// sandbox LAN of at least 10 hosts, with a virtual desktop and the media
// server installed (scripts/install-deps.sh):
//
//   lan-sandbox --name L up 10; desktop up 1920x1080   (DISPLAY=:N)
//   lan-sandbox --name L exec 1 env LUMEN_LAN_HOST=1 LAN_SANDBOX=L LAN_SANDBOX_TOOL=.../lan-sandbox
//     DISPLAY=:N build/bench/server/bench_server_publish [seconds per step]
//
// Host 2 runs Janus and the WHIP server (tests/services/media_server), host 3
// a LAN viewer (lan_peer watch), host 4 the server's decoding subscriber
// (for the glass-to-glass figure), hosts 5 to 10 the light subscribers: RTP
// forwards of the publisher's video that the server adds one by one, each
// counted by rtp_watch without decoding (several ports per host). Prints one
// line per step:
//   step=<name> subscribers=N sharer_cpu_pct=X upload_kbps=Y lan_viewer_fps=Z subscriber_fps=W
// and once: glass_to_glass_ms=<ms> from a change painted on the desktop to
// the first frame of the new colour decoded by the server's subscriber.
// The sharer's CPU is its process time (% of one core); the upload is what
// host 1's eth0 sent. Everything runs on one machine, so the server and the
// subscribers compete with the sharer for its cores.
#include "lan_env.h"
#include "media_server_api.h"
#include "services/screen_server.h"
#include "support/async_test.h"
#include "x_desktop.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <vector>

using namespace lumen;
using namespace testsupport;

namespace {

double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Bytes sent by this host's eth0 (this network namespace's own sysfs).
long long txBytes()
{
    QFile f(QStringLiteral("/sys/class/net/eth0/statistics/tx_bytes"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
}

int lastNumber(const RemoteRun& r, const char* prefix, int field = 1)
{
    const QStringList d = r.lines().filter(QRegularExpression(QStringLiteral("^") + QLatin1String(prefix) + " "));
    return d.isEmpty() ? 0 : d.last().section(' ', field, field).toInt();
}

// A Janus API session with the VideoRoom plugin attached.
struct Janus {
    QString ip;
    std::string path;
    bool open()
    {
        const auto s = postJson(ip, kJanusPort, "/janus", {{"janus", "create"}, {"transaction", "s"}});
        if (!s.contains("data"))
            return false;
        const std::string sid = std::to_string(s["data"]["id"].get<long long>());
        const auto h = postJson(ip, kJanusPort, QByteArray::fromStdString("/janus/" + sid),
                                {{"janus", "attach"}, {"plugin", "janus.plugin.videoroom"}, {"transaction", "a"}});
        if (!h.contains("data"))
            return false;
        path = "/janus/" + sid + "/" + std::to_string(h["data"]["id"].get<long long>());
        return true;
    }
    nlohmann::json request(const nlohmann::json& body)
    {
        return postJson(ip, kJanusPort, QByteArray::fromStdString(path),
                        {{"janus", "message"}, {"transaction", "m"}, {"body", body}});
    }
};

bool near(const QString& line, std::uint32_t rgb)
{
    const QStringList p = line.split(' ');
    auto ok = [](int a, int b) { return std::abs(a - b) <= 24; };
    return p.size() >= 7 && ok(p[3].toInt(), int(rgb >> 16 & 0xff)) && ok(p[4].toInt(), int(rgb >> 8 & 0xff))
        && ok(p[5].toInt(), int(rgb & 0xff));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (lanHost().isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "run on a sandbox LAN host with DISPLAY set (see the header)\n");
        return 2;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const QString sharerIp = lanHostIp(1), serverIp = lanHostIp(2);
    RemoteRun media(2, QStringLiteral(LUMEN_MEDIA_SERVER), {});
    // The server stops when its input closes, however this ends (killed,
    // its Janus and WHIP server would stay).
    struct Closer {
        RemoteRun& run;
        ~Closer()
        {
            run.closeInput();
            run.waitFinished(10000);
        }
    } closer {media};
    if (!media.waitForLine("READY", 30000)) {
        std::fprintf(stderr, "the media server did not start: %s\n", qPrintable(media.errors()));
        return 1;
    }
    rtc::initialize();
    rtctest::paintDesktopNoise(0x3060a0); // a picture that changes every frame
    QTimer painter;
    QObject::connect(&painter, &QTimer::timeout, [] { rtctest::paintDesktopNoise(0x3060a0); });
    painter.start(33);

    ScreenServer server;
    runTask(server.start());
    RemoteRun viewer(3, QStringLiteral(LUMEN_LAN_PEER), {"watch", sharerIp, *server.pin});
    waitUntil([&] { return lastNumber(viewer, "decoded") > 30; }, 30000);

    std::vector<std::unique_ptr<RemoteRun>> counters; // kept while they count
    auto subscriberFrames = [&] {
        long long frames = 0;
        for (const auto& c : counters)
            frames += lastNumber(*c, "count");
        return frames;
    };
    int subscribers = 0;
    auto measure = [&](const char* step) {
        spin(2000); // settle
        const double cpu0 = cpuSeconds();
        const long long tx0 = txBytes();
        const int decoded0 = lastNumber(viewer, "decoded");
        const long long sub0 = subscriberFrames();
        QElapsedTimer t;
        t.start();
        spin(seconds * 1000);
        const double s = double(t.elapsed()) / 1000.0;
        std::printf("step=%s subscribers=%d sharer_cpu_pct=%.1f upload_kbps=%.0f lan_viewer_fps=%.1f subscriber_fps=%.1f\n",
                    step, subscribers, 100.0 * (cpuSeconds() - cpu0) / s, double(txBytes() - tx0) * 8 / 1000 / s,
                    (lastNumber(viewer, "decoded") - decoded0) / s,
                    subscribers ? double(subscriberFrames() - sub0) / subscribers / s : 0.0);
        std::fflush(stdout);
    };
    measure("lan_viewer_only");

    // The server's decoding subscriber on host 4 (the endpoint forwards to it).
    RemoteRun decoding(4, QStringLiteral(LUMEN_RTP_WATCH), {QStringLiteral("5004")});
    decoding.waitForLine("LISTENING", 10000);
    postJson(serverIp, 7080, "/whip/create",
             {{"id", "bench"}, {"room", kRoom},
              {"recipient", {{"host", lanHostIp(4).toStdString()}, {"videoPort", 5004}}}});
    server.setPublishing(WhipTarget {QUrl(QStringLiteral("http://%1:7080/whip/endpoint/bench").arg(serverIp)), {}});
    if (!waitUntil([&] { return server.publisher->state() == WhipPublisher::State::published; }, 30000)) {
        std::fprintf(stderr, "publishing failed: %s\n", qPrintable(server.publisher->failure()));
        return 1;
    }
    measure("lan_viewer_and_publishing");

    // Glass to glass through the server: a colour painted over the whole
    // screen, to its first decoded frame at the subscriber.
    painter.stop();
    spin(500);
    const std::uint32_t colour = 0xd04080;
    const auto linesBefore = decoding.lines().size();
    const long long paintedAt = QDateTime::currentMSecsSinceEpoch();
    rtctest::paintDesktop(colour);
    long long seenAt = 0;
    waitUntil([&] {
        const QStringList lines = decoding.lines();
        for (qsizetype i = linesBefore; i < lines.size(); ++i)
            if (lines[i].startsWith("frame ") && near(lines[i], colour)) {
                seenAt = lines[i].section(' ', 6, 6).toLongLong();
                return true;
            }
        return false;
    }, 10000);
    std::printf("glass_to_glass_ms=%lld\n", seenAt ? seenAt - paintedAt : -1);
    painter.start(33);

    // Light subscribers: RTP forwards of the publisher's video.
    Janus janus {serverIp, {}};
    if (!janus.open()) {
        std::fprintf(stderr, "no Janus API session\n");
        return 1;
    }
    const auto list = janus.request({{"request", "listparticipants"}, {"room", kRoom}});
    long long publisher = 0;
    try {
        publisher = list.at("plugindata").at("data").at("participants").at(0).at("id").get<long long>();
    } catch (...) {
        std::fprintf(stderr, "no publisher listed: %s\n", list.dump().c_str());
        return 1;
    }
    // Subscriber i listens on host 5 + i % 6, port 6000 + i.
    std::vector<QStringList> portsOfHost(6);
    for (int i = 0; i < 24; ++i)
        portsOfHost[i % 6] << QString::number(6000 + i);
    for (int h = 0; h < 6; ++h) {
        counters.push_back(std::make_unique<RemoteRun>(5 + h, QStringLiteral(LUMEN_RTP_WATCH),
                                                       QStringList {QStringLiteral("count")} + portsOfHost[h]));
        counters.back()->waitForLine("LISTENING", 10000);
    }
    for (int target : {1, 4, 8, 16, 24}) {
        for (; subscribers < target; ++subscribers) {
            const auto r = janus.request({{"request", "rtp_forward"}, {"room", kRoom}, {"publisher_id", publisher},
                                          {"host", lanHostIp(5 + subscribers % 6).toStdString()},
                                          {"video_port", 6000 + subscribers}});
            if (r.value("plugindata", nlohmann::json::object()).value("data", nlohmann::json::object()).contains("error")) {
                std::fprintf(stderr, "rtp_forward refused: %s\n", r.dump().c_str());
                return 1;
            }
        }
        measure("publishing");
    }
    painter.stop();
    runTask(server.stop());
    viewer.closeInput();
    decoding.closeInput();
    for (auto& c : counters)
        c->closeInput();
    return 0;
}
