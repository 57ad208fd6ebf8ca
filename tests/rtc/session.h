#pragma once
// A two-host session: this process shares a stream on its host, a viewer
// process of this test binary on host 2 receives it. The protocol's order:
// the viewer offers receive-only video then audio, only the viewer's
// candidates cross, and the sharer adds some of them before the offer.
// With LUMEN_TEST_SOUND=1 in its environment the viewer has a sound server
// of its own and reports what its output plays.
#include "rtc_test_support.h"
#include "support/sdp_filter.h"

namespace rtctest {

using testsupport::keepOnlyVideoCodec;

inline Json pcConfig() { return {{"iceServers", Json::array()}, {"sdpSemantics", "unified-plan"}}; }

inline Json desktopConstraints(const QString& id)
{
    return {{"video",
             {{"mandatory",
               {{"chromeMediaSource", "desktop"},
                {"chromeMediaSourceId", id.toStdString()},
                {"minWidth", 1280},
                {"minHeight", 720},
                {"maxWidth", 1920},
                {"maxHeight", 1080},
                {"minFrameRate", 30}}}}},
            {"audio", false}};
}

inline const lumen::rtc::StatsReport* findVideoReport(const std::vector<lumen::rtc::StatsReport>& reports,
                                                      const char* type)
{
    for (const auto& r : reports)
        if (r.type == QLatin1String(type) && r.values.value("kind", std::string()) == "video")
            return &r;
    return nullptr;
}

class SharerSession {
public:
    // Starts the viewer and connects; `mungeOffer` may rewrite the offer
    // before it is applied. With `sharer`, that peer connection (sending
    // `stream` already) answers and outlives the session.
    // The viewer runs on sandbox host `viewerHost`.
    explicit SharerSession(lumen::rtc::StreamPtr stream, std::function<QString(QString)> mungeOffer = {},
                           lumen::rtc::PeerConnectionPtr sharer = nullptr, int viewerHost = 2,
                           QStringList viewerEnv = {})
        : _dir(QStringLiteral("/tmp/lumen-rtc-XXXXXX")), ch(_dir.path()), stream(std::move(stream)),
          pc(std::move(sharer)), _ownsPc(!pc)
    {
        using testsupport::runTask;
        if (_ownsPc) {
            pc = runTask(lumen::rtc::PeerConnection::create(pcConfig()));
            for (const auto& t : this->stream->getTracks())
                runTask(pc->addTrack(t, this->stream));
            for (const auto& s : runTask(pc->getSenders())) {
                auto p = s->getParameters();
                p.encodings = {{true, 6291456, 30.0, 1, 1.0}};
                EXPECT_TRUE(runTask(s->setParameters(p)));
            }
        }
        pc->onIceCandidate = [this](const lumen::rtc::IceCandidate&) { ++ownCandidates; }; // never sent
        viewerEnv << QStringLiteral("LUMEN_RTC_CHANNEL=") + _dir.path();
        viewer = startOnHost(viewerHost, QStringLiteral("DISABLED_PeerRole.Viewer"), viewerEnv);
        auto offerText = ch.await(QStringLiteral("offer.sdp"));
        if (!offerText) {
            ADD_FAILURE() << "no offer from the viewer";
            return;
        }
        QString offer = QString::fromUtf8(*offerText);
        if (mungeOffer)
            offer = mungeOffer(offer);
        // Hold the offer until a candidate has arrived, so that one is added first.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return !ch.lines(QStringLiteral("viewer.candidates")).isEmpty(); }, 20000));
        addNewCandidates();
        candidatesBeforeOffer = applied;
        runTask(pc->setRemoteDescription({offer, QStringLiteral("offer")}));
        answer = runTask(pc->createAnswer());
        runTask(pc->setLocalDescription(answer));
        ch.put(QStringLiteral("answer.sdp"), answer.sdp.value_or(QString()).toUtf8());
        ready = testsupport::waitUntil([&] {
            addNewCandidates();
            return QFile::exists(ch.path(QStringLiteral("ready"))) || viewer->state() == QProcess::NotRunning;
        }, 30000) && QFile::exists(ch.path(QStringLiteral("ready")));
    }

    ~SharerSession()
    {
        if (viewer && viewer->state() != QProcess::NotRunning) {
            ch.put(QStringLiteral("finish"), "1");
            testsupport::waitUntil([&] { return viewer->state() == QProcess::NotRunning; }, 20000);
        }
        if (pc && _ownsPc)
            testsupport::runTask(pc->close());
        else if (pc)
            pc->onIceCandidate = nullptr;
    }

    void addNewCandidates()
    {
        const auto lines = ch.lines(QStringLiteral("viewer.candidates"));
        for (; applied < lines.size(); ++applied)
            testsupport::runTask(pc->addCandidate(fromLine(lines[applied])));
    }

    // The viewer's report now (frames, frame size, a pixel, inbound stats).
    // `ask` is what the ask file holds ("mute": a sound viewer mutes first).
    Json viewerReport(const QByteArray& ask = "1")
    {
        const QString name = QStringLiteral("report%1.json").arg(_asks);
        ch.put(QStringLiteral("ask%1").arg(_asks++), ask);
        testsupport::waitUntil([&] { return QFile::exists(ch.path(name)); }, 10000);
        auto text = ch.get(name);
        return text ? Json::parse(text->toStdString()) : Json::object();
    }

    // Ends the viewer; its final report.
    Json finish()
    {
        ch.put(QStringLiteral("finish"), "1");
        testsupport::waitUntil([&] { return viewer->state() == QProcess::NotRunning; }, 20000);
        EXPECT_EQ(viewer->exitCode(), 0);
        auto text = ch.get(QStringLiteral("result.json"));
        return text ? Json::parse(text->toStdString()) : Json::object();
    }

    Json outbound()
    {
        auto stats = testsupport::runTask(pc->getStats());
        auto* r = findVideoReport(stats, "outbound-rtp");
        return r ? r->values : Json::object();
    }

    QTemporaryDir _dir;
    FileChannel ch;
    lumen::rtc::StreamPtr stream;
    lumen::rtc::PeerConnectionPtr pc;
    std::unique_ptr<QProcess> viewer;
    lumen::rtc::SessionDescription answer;
    int applied = 0;
    int candidatesBeforeOffer = 0;
    int ownCandidates = 0;
    bool ready = false;

private:
    bool _ownsPc;
    int _asks = 0;
};

} // namespace rtctest
