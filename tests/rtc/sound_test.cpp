// What the sharer's computer plays reaches the viewer's output: a sharer on
// sandbox host 1 plays tones into its own sound server's sink while sharing
// its desktop with sound; a viewer on host 2 plays what it receives into
// its own server's sink, and records that sink's monitor.
#include "session.h"
#include "support/sound_server.h"

#include "rtc/system_audio.h"

#include <algorithm>
#include <mutex>

using namespace lumen;
using namespace rtctest;
using testsupport::PrivateSoundServer;
using testsupport::runTask;
namespace gst = lumen::rtc::gst;

namespace {

bool canRun() { return haveLan() && !qEnvironmentVariableIsEmpty("DISPLAY"); }

// A tone is there at 0.05 of full scale or more (played at 0.37, through
// Opus and two servers' sinks); another frequency, or silence, stays far
// below 0.01.
constexpr double kHeard = 0.05, kQuiet = 0.01;

rtc::StreamPtr captureWithSound()
{
    auto sources = runTask(rtc::getDesktopSources({QStringLiteral("screen")}));
    if (sources.empty())
        return nullptr;
    Json constraints = desktopConstraints(sources.front().id);
    constraints["audio"] = true;
    return runTask(rtc::getDisplayMedia(constraints));
}

// One channel of a viewer's sound report: each tone's level.
struct Heard {
    double at440 = 0, at880 = 0, at1000 = 0, rms = 0;
};
Heard channel(const Json& report, const char* side)
{
    const Json c = report.value("sound", Json::object()).value(side, Json::object());
    return {c.value("440", 0.0), c.value("880", 0.0), c.value("1000", 0.0), c.value("rms", 0.0)};
}

double level(const Heard& h, int hz) { return hz == 440 ? h.at440 : hz == 880 ? h.at880 : h.at1000; }

// Each channel carries its own tone (0: silence) and nothing of the others.
void expectTones(const Json& report, int leftHz, int rightHz, const char* when)
{
    SCOPED_TRACE(when);
    ASSERT_TRUE(report.contains("sound")) << report.dump();
    EXPECT_GE(report["sound"].value("seconds", 0.0), 1.4);
    const std::pair<const char*, int> sides[] = {{"left", leftHz}, {"right", rightHz}};
    for (const auto& [side, hz] : sides) {
        const Heard h = channel(report, side);
        for (const int f : {440, 880, 1000}) {
            if (f == hz)
                EXPECT_GE(level(h, f), kHeard) << side << " " << f << " Hz: " << report["sound"].dump();
            else
                EXPECT_LT(level(h, f), kQuiet) << side << " " << f << " Hz: " << report["sound"].dump();
        }
        if (hz == 0) {
            EXPECT_LT(h.rms, kQuiet) << side << ": " << report["sound"].dump();
        }
    }
}

} // namespace

// The table: what the sharer plays, and its switch (off from the start, or
// off then on again during the share).
struct ToneCase {
    const char* name;
    int leftHz, rightHz;
    bool startsOff;
    bool switchedOnLater;
};

class Sound : public ::testing::TestWithParam<ToneCase> {};

