// The viewer's half of the two-host sessions, started by SharerSession on
// another sandbox host (see session.h).
#include "session.h"
#include "support/sound_server.h"

using namespace lumen;
using namespace rtctest;
using testsupport::runTask;
using testsupport::waitUntil;

// Plays the receiving peer of a session whose signalling runs through files in one shared
// directory: the offer and candidates go out, the answer comes in, and "ready" follows the wait
// for ten rendered frames. After that it serves numbered asks with JSON reports until it is told
// to finish. The DISABLED_ prefix keeps it out of ordinary runs; startOnHost names it in the
// filter and passes the flag that lets it run.
TEST(DISABLED_PeerRole, Viewer)
{
    FileChannel ch(qEnvironmentVariable("LUMEN_RTC_CHANNEL"));
    ASSERT_FALSE(ch.dir().isEmpty());
    std::unique_ptr<testsupport::PrivateSoundServer> sound;
    if (qEnvironmentVariableIntValue("LUMEN_TEST_SOUND") == 1) {
        sound = std::make_unique<testsupport::PrivateSoundServer>();
        ASSERT_TRUE(sound->ok()) << "the viewer's sound server did not start";
    }
    rtc::initialize();
    rtc::VideoRenderer renderer;
    runTask(renderer.initialize());

    auto pc = runTask(rtc::PeerConnection::create(pcConfig()));
    runTask(pc->addTransceiver(QStringLiteral("video"), rtc::TransceiverDirection::recvonly));
    runTask(pc->addTransceiver(QStringLiteral("audio"), rtc::TransceiverDirection::recvonly));
    int tracks = 0;
    rtc::TrackPtr heard;
    pc->onTrack = [&](const rtc::TrackEvent& e) {
        ++tracks;
        if (e.track && e.track->kind() == QLatin1String("audio"))
            heard = e.track;
        if (!e.streams.empty())
            renderer.setSrcObject(e.streams.front());
    };
    // Set before setLocalDescription, which starts the gathering, so that no early candidate is
    // missed; the sharer holds the offer back until a first line is here.
    pc->onIceCandidate = [&](const rtc::IceCandidate& c) { ch.append(QStringLiteral("viewer.candidates"), toLine(c)); };
    auto offer = runTask(pc->createOffer());
    ASSERT_TRUE(offer.sdp);
    runTask(pc->setLocalDescription(offer));
    ch.put(QStringLiteral("offer.sdp"), offer.sdp->toUtf8());

    auto answer = ch.await(QStringLiteral("answer.sdp"));
    ASSERT_TRUE(answer);
    runTask(pc->setRemoteDescription({QString::fromUtf8(*answer), QStringLiteral("answer")}));
    EXPECT_TRUE(waitUntil([&] { return renderer.framesRendered() >= 10; }, 20000));
    ch.put(QStringLiteral("ready"), QByteArray::number(qulonglong(renderer.framesRendered())));

    // Report on demand until told to finish.
    for (int n = 0;; ++n) {
        // Counts in step with the sharer's _asks: ask0 is answered by report0.json, ask1 by
        // report1.json.
        const QString ask = QStringLiteral("ask%1").arg(n);
        waitUntil([&] { return QFile::exists(ch.path(ask)) || QFile::exists(ch.path(QStringLiteral("finish"))); },
                  60000);
        // A pending ask wins over "finish", which is then seen on the next round. A minute with
        // neither file also ends the loop.
        const bool finish = !QFile::exists(ch.path(ask));
        const QImage frame = renderer.currentFrame();
        auto stats = runTask(pc->getStats());
        Json report = {{"frames", renderer.framesRendered()},
                       {"tracks", tracks},
                       {"width", frame.width()},
                       {"height", frame.height()},
                       {"corner", frame.isNull() ? 0u : frame.pixel(frame.width() / 4, frame.height() / 4) & 0xffffffu}};
        if (auto* in = findVideoReport(stats, "inbound-rtp"))
            report["inbound"] = in->values;
        if (sound) {
            // "mute" in the ask mutes the received sound from then on.
            const bool play = ch.get(ask).value_or(QByteArray()).trimmed() != "mute";
            // Each ask decides afresh: one without "mute" turns the sound on again, as does the
            // last round, where the absent file reads as empty.
            if (heard && heard->enabled() != play) {
                heard->setEnabled(play);
                testsupport::spin(300); // what the output held already plays out
            }
            // What the output plays, per channel: its level and the tones'.
            const auto played = sound->record(1500);
            Json levels = Json::object();
            for (int c = 0; c < 2; ++c) {
                Json one = {{"rms", testsupport::rmsLevel(played, c)}};
                for (const int hz : {440, 880, 1000})
                    one[std::to_string(hz)] = testsupport::toneLevel(played, c, hz);
                levels[c == 0 ? "left" : "right"] = one;
            }
            // Two interleaved samples make one moment of sound, so 3 * kSoundRate samples are 1.5
            // seconds.
            levels["seconds"] = double(played.size() / 2) / testsupport::kSoundRate;
            report["sound"] = levels;
        }
        // The sharer reads a numbered report as soon as its name exists, which put() allows by
        // renaming only whole files into place.
        ch.put(finish ? QStringLiteral("result.json") : QStringLiteral("report%1.json").arg(n),
               QByteArray::fromStdString(report.dump()));
        if (finish)
            break;
    }
    runTask(pc->close());
    runTask(renderer.dispose());
}
