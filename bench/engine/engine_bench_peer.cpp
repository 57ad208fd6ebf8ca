// One side of the engine benchmark: `sharer` captures the screen and sends
// it; `viewer` receives it, reads the time pattern of every frame and
// reports latency, frame rate, time to first frame, CPU and memory. The two
// talk through files in a directory both can see, in the product's order:
// the viewer offers, only its candidates cross.
#include "app/command_line.h"
#include "rtc/rtc.h"
#include "services/screen_server.h"
#include "support/sdp_filter.h"
#include "time_pattern_image.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QSaveFile>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

using namespace lumen;
using rtc::Json;

namespace {

// The viewer reads and writes its files straight in this directory, while the sharer puts "v1/",
// "v2/" or "vj/" before each name. So a viewer's --channel is the sharer's directory plus one of
// these subdirectories.
QString g_dir;
int g_seconds = 10;
QString g_codec; // keep only this video codec of the offer (as a browser without H.264 would)
int g_viewers = 1;      // sharer: viewers served at once, each through the channel's subdirectory vK
int g_maxWidth = 1920;  // sharer: the capture's size limit
int g_maxHeight = 1080;
bool g_quiet = false;   // viewer: no per-second lines
bool g_churn = false;   // sharer: one more viewer (channel "vj") joins and leaves while the first is measured
QString g_label = QStringLiteral("engine-bench"); // viewer: the summary line's name
std::optional<lumen::ShareQuality> g_quality; // sharer: the product's choice of quality (none: its standard encoding)
lumen::rtc::RtpEncodingParameters g_encoding = lumen::shareEncoding(); // sharer: the product's encoding
bool g_sound = false; // sharer: what the computer plays goes with the picture

QString path(const QString& name) { return g_dir + QLatin1Char('/') + name; }

// QSaveFile writes under a temporary name and renames on commit, so the other side, which polls
// for the file's existence, finds it with its whole content. It makes no directories: the
// channel's must be there beforehand.
void put(const QString& name, const QByteArray& data)
{
    QSaveFile f(path(name));
    f.open(QIODevice::WriteOnly);
    f.write(data);
    f.commit();
}

// A file that is not there yet reads as empty, which Churn::step takes as "no first frame so far"
// and lines() as no lines.
QByteArray get(const QString& name)
{
    QFile f(path(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void appendLine(const QString& name, const QByteArray& line)
{
    QFile f(path(name));
    f.open(QIODevice::Append);
    f.write(line + '\n');
}

// Empty pieces, such as the one after the last newline, are dropped. As these files only grow, a
// line keeps its index from one call to the next, and addCandidates counts on that.
QList<QByteArray> lines(const QString& name)
{
    QList<QByteArray> out;
    for (const auto& l : get(name).split('\n'))
        if (!l.isEmpty())
            out << l;
    return out;
}

// Suspends the coroutine instead of blocking the thread, so the Qt event loop goes on delivering
// signals and callbacks meanwhile. With 0 it still goes through the event loop once.
QCoro::Task<> sleepMs(int ms)
{
    QTimer t;
    t.setSingleShot(true);
    t.start(ms);
    co_await t;
}

// Polls with no time limit of its own. The 2 ms step keeps the delay small that each exchange of
// files adds to the time to first frame.
QCoro::Task<> waitForFile(const QString& name)
{
    while (!QFile::exists(path(name)))
        co_await sleepMs(2);
}

// Wall clock, because it is compared with the clock drawn in the pattern and with moments written
// by the other process. Durations within one process use QElapsedTimer, which clock changes do not
// touch.
std::uint64_t nowMs() { return std::uint64_t(QDateTime::currentMSecsSinceEpoch()); }

// CPU time of this process in ms.
double cpuMs()
{
    QFile f(QStringLiteral("/proc/self/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray s = f.readAll();
    // The process name stands in parentheses and may itself hold spaces, so fields are counted
    // from after the last ')'. Index 0 is then the state, the third field of the line, and 11 and
    // 12 are the fourteenth and fifteenth.
    const auto fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble(); // utime, stime
    // With 100 ticks a second, 250 ticks come to 2500 ms.
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

double rssMb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // The line gives the size in kB after a label and padding: 204800 kB comes out as 200.
    for (const auto& l : f.readAll().split('\n'))
        if (l.startsWith("VmRSS:"))
            return l.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// With no ICE servers only the machine's own addresses are gathered, so both sides must reach each
// other directly.
Json pcConfig() { return {{"iceServers", Json::array()}, {"sdpSemantics", "unified-plan"}}; }

// One JSON object per line: dump() without an indent writes no line breaks and escapes those
// inside strings, so lines() can split the file safely into candidates.
QByteArray candidateLine(const rtc::IceCandidate& c)
{
    Json j = {{"candidate", c.candidate.value_or(QString()).toStdString()},
              {"sdpMid", c.sdpMid.value_or(QString()).toStdString()},
              {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}};
    return QByteArray::fromStdString(j.dump());
}

// The reverse of candidateLine. A malformed line or a missing key throws, which ends the run
// through the catch in main.
rtc::IceCandidate candidateFrom(const QByteArray& line)
{
    auto j = Json::parse(line.toStdString());
    return {QString::fromStdString(j["candidate"].get<std::string>()),
            QString::fromStdString(j["sdpMid"].get<std::string>()), j["sdpMLineIndex"].get<std::int64_t>()};
}

// Nearest rank, on a copy, so the caller's order stays. With 10 values, p 0.5 gives int(4.5 + 0.5)
// = index 5 and p 0.95 gives int(8.55 + 0.5) = index 9, the largest. No values give 0, which looks
// the same in the output as a delay of 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// ----------------------------------------------------------------- sharer

// (Outside the coroutines; GCC 12: see src/utils/async.h.)
Json pictureConstraints(const QString& id);
// Sets the sound last, so --sound decides it whichever branch of pictureConstraints built the
// rest.
Json benchConstraints(const QString& id)
{
    Json c = pictureConstraints(id);
    c["audio"] = g_sound;
    return c;
}

Json pictureConstraints(const QString& id)
{
    if (g_quality) {
        // The product's own for the quality, within the size asked for.
        Json c = lumen::desktopConstraints(id, g_quality);
        // A reference into c, so the limits below change the result itself. They can only lower
        // it: a product limit of 2560 becomes 1920 under --max-size 1920x1080, and one of 1280
        // stays.
        auto& m = c["video"]["mandatory"];
        m["maxWidth"] = std::min(m["maxWidth"].get<int>(), g_maxWidth);
        m["maxHeight"] = std::min(m["maxHeight"].get<int>(), g_maxHeight);
        return c;
    }
    return {{"video",
             {{"mandatory",
               {{"chromeMediaSource", "desktop"},
                {"chromeMediaSourceId", id.toStdString()},
                {"minWidth", 1280},
                {"minHeight", 720},
                {"maxWidth", g_maxWidth},
                {"maxHeight", g_maxHeight},
                {"minFrameRate", 30}}}}},
            {"audio", false}};
}

// The video sender's figures: bytes sent, the encoder's target, codec, frames.
const Json* outboundVideo(const std::vector<rtc::StatsReport>& stats)
{
    // The pointer returned points into stats, so it is good only as long as the caller keeps that
    // vector unchanged.
    for (const auto& r : stats)
        if (r.type == QLatin1String("outbound-rtp") && r.values.value("kind", std::string()) == "video")
            return &r.values;
    return nullptr;
}

// The greater of the two counters, not their sum, since the transport's bytes already contain the
// video's. Without a transport report the video's own count is what remains.
std::int64_t bytesSent(const std::vector<rtc::StatsReport>& stats)
{
    std::int64_t bytes = 0;
    for (const auto& r : stats)
        if (r.type == QLatin1String("transport"))
            bytes = std::max(bytes, r.values.value("bytesSent", std::int64_t(0)));
    if (const Json* v = outboundVideo(stats))
        bytes = std::max(bytes, v->value("bytesSent", std::int64_t(0)));
    return bytes;
}

QByteArray sharerResult(double cpuPct, const std::vector<rtc::StatsReport>& stats, double sentMbps)
{
    std::string codec = "none";
    std::int64_t frames = 0;
    double target = 0;
    if (const Json* v = outboundVideo(stats)) {
        // Cuts off "video/", so "video/VP8" becomes "VP8" and a report without a mimeType gives
        // "?". "none" is left for a connection with no outbound video report at all.
        codec = v->value("mimeType", std::string("video/?")).substr(6);
        frames = v->value("framesEncoded", std::int64_t(0));
        target = v->value("targetBitrate", 0.0);
    }
    Json result = {{"cpu_pct", cpuPct}, {"rss_mb", rssMb()}, {"codec", codec}, {"frames_encoded", frames},
                   {"sent_mbps", sentMbps}, {"target_mbps", target / 1e6}};
    return QByteArray::fromStdString(result.dump());
}

// For files whose existence is the whole message: "sharer-ready", "measure" and "stop".
void mark(const QString& name) { put(name, QByteArray(1, '1')); }

// The encoding the product sets on its video sender.
rtc::RtpParameters withProductEncoding(rtc::RtpParameters p)
{
    // Only the encodings are replaced. The rest must stay as getParameters gave it, since WebRTC
    // checks that setParameters gets back what it handed out.
    p.encodings = {g_encoding};
    return p;
}

// Adds the viewer's candidates that arrived since the last call.
QCoro::Task<> addCandidates(rtc::PeerConnectionPtr pc, int& applied, QString prefix)
{
    // Reads the whole file again each time and skips the first `applied` lines. The count goes up
    // only after a candidate was added. It is a reference held across suspensions, so the caller's
    // variable must outlive the call, as it does when the task is awaited at once.
    const auto ls = lines(prefix + QStringLiteral("viewer.candidates"));
    for (; applied < ls.size(); ++applied)
        co_await pc->addCandidate(candidateFrom(ls[applied]));
}

// One viewer joining and leaving while the first one is measured: 2 s
// into the measured window the sharer builds a peer connection for the
// joiner (channel "vj") and answers its offer; 1.5 s after the joiner shows
// its first frame (at most 8 s after the join) the sharer closes it. The
// moments go to the first viewer as "join <epoch ms>" and "leave <epoch ms>"
// lines in its file "events".
struct Churn {
    // Moves only forward, by at most one stage per call of step(). Left matches no branch, so
    // there is one joiner per run.
    enum { Waiting, Offering, Answered, Left } stage = Waiting;
    rtc::PeerConnectionPtr pc;
    int applied = 0;
    // In ms of the sharer's measuring timer, like `elapsed`, not epoch time like the moments in
    // "events".
    qint64 joinedAt = 0;
    bool joinerShown = false;

    // Called about every 20 ms from the sharer's measuring loop, which awaits it: while a stage
    // runs, the loop neither adds other viewers' candidates nor looks for "stop".
    QCoro::Task<> step(rtc::StreamPtr stream, qint64 elapsed, QString first)
    {
        const QString prefix = QString::fromLatin1("vj/");
        if (stage == Waiting && elapsed >= 2000) {
            // Written before the connection is built, so that any hitch from building it falls
            // inside the join interval the viewer examines.
            appendLine(first + QString::fromLatin1("events"), "join " + QByteArray::number(qulonglong(nowMs())));
            joinedAt = elapsed;
            pc = co_await rtc::PeerConnection::create(pcConfig());
            for (const auto& t : stream->getTracks())
                co_await pc->addTrack(t, stream);
            for (const auto& s : co_await pc->getSenders())
                co_await s->setParameters(withProductEncoding(s->getParameters()));
            mark(prefix + QString::fromLatin1("sharer-ready"));
            stage = Offering;
        } else if (stage == Offering && QFile::exists(path(prefix + QString::fromLatin1("offer.sdp")))) {
            co_await addCandidates(pc, applied, prefix);
            rtc::SessionDescription offer;
            offer.sdp = testsupport::keepOnlyVideoCodec(
                QString::fromUtf8(get(prefix + QString::fromLatin1("offer.sdp"))), g_codec);
            offer.type = QString::fromLatin1("offer");
            co_await pc->setRemoteDescription(offer);
            auto answer = co_await pc->createAnswer();
            co_await pc->setLocalDescription(answer);
            put(prefix + QString::fromLatin1("answer.sdp"), answer.sdp.value_or(QString()).toUtf8());
            stage = Answered;
        } else if (stage == Answered) {
            co_await addCandidates(pc, applied, prefix);
            const QByteArray shown = get(prefix + QString::fromLatin1("first-frame"));
            // The joiner's file stays, and step() reads it again each time; the flag keeps "shown"
            // to one line.
            if (!shown.isEmpty() && !joinerShown) {
                appendLine(first + QString::fromLatin1("events"), "shown " + shown);
                joinerShown = true;
            }
            // The joiner writes its first frame's epoch ms: shown at 10000, it may leave from
            // 11500. The 8 s limit below runs on the other scale: joined at elapsed 2000, it
            // leaves at 10000 at the latest reckoning, shown or not.
            const bool settled = !shown.isEmpty() && nowMs() >= shown.toULongLong() + 1500;
            if (settled || elapsed >= joinedAt + 8000) {
                appendLine(first + QString::fromLatin1("events"), "leave " + QByteArray::number(qulonglong(nowMs())));
                auto leaving = std::move(pc);
                co_await leaving->close();
                // The joiner waits for this file before it prints its summary. An empty object
                // makes it fall back to its defaults, 0 and "none".
                put(prefix + QString::fromLatin1("sharer.json"), "{}");
                stage = Left;
            }
        }
    }
};

// Captures once, prepares a connection per viewer, then answers their offers. The first viewer's
// "measure" and "stop" files bound the measured window for everyone; results are written right
// after it, and the connections are closed only when the other viewers are done too.
QCoro::Task<int> runSharer()
{
    rtc::initialize();
    std::vector<QString> types;
    types.push_back(QString::fromLatin1("screen"));
    types.push_back(QString::fromLatin1("window"));
    auto sources = co_await rtc::getDesktopSources(types);
    if (sources.empty()) {
        std::fprintf(stderr, "sharer: no desktop source\n");
        co_return 1;
    }
    const Json constraints = benchConstraints(sources.front().id);
    auto stream = co_await rtc::getDisplayMedia(constraints);
    if (g_sound && stream->getAudioTracks().empty())
        std::fprintf(stderr, "sharer: no sound captured\n");
    // As the product's share does.
    const auto prepared = co_await lumen::prepareForSending(stream, g_quality);
    // Must come before the first connection: withProductEncoding reads this global for every
    // sender, the later joiner's included.
    g_encoding = prepared.encoding;
    if (prepared.fallback)
        std::fprintf(stderr, "sharer: 30 fps instead of 60: %s\n", prepared.fallback->toUtf8().constData());
    // One peer connection per viewer, all sending the one track.
    struct Peer {
        QString prefix; // the viewer's files, "vK/"
        rtc::PeerConnectionPtr pc;
        int applied = 0;
    };
    std::vector<Peer> peers;
    for (int k = 1; k <= g_viewers; ++k) {
        Peer peer;
        peer.prefix = QStringLiteral("v%1/").arg(k);
        peer.pc = co_await rtc::PeerConnection::create(pcConfig());
        for (const auto& t : stream->getTracks())
            co_await peer.pc->addTrack(t, stream);
        for (const auto& s : co_await peer.pc->getSenders()) {
            co_await s->setParameters(withProductEncoding(s->getParameters()));
        }
        // Marked only once tracks and encoding are set. The viewer starts its clock after seeing
        // this, so the sharer's preparation is not part of the time to first frame.
        mark(peer.prefix + QString::fromLatin1("sharer-ready"));
        peers.push_back(std::move(peer));
    }
    for (auto& peer : peers) {
        // Viewers are answered strictly in order: v2 gets no answer before v1 has made its offer.
        co_await waitForFile(peer.prefix + QString::fromLatin1("offer.sdp"));
        co_await addCandidates(peer.pc, peer.applied, peer.prefix);
        rtc::SessionDescription offer;
        offer.sdp = testsupport::keepOnlyVideoCodec(
            QString::fromUtf8(get(peer.prefix + QString::fromLatin1("offer.sdp"))), g_codec);
        offer.type = QString::fromLatin1("offer");
        co_await peer.pc->setRemoteDescription(offer);
        auto answer = co_await peer.pc->createAnswer();
        co_await peer.pc->setLocalDescription(answer);
        // This is the answer as created, without candidates gathered later. The sharer contacts
        // the addresses in "viewer.candidates", and the viewer learns the sharer's address from
        // those connectivity checks.
        put(peer.prefix + QString::fromLatin1("answer.sdp"), answer.sdp.value_or(QString()).toUtf8());
    }

    // Candidates keep coming; then the measured window (the first viewer's).
    const QString first = peers.front().prefix;
    while (!QFile::exists(path(first + QString::fromLatin1("measure")))) {
        for (auto& peer : peers)
            co_await addCandidates(peer.pc, peer.applied, peer.prefix);
        co_await sleepMs(2);
    }
    const double cpu0 = cpuMs();
    std::vector<std::int64_t> bytes0;
    // Counters run from the start of the connection, so the level at the start of the window is
    // kept to subtract. bytes0[k] belongs to peers[k]; the order of peers must not change.
    for (auto& peer : peers)
        bytes0.push_back(bytesSent(co_await peer.pc->getStats()));
    QElapsedTimer wall;
    wall.start();
    Churn churn;
    while (!QFile::exists(path(first + QString::fromLatin1("stop")))) {
        for (auto& peer : peers)
            co_await addCandidates(peer.pc, peer.applied, peer.prefix);
        if (g_churn)
            co_await churn.step(stream, wall.elapsed(), first);
        co_await sleepMs(20);
    }
    // 100 means one core fully used, so several threads can exceed it: 5000 ms of CPU over 10000
    // ms is 50. It covers the whole process, all viewers together.
    const double cpuPct = (cpuMs() - cpu0) * 100.0 / double(std::max<qint64>(1, wall.elapsed()));
    // Each viewer gets the figures of its own peer connection.
    for (size_t k = 0; k < peers.size(); ++k) {
        const auto stats = co_await peers[k].pc->getStats();
        // Bytes times 8, over 1000, over ms gives Mbit/s: 2500000 bytes in 10000 ms are 2.
        const double sentMbps =
            double(bytesSent(stats) - bytes0[k]) * 8 / 1000.0 / double(std::max<qint64>(1, wall.elapsed()));
        put(peers[k].prefix + QString::fromLatin1("sharer.json"), sharerResult(cpuPct, stats, sentMbps));
    }
    // The others may have started measuring a little later: they are served until they are done.
    for (auto& peer : peers)
        while (!QFile::exists(path(peer.prefix + QString::fromLatin1("stop"))) && wall.elapsed() < (g_seconds + 30) * 1000)
            co_await sleepMs(20);
    for (auto& peer : peers)
        co_await peer.pc->close();
    // The connections share these tracks, so capture stops only after the last of them is closed.
    for (const auto& t : stream->getTracks())
        t->stop();
    co_return 0;
}

// ----------------------------------------------------------------- viewer
struct FrameLog {
    std::vector<double> latencies;     // this second
    std::vector<double> allLatencies;  // the measured window
    int frames = 0, decoded = 0;       // this second
    // Counts frames whether or not their pattern could be read; the frame rate comes from this,
    // while the latencies cover only the readable ones.
    int windowFrames = 0;
    bool measuring = false;
    std::vector<std::uint64_t> shownAt; // the measured window: epoch ms of every frame shown
};

// The longest interval between frames shown that overlaps [from, to).
double longestInterval(const std::vector<std::uint64_t>& shown, std::uint64_t from, std::uint64_t to)
{
    double longest = 0;
    // Expects ascending times. A gap that only touches the range counts at its full length: frames
    // at 133 and 300 give 167 for the range 150 to 200. Fewer than two frames give 0.
    for (size_t i = 1; i < shown.size(); ++i)
        if (shown[i] > from && shown[i - 1] < to)
            longest = std::max(longest, double(shown[i] - shown[i - 1]));
    return longest;
}

// Waits for the sharer, offers, takes the answer and waits for a picture; then it measures for
// g_seconds and prints its own figures with the sharer's. Frames arrive through the callback below
// while the coroutine is suspended.
QCoro::Task<int> runViewer()
{
    rtc::initialize();
    co_await waitForFile(QString::fromLatin1("sharer-ready"));
    co_await rtc::warmedUp(); // as in the program, where this happens at start
    rtc::VideoRenderer renderer;
    co_await renderer.initialize();
    FrameLog log;
    std::int64_t firstFrameMs = -1;
    QElapsedTimer sinceCreate;
    QObject::connect(&renderer, &rtc::VideoRenderer::frameChanged, [&] {
        const QImage f = renderer.currentFrame();
        if (f.isNull())
            return;
        // Taken before the pattern is read, so the time spent reading it does not count as
        // latency.
        const std::uint64_t now = nowMs();
        if (firstFrameMs < 0) {
            firstFrameMs = sinceCreate.elapsed();
            // Epoch ms for the sharer: when this viewer is the joiner, Churn::step times its
            // leaving by it.
            put(QString::fromLatin1("first-frame"), QByteArray::number(qulonglong(now)));
        }
        ++log.frames;
        if (log.measuring) {
            ++log.windowFrames;
            log.shownAt.push_back(now);
        }
        std::uint64_t shown = 0;
        if (!timepattern::readFrame(f, now, shown))
            return;
        ++log.decoded;
        // Signed, because a clock value slightly ahead of `now` would wrap round as unsigned: 1000
        // against 1002 must give -2.
        const double latency = double(std::int64_t(now) - std::int64_t(shown));
        log.latencies.push_back(latency);
        if (log.measuring)
            log.allLatencies.push_back(latency);
    });

    sinceCreate.start();
    auto pc = co_await rtc::PeerConnection::create(pcConfig());
    // The viewer sends nothing, so it has to ask for each kind of media explicitly, or the offer
    // would have no section for the sharer to answer.
    co_await pc->addTransceiver(QString::fromLatin1("video"), rtc::TransceiverDirection::recvonly);
    co_await pc->addTransceiver(QString::fromLatin1("audio"), rtc::TransceiverDirection::recvonly);
    pc->onTrack = [&](const rtc::TrackEvent& e) {
        if (!e.streams.empty())
            renderer.setSrcObject(e.streams.front());
    };
    // Set before setLocalDescription, which starts the gathering; candidates reported earlier than
    // the handler would be lost.
    pc->onIceCandidate = [](const rtc::IceCandidate& c) {
        appendLine(QString::fromLatin1("viewer.candidates"), candidateLine(c));
    };
    auto offer = co_await pc->createOffer();
    co_await pc->setLocalDescription(offer);
    put(QString::fromLatin1("offer.sdp"), offer.sdp.value_or(QString()).toUtf8());
    co_await waitForFile(QString::fromLatin1("answer.sdp"));
    rtc::SessionDescription answer;
    answer.sdp = QString::fromUtf8(get(QString::fromLatin1("answer.sdp")));
    answer.type = QString::fromLatin1("answer");
    co_await pc->setRemoteDescription(answer);

    for (int waited = 0; firstFrameMs < 0; waited += 10) {
        if (waited > 20000) {
            std::fprintf(stderr, "viewer: no frame within 20 s\n");
            co_return 1;
        }
        co_await sleepMs(10);
    }
    // One second to settle, then the measured seconds.
    co_await sleepMs(1000);
    // Clears the frames of the settling second in place, as the frame callback holds a reference
    // to this very object.
    log = FrameLog {};
    log.measuring = true;
    mark(QString::fromLatin1("measure"));
    const double cpu0 = cpuMs();
    QElapsedTimer wall;
    wall.start();
    for (int s = 1; s <= g_seconds; ++s) {
        // Sleeps until a multiple of 1000 ms from the start, so lateness does not add up: waking
        // at 1012, the next sleep is 988.
        co_await sleepMs(std::max(0, int(s * 1000 - wall.elapsed()))); // behind on a busy machine: at once
        if (!g_quiet) {
            std::printf("  t=%2ds fps=%d decoded=%d latency_p50_ms=%.0f latency_p95_ms=%.0f\n", s, log.frames,
                        log.decoded, percentile(log.latencies, 0.5), percentile(log.latencies, 0.95));
            std::fflush(stdout);
        }
        log.frames = log.decoded = 0;
        log.latencies.clear();
    }
    const double elapsed = double(wall.elapsed());
    // CPU, elapsed time and frame rate are all fixed before "stop" and the wait after it, during
    // which frames still arrive and are counted.
    const double cpuPct = (cpuMs() - cpu0) * 100.0 / std::max(1.0, elapsed);
    const double fps = log.windowFrames * 1000.0 / std::max(1.0, elapsed);
    // Must precede the wait: the sharer writes "sharer.json" only after it has seen this file.
    mark(QString::fromLatin1("stop"));
    co_await waitForFile(QString::fromLatin1("sharer.json"));
    const Json sharer = Json::parse(get(QString::fromLatin1("sharer.json")).toStdString());
    std::printf("%s: latency_p50_ms=%.0f latency_p95_ms=%.0f fps=%.1f longest_frozen_ms=%.0f ttff_ms=%lld "
                "sender_cpu_pct=%.0f viewer_cpu_pct=%.0f sender_rss_mb=%.0f viewer_rss_mb=%.0f codec=%s "
                "sent_mbps=%.2f target_mbps=%.2f\n",
                g_label.toUtf8().constData(), percentile(log.allLatencies, 0.5), percentile(log.allLatencies, 0.95), fps,
                longestInterval(log.shownAt, 0, ~std::uint64_t(0)), static_cast<long long>(firstFrameMs),
                sharer.value("cpu_pct", 0.0), cpuPct, sharer.value("rss_mb", 0.0), rssMb(),
                sharer.value("codec", std::string("none")).c_str(), sharer.value("sent_mbps", 0.0),
                sharer.value("target_mbps", 0.0));
    std::fflush(stdout);
    // A viewer joining and leaving meanwhile: the longest interval between
    // the frames shown here from the join until the leave, in the 2 s after
    // the leave, and elsewhere in the window (what the machine does anyway).
    std::uint64_t join = 0, joinerShown = 0, leave = 0;
    // Without --churn on the sharer nothing writes this file; join then stays 0 and no gap line is
    // printed.
    for (const auto& l : lines(QString::fromLatin1("events"))) {
        const auto f = l.split(' ');
        (f.value(0) == "join" ? join : f.value(0) == "shown" ? joinerShown : leave) = f.value(1).toULongLong();
    }
    if (join && !log.shownAt.empty()) {
        // If the joiner had not left by the end, the join interval runs to the last frame shown
        // here, and the leave figure is printed as -1.
        const std::uint64_t joinEnd = leave ? leave : log.shownAt.back();
        const double atJoin = longestInterval(log.shownAt, join, joinEnd);
        const double atLeave = leave ? longestInterval(log.shownAt, leave, leave + 2000) : -1;
        // An interval that crosses the edge of a part counts in both, so a stall that began just
        // before the join also shows up here.
        double elsewhere = std::max(longestInterval(log.shownAt, 0, join),
                                    leave ? longestInterval(log.shownAt, leave + 2000, ~std::uint64_t(0)) : 0.0);
        std::printf("%s gap: longest interval between frames shown at the measured viewer: join %.0f ms, leave %.0f ms, "
                    "elsewhere %.0f ms (one frame interval %.0f ms; the joiner's first frame %s ms after the join)\n",
                    g_label.toUtf8().constData(), atJoin, atLeave, elsewhere, 1000.0 / std::max(1.0, fps),
                    joinerShown ? QByteArray::number(qlonglong(joinerShown - join)).constData() : "never");
        std::fflush(stdout);
    }
    renderer.setSrcObject(nullptr);
    co_await pc->close();
    co_return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A platform already chosen in the environment is respected.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString role = args.value(1);
    // Options are strictly name and value pairs, which is why the switches need a "1". Unknown
    // names are skipped with their value, and a last name without a value is ignored.
    for (int i = 2; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--channel"))
            g_dir = args[i + 1];
        else if (args[i] == QLatin1String("--seconds"))
            g_seconds = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--codec"))
            g_codec = args[i + 1];
        else if (args[i] == QLatin1String("--viewers"))
            g_viewers = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--max-size")) {
            const auto wh = args[i + 1].split(QLatin1Char('x'));
            g_maxWidth = wh.value(0).toInt();
            g_maxHeight = wh.value(1).toInt();
        } else if (args[i] == QLatin1String("--label"))
            g_label = args[i + 1];
        else if (args[i] == QLatin1String("--quiet"))
            g_quiet = args[i + 1] == QLatin1String("1");
        else if (args[i] == QLatin1String("--sound"))
            g_sound = args[i + 1] == QLatin1String("1");
        else if (args[i] == QLatin1String("--churn"))
            g_churn = args[i + 1] == QLatin1String("1");
        else if (args[i] == QLatin1String("--quality")) {
            g_quality = lumen::qualityFromOptionName(args[i + 1]);
            if (!g_quality) {
                std::fprintf(stderr, "engine_bench_peer: unknown quality %s\n", args[i + 1].toUtf8().constData());
                return 2;
            }
        }
    }
    if ((role != QLatin1String("sharer") && role != QLatin1String("viewer")) || g_dir.isEmpty()) {
        std::fprintf(stderr, "usage: engine_bench_peer sharer|viewer --channel DIR [--seconds N] [--codec H264|VP8] "
                             "[--viewers N] [--max-size WxH] [--label TEXT] [--quiet 1] [--churn 1] "
                             "[--quality sharp|smooth|saver] [--sound 1]\n");
        return 2;
    }
    int code = 1;
    // Role and code are parameters, not captures: the lambda object is gone after this statement,
    // while the coroutine runs on from its own frame. `code` refers to main's variable, which
    // lives until app.exec() has returned.
    [](QString role, int& code) -> QCoro::Task<> {
        try {
            if (role == QLatin1String("sharer"))
                code = co_await runSharer();
            else
                code = co_await runViewer();
        } catch (const std::exception& e) {
            // Nobody awaits this task, so a failure has to be reported here and turned into an
            // exit code.
            std::fprintf(stderr, "%s failed: %s\n", role.toUtf8().constData(), e.what());
            code = 1;
        }
        QCoreApplication::exit(code);
    }(role, code);
    app.exec();
    return code;
}