TEST_P(Sound, TheViewersOutputPlaysWhatTheSharerPlays)
{
    if (!canRun())
        GTEST_SKIP() << "needs the sandbox LAN and a virtual desktop";
    const ToneCase& c = GetParam();
    PrivateSoundServer server;
    ASSERT_TRUE(server.ok()) << "the sharer's sound server did not start";
    server.playTone(c.leftHz, c.rightHz);
    auto stream = captureWithSound();
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->getVideoTracks().size(), 1u);
    ASSERT_EQ(stream->getAudioTracks().size(), 1u) << "no sound captured from the sound server";
    auto sound = stream->getAudioTracks().front();
    if (c.startsOff)
        sound->setEnabled(false);

    {
        SharerSession s(stream, {}, nullptr, 2, {QStringLiteral("LUMEN_TEST_SOUND=1")});
        ASSERT_TRUE(s.ready) << "the viewer showed no frames";
        const QString sdp = s.answer.sdp.value_or(QString());
        // The viewer's receive-only audio is answered with a sending one.
        const QString audio = sdp.mid(sdp.indexOf(QStringLiteral("m=audio")));
        EXPECT_TRUE(audio.contains(QStringLiteral("opus/48000/2"), Qt::CaseInsensitive)) << sdp.toStdString();
        EXPECT_TRUE(audio.contains(QStringLiteral("a=sendonly"))) << sdp.toStdString();
        testsupport::spin(1000); // the jitter buffer and the output fill
        const Json first = s.viewerReport();
        EXPECT_EQ(first.value("tracks", 0), 2);
        // The picture's figures stay on the picture's report with a sound
        // report beside it.
        EXPECT_GT(first.value("inbound", Json::object()).value("framesDecoded", 0), 0) << first.dump();
        if (c.startsOff)
            expectTones(first, 0, 0, "switched off");
        else
            expectTones(first, c.leftHz, c.rightHz, "playing");
        if (c.switchedOnLater) {
            sound->setEnabled(true);
            testsupport::spin(500);
            expectTones(s.viewerReport(), c.leftHz, c.rightHz, "switched on again");
        }
        const Json last = s.finish();
        EXPECT_GE(last.value("frames", 0), 10) << "the picture stopped";
        for (const auto& t : stream->getTracks())
            t->stop();
    }
    // Nothing of the session outlives it: the sound's capture, encoder,
    // branches and sender go with the rest.
    stream.reset();
    sound.reset();
    testsupport::spin(500);
    const auto left = rtc::liveMediaObjects();
    std::string named;
    for (const auto& [kind, count] : left)
        named += kind.toStdString() + "=" + std::to_string(count) + " ";
    EXPECT_TRUE(left.empty()) << named;
}

INSTANTIATE_TEST_SUITE_P(Tones, Sound,
                         ::testing::Values(ToneCase {"OneKilohertzBothChannels", 1000, 1000, false, false},
                                           ToneCase {"LeftAndRightApart", 440, 880, false, false},
                                           ToneCase {"SwitchedOff", 1000, 1000, true, false},
                                           ToneCase {"SwitchedOnAgainDuringTheShare", 440, 880, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The default output changes during the share: the sound follows it.
TEST(SoundOutput, FollowsTheDefaultOutputWhenItChanges)
{
    if (!canRun())
        GTEST_SKIP() << "needs the sandbox LAN and a virtual desktop";
    PrivateSoundServer server;
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(server.ctl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                            QStringLiteral("sink_name=lumen_other"), QStringLiteral("rate=48000")}));
    server.playTone(1000, 1000);
    auto stream = captureWithSound();
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->getAudioTracks().size(), 1u);
    SharerSession s(stream, {}, nullptr, 2, {QStringLiteral("LUMEN_TEST_SOUND=1")});
    ASSERT_TRUE(s.ready);
    testsupport::spin(1000);
    expectTones(s.viewerReport(), 1000, 1000, "the first output");
    // Only the other output plays from now on (a stream that followed the
    // default there would play on it too): what reaches the viewer then
    // comes from where the capture moved.
    server.stopTones();
    server.playTone(440, 880, 60, QStringLiteral("lumen_other"));
    ASSERT_TRUE(server.ctl({QStringLiteral("set-default-sink"), QStringLiteral("lumen_other")}));
    testsupport::spin(1500);
    expectTones(s.viewerReport(), 440, 880, "the new default output");
    // The viewer's mute button: nothing is played while muted.
    expectTones(s.viewerReport("mute"), 0, 0, "muted by the viewer");
    expectTones(s.viewerReport(), 440, 880, "unmuted by the viewer");
    EXPECT_GE(s.finish().value("frames", 0), 10);
    for (const auto& t : stream->getTracks())
        t->stop();
}

// No sound server: the share has no sound and its picture goes as before.
TEST(SoundOutput, WithoutASoundServerThePictureIsSharedAlone)
{
    if (!canRun())
        GTEST_SKIP() << "needs the sandbox LAN and a virtual desktop";
    qputenv("PULSE_SERVER", "unix:/nonexistent/lumen-no-sound");
    auto stream = captureWithSound();
    qunsetenv("PULSE_SERVER");
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->getVideoTracks().size(), 1u);
    EXPECT_TRUE(stream->getAudioTracks().empty());
    SharerSession s(stream);
    ASSERT_TRUE(s.ready) << "the viewer showed no frames";
    const Json result = s.finish();
    EXPECT_GE(result.value("frames", 0), 10);
    EXPECT_EQ(result.value("tracks", 0), 1);
    for (const auto& t : stream->getTracks())
        t->stop();
}

namespace {

GstElement* elementMadeBy(GstElement* bin, const char* factory)
{
    GstElement* found = nullptr;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && g_strcmp0(GST_OBJECT_NAME(f), factory) == 0)
            found = GST_ELEMENT(gst_object_ref(e));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

double medianOf(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

} // namespace

// The capture is held up for 150 ms (a busy machine): what it could not
// read meanwhile comes late, and the sound after it carries its true times
// again. Were any of it dropped while the frames kept counting on, every
// later frame would claim an earlier capture than it had, and a viewer
// could only follow by playing the rest of the share that much later.
TEST(SoundCapture, AHoldUpLeavesTheTimesOfTheSoundTrue)
{
    PrivateSoundServer server;
    ASSERT_TRUE(server.ok()) << "no private sound server";
    server.playTone(1000, 1000);
    rtc::initialize();
    auto track = runTask(rtc::detail::captureSystemAudio());
    auto* audio = dynamic_cast<rtc::detail::AudioSourceTrack*>(track.get());
    ASSERT_TRUE(audio);
    auto hub = audio->hub();
    ASSERT_TRUE(hub);
    GstElement* pipeline = hub->pipeline();
    gst::ElementRef src = gst::ElementRef::adopt(elementMadeBy(pipeline, "pulsesrc"));
    gst::ElementRef tee = gst::ElementRef::adopt(elementMadeBy(pipeline, "tee"));
    ASSERT_TRUE(src && tee);

    // How late each encoded frame is by its own time, in ms (its capture
    // time to now), and when it came, from the first one on.
    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<double, double>> lateness; // (ms since the first, lateness ms)
        GstClockTime first = GST_CLOCK_TIME_NONE;
    };
    auto seen = std::make_shared<Seen>();
    auto teeSink = gst::PadRef::adopt(gst_element_get_static_pad(tee, "sink"));
    gst::addProbe(teeSink, GST_PAD_PROBE_TYPE_BUFFER, [seen, pipeline](GstPad*, GstPadProbeInfo* info) {
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        GstClock* clock = gst_element_get_clock(pipeline);
        if (!clock || !GST_BUFFER_PTS_IS_VALID(b)) {
            if (clock)
                gst_object_unref(clock);
            return GST_PAD_PROBE_OK;
        }
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const GstClockTime captured = GST_BUFFER_PTS(b) + gst_element_get_base_time(pipeline);
        std::lock_guard lock(seen->mutex);
        if (!GST_CLOCK_TIME_IS_VALID(seen->first))
            seen->first = now;
        seen->lateness.emplace_back(double(now - seen->first) / 1e6, (double(now) - double(captured)) / 1e6);
        return GST_PAD_PROBE_OK;
    });
    // One hold-up of the whole process, a second into the capture: it is
    // stopped for 150 ms, as a busy machine may stop it, while the sound
    // server goes on.
    testsupport::spin(1000);
    QProcess holdUp;
    holdUp.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("kill -STOP %1; sleep 0.15; kill -CONT %1")
                                                                  .arg(QCoreApplication::applicationPid())});
    ASSERT_TRUE(holdUp.waitForFinished(5000));
    testsupport::spin(2500);
    track->stop();

    std::vector<double> before, after;
    {
        std::lock_guard lock(seen->mutex);
        for (const auto& [at, late] : seen->lateness) {
            if (at >= 300 && at < 900)
                before.push_back(late);
            else if (at >= 2000)
                after.push_back(late);
        }
    }
    ASSERT_GE(before.size(), 25u);
    ASSERT_GE(after.size(), 50u);
    // The frames' lateness before the hold-up and a second after it: the
    // same within a frame or two (the hold-up itself was 150 ms).
    EXPECT_NEAR(medianOf(after), medianOf(before), 25.0)
        << "before: " << medianOf(before) << " ms late, after: " << medianOf(after) << " ms late";
}
