// Capture of what the computer plays, and its sending branches.
#include "rtc/system_audio.h"

#include "rtc/bus_watch.h"
#include "rtc/engine_log.h"
#include "rtc/send_branch.h"

#include <QCoroFuture>
#include <QTimer>

#include <gst/app/gstappsrc.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <mutex>

namespace lumen::rtc::detail {

// ------------------------------------------------------ default output
std::unique_ptr<DefaultSinkWatch> DefaultSinkWatch::open()
{
    initialize();
    // The Pulse provider itself, not a device monitor: a monitor would take
    // another provider (PipeWire's, ALSA's) that hides it, and those tell
    // nothing of the server's default.
    GstDeviceProvider* provider = gst_device_provider_factory_get_by_name("pulsedeviceprovider");
    // Null here, as at each early return below, makes LocalAudioTrack::open give up with its error
    // about the sound server.
    if (!provider)
        return nullptr;
    // Made before the provider starts, so that every early return goes through the destructor,
    // which stops the provider only if it is running.
    std::unique_ptr<DefaultSinkWatch> watch(new DefaultSinkWatch);
    watch->_provider = gst::ObjectRef::adopt(GST_OBJECT(provider));
    if (!gst_device_provider_start(provider))
        return nullptr; // no sound server: the provider has stopped itself
    // The baseline that recheck compares with. Empty means that no sink is marked as the default,
    // so there is nothing to capture.
    watch->_sink = watch->readDefault();
    if (watch->_sink.isEmpty())
        return nullptr;
    // A plain pointer is enough for the callback: the watch owns the bus watcher and its
    // destructor drops that first.
    auto* raw = watch.get();
    auto bus = gst::BusRef::adopt(gst_device_provider_get_bus(provider));
    // The messages serve only as a prompt; their content is ignored and the device list is read
    // afresh.
    watch->_bus = std::make_unique<BusWatcher>(
        bus, GstMessageType(GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED | GST_MESSAGE_DEVICE_CHANGED),
        [raw](GstMessage*) { raw->recheck(); });
    return watch;
}

DefaultSinkWatch::~DefaultSinkWatch()
{
    // The bus watcher goes before the provider stops, so no message from the stopping provider
    // calls recheck on a half-destroyed watch.
    _bus.reset();
    if (_provider && gst_device_provider_is_started(GST_DEVICE_PROVIDER(_provider.get())))
        gst_device_provider_stop(GST_DEVICE_PROVIDER(_provider.get()));
}

// Walks the provider's devices for the audio sink flagged "is-default" and returns its internal
// name, or an empty string if none has both. If several were flagged, the last in the list would
// win.
QString DefaultSinkWatch::readDefault() const
{
    QString out;
    GList* devices = gst_device_provider_get_devices(GST_DEVICE_PROVIDER(_provider.get()));
    for (GList* l = devices; l; l = l->next) {
        auto* device = GST_DEVICE(l->data);
        if (!gst_device_has_classes(device, "Audio/Sink"))
            continue;
        gst::StructurePtr props(gst_device_get_properties(device));
        gboolean isDefault = FALSE;
        if (!props || !gst_structure_get_boolean(props.get(), "is-default", &isDefault) || !isDefault)
            continue;
        gchar* name = nullptr;
        // Reading a property the class does not have would make GLib warn, so its presence is
        // checked; without it the name stays null and the device is passed over.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name"))
            g_object_get(device, "internal-name", &name, nullptr);
        gst::Owned<gchar> owned(name);
        if (name && *name)
            out = QString::fromUtf8(name);
    }
    // The list and the reference on each device in it belong to the caller, so both are released
    // here.
    g_list_free_full(devices, gst_object_unref);
    return out;
}

void DefaultSinkWatch::recheck()
{
    const QString now = readDefault();
    if (now.isEmpty() || now == _sink)
        return; // none for a moment (the old one went first): the next message tells
    // Stored before the handler runs, so that a further message about the same sink is taken as no
    // change. The handler is called through a copy because it may clear or replace onChanged while
    // it runs.
    _sink = now;
    if (auto handler = onChanged)
        handler(now);
}

// ------------------------------------------------------------- capture
namespace {

// The source's own buffering: 10 ms reads, and room for 200 ms not read yet.
// The reads decide the delay; the room only fills while this process is held
// up (a busy machine), and then it keeps the sound that came meanwhile
// (sent late, with its true times) rather than leaving the sound server to
// drop what does not fit.
constexpr int kCaptureBufferUs = 200000, kCaptureReadUs = 10000;

// The capture pipeline encodes the sound once and ends in a tee, from which each peer connection's
// branch taps finished Opus frames. The track owns the pipeline, its bus watcher and the watch on
// the default output; their callbacks hold it weakly, since a strong pointer would be a cycle that
// never frees it.
class LocalAudioTrack : public AudioSourceTrack, public std::enable_shared_from_this<LocalAudioTrack> {
public:
    ~LocalAudioTrack() override { stop(); }
    QString id() const override { return _id; }
    bool ended() const override { return _ended; }
    void stop() override
    {
        // Makes a second call harmless, which is needed because the destructor calls stop again
        // after an explicit stop or an end by the source.
        if (_ended)
            return;
        _ended = true;
        // A stop that was asked for is not reported. endBySource takes the handler out before it
        // calls stop.
        onEnded = nullptr;
        if (_watch)
            _watch->onChanged = nullptr;
        // The watch goes first, so no change of output restarts the source while the pipeline is
        // being shut down.
        _watch.reset();
        _hub.reset();
        _bus.reset();
        // GStreamer requires an element to be in the NULL state before its last reference goes, so
        // this must happen before the members are released.
        if (_pipeline)
            gst_element_set_state(_pipeline, GST_STATE_NULL);
    }
    // Null once the track has ended; AudioSendBranch refuses a null source with an EngineError.
    std::shared_ptr<TeeHub> hub() const override { return _ended ? nullptr : _hub; }
    void setEnabled(bool enabled) override
    {
        MediaStreamTrack::setEnabled(enabled);
        // Muted at the source: the encoder goes on (silence costs next to
        // nothing in Opus) and every receiver keeps its stream.
        if (_gate)
            g_object_set(_gate, "mute", enabled ? FALSE : TRUE, nullptr);
    }

    // Builds the capture, starts it and waits for the first of three outcomes: an encoded frame,
    // an error, or three seconds without either. Every failure is thrown as an EngineError, and
    // the track returned on success is already delivering.
    static QCoro::Task<TrackPtr> open()
    {
        auto watch = DefaultSinkWatch::open();
        if (!watch)
            throw EngineError("No sound server or no output to capture");
        auto track = std::shared_ptr<LocalAudioTrack>(new LocalAudioTrack);
        auto pipeline = gst::ElementRef::adopt(gst_pipeline_new(nullptr));
        trackLifetime(pipeline, "capture pipeline");
        track->_pipeline = pipeline;
        // The pipeline keeps the system clock (the source offers none), the
        // one every peer connection's pipeline runs on: the frames' times
        // carry over to them unchanged.
        auto src = gst::element("pulsesrc");
        // The sound server offers what a sink plays as a source named after it: a sink "speakers"
        // is captured from "speakers.monitor". Both times are in microseconds.
        g_object_set(src, "provide-clock", FALSE, "buffer-time", gint64(kCaptureBufferUs), "latency-time",
                     gint64(kCaptureReadUs), "device", (watch->sinkName() + QStringLiteral(".monitor")).toUtf8().constData(),
                     nullptr);
        auto props = gst::StructurePtr(gst_structure_new("props", "media.role", G_TYPE_STRING, "music",
                                                         "application.name", G_TYPE_STRING, "Lumenframe", nullptr));
        g_object_set(src, "stream-properties", props.get(), nullptr);
        auto convert = gst::element("audioconvert");
        auto resample = gst::element("audioresample");
        auto caps = gst::element("capsfilter");
        // Fixes what the encoder gets whatever the output's own format is, in line with the
        // "opus/48000/2" that chooseAudioSendCodec looks for.
        auto wanted = gst::capsFromString("audio/x-raw,rate=48000,channels=2");
        g_object_set(caps, "caps", wanted.get(), nullptr);
        auto gate = gst::element("volume");
        auto encoder = gst::element("opusenc");
        g_object_set(encoder, "bitrate", kOpusBitrate, nullptr);
        // The property is an enum, so the number of milliseconds is passed as text and matched by
        // name.
        gst_util_set_object_arg(G_OBJECT(encoder.get()), "frame-size", std::to_string(kOpusFrameMs).c_str());
        // The codec's low-delay mode: a quarter of the look-ahead of the
        // speech modes, and at this rate music loses nothing by it.
        gst_util_set_object_arg(G_OBJECT(encoder.get()), "audio-type", "restricted-lowdelay");
        auto tee = gst::element("tee");
        // Without this the tee reports an error upstream while nothing is linked to it, and the
        // source would stop before the first peer connection taps it.
        g_object_set(tee, "allow-not-linked", TRUE, nullptr);
        // The order matters: the gate comes before the encoder so that muting yields encoded
        // silence, and the tee comes after it so that one encoder serves all receivers.
        const std::vector<gst::ElementRef> chain {src, convert, resample, caps, gate, encoder, tee};
        for (const auto& e : chain)
            gst_bin_add(GST_BIN(pipeline.get()), e);
        // If a link fails, the exception releases the track, whose destructor shuts down what was
        // built so far.
        for (size_t i = 0; i + 1 < chain.size(); ++i)
            if (!gst_element_link(chain[i], chain[i + 1]))
                throw EngineError("Could not build the sound capture");
        track->_src = src;
        track->_gate = gate;
        track->_hub = std::make_shared<TeeHub>(pipeline, tee);

        // Carries the result of the start: an empty string for success, otherwise the reason for
        // the failure.
        auto started = std::make_shared<gst::Completion<QString>>(QStringLiteral("The sound capture was abandoned"));
        std::weak_ptr<LocalAudioTrack> weak = track;
        track->_bus = watchCapture(pipeline, started, QStringLiteral("the sound capture stopped"),
                                   [weak](const QString& reason) {
                                       qCWarning(lcRtc).noquote() << "sound capture ended:" << reason;
                                       if (auto t = weak.lock())
                                           t->endBySource();
                                   });
        // The tee's input is the end of the shared chain, so a buffer here proves that source,
        // converters and encoder all work. The probe removes itself after the first one.
        auto teeSink = gst::PadRef::adopt(gst_element_get_static_pad(tee, "sink"));
        gst::addProbe(teeSink, GST_PAD_PROBE_TYPE_BUFFER, [started](GstPad*, GstPadProbeInfo*) {
            started->finish(QString());
            return GST_PAD_PROBE_REMOVE;
        });
        logFirstBuffer(teeSink, "first sound encoded");
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            // Errors already waiting on the bus are handled before the general text is given, so
            // that a more exact reason gets its chance first.
            track->_bus->drain();
            started->finish(QStringLiteral("The sound capture could not start"));
        }
        // A successful state change does not prove that a live source delivers, so silence from
        // the pipeline must end the wait too.
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout,
                         [started] { started->finish(QStringLiteral("The sound capture delivered nothing")); });
        timer.start(3000);
        const QString failure = co_await started->future();
        if (!failure.isEmpty()) {
            track->stop();
            throw EngineError(failure.toStdString());
        }
        // Installed only after the start succeeded, so follow never meddles with a source that is
        // still starting.
        watch->onChanged = [weak](const QString& sink) {
            if (auto t = weak.lock())
                t->follow(sink);
        };
        track->_watch = std::move(watch);
        co_return track;
    }

private:
    // Private, so that instances come only from open, which puts them in the shared_ptr that
    // shared_from_this depends on.
    LocalAudioTrack() : _id(newId()) {}

    // Another output became the default: the source moves to its monitor.
    // Only the source restarts; the encoder and every peer connection's
    // stream go on.
    void follow(const QString& sink)
    {
        if (_ended || !_src)
            return;
        qCInfo(lcRtc).noquote() << "sound follows the default output to" << sink;
        // The source opens its device on leaving the NULL state, so it is taken down before the
        // name changes and then brought back to the pipeline's state. If that fails, it is only
        // logged and the track does not count as ended.
        gst_element_set_state(_src, GST_STATE_NULL);
        g_object_set(_src, "device", (sink + QStringLiteral(".monitor")).toUtf8().constData(), nullptr);
        if (!gst_element_sync_state_with_parent(_src))
            qCWarning(lcRtc).noquote() << "the sound capture could not move to" << sink;
    }

    void endBySource()
    {
        if (_ended)
            return;
        // Taken out first because stop clears onEnded. The extra reference keeps the track alive
        // if the handler drops the last other one, and the handler runs last so that it already
        // finds ended() true.
        auto handler = std::move(onEnded);
        auto self = shared_from_this();
        stop();
        if (handler)
            handler();
    }

    QString _id;
    bool _ended = false;
    gst::ElementRef _pipeline, _src, _gate;
    std::shared_ptr<TeeHub> _hub;
    std::unique_ptr<BusWatcher> _bus;
    std::unique_ptr<DefaultSinkWatch> _watch;
    LiveCount<kTrackKind> _live;
};

} // namespace

QCoro::Task<TrackPtr> captureSystemAudio() { return LocalAudioTrack::open(); }

// ------------------------------------------------------------ codec choice
std::optional<SendCodec> chooseAudioSendCodec(const GstSDPMedia* media)
{
    // Formats are tried in the order of the m-line, which is the offerer's preference, and the
    // first one mapped to stereo Opus wins. With formats "0 111" and an rtpmap of "111
    // opus/48000/2", 0 finds no match and 111 is chosen.
    for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
        bool ok = false;
        const int pt = QString::fromUtf8(gst_sdp_media_get_format(media, i)).toInt(&ok);
        // An RTP payload type has seven bits, hence the upper limit of 127.
        if (!ok || pt < 0 || pt > 127)
            continue;
        for (guint n = 0;; ++n) {
            const char* map = gst_sdp_media_get_attribute_val_n(media, "rtpmap", n);
            if (!map)
                break;
            const QString text = QString::fromUtf8(map);
            bool isNumber = false;
            // toInt yields 0 for text that is no number, which would pass for payload type 0
            // without the second check.
            if (text.section(QLatin1Char(' '), 0, 0).toInt(&isNumber) != pt || !isNumber)
                continue;
            if (text.section(QLatin1Char(' '), 1).compare(QLatin1String("opus/48000/2"), Qt::CaseInsensitive) != 0)
                continue;
            return opusSendCodec(pt);
        }
    }
    return std::nullopt;
}

// RTP always counts Opus time at 48000 ticks per second, whatever rate was encoded.
SendCodec opusSendCodec(int payloadType)
{
    SendCodec codec;
    codec.media = QStringLiteral("audio");
    codec.name = QStringLiteral("OPUS");
    codec.payloadType = payloadType;
    codec.clockRate = 48000;
    codec.encoder = QStringLiteral("opusenc");
    return codec;
}

// ------------------------------------------------------------- sending
struct AudioSendBranch::Feed {
    // The tap's callback shares ownership of this struct, so a frame still being handed over while
    // the branch is destroyed finds its elements and flags intact.
    gst::ElementRef src, capturePipeline, pipeline;
    // A frame passes only when both flags are set. They are atomic because the tap's callback
    // reads them without taking the mutex.
    std::atomic<bool> active {true};
    std::atomic<bool> connected {false};
    std::mutex mutex;
    // The caps last given to the appsrc, null before the first frame; guarded by the mutex.
    gst::CapsPtr caps;
    std::shared_ptr<FrameCounter> frames;

    // Hands a frame to the payloader at its capture time on this pipeline's
    // timeline (both pipelines run on the system clock), so the RTP times
    // follow the sound's own rhythm, not the moments it crossed over.
    void push(GstSample* sample)
    {
        GstCaps* sampleCaps = gst_sample_get_caps(sample);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        std::lock_guard lock(mutex);
        if (!caps || !gst_caps_is_equal(sampleCaps, caps.get())) {
            caps.reset(gst_caps_ref(sampleCaps));
            gst_app_src_set_caps(GST_APP_SRC(src.get()), sampleCaps);
        }
        // The copy shares the encoded bytes but has its own timestamps; the original is also seen
        // by other branches and must not be altered.
        GstBuffer* copy = gst_buffer_copy(buffer);
        const GstClockTime ours = gst_element_get_base_time(pipeline);
        const GstClockTime theirs = gst_element_get_base_time(capturePipeline);
        GstClockTime pts = GST_BUFFER_PTS(buffer);
        // Adding the capture's base time gives the absolute clock time, and subtracting ours gives
        // our running time. With bases of 100 s and 130 s, a frame at 35 s lands at 5 s. One at 20
        // s dates from before this pipeline started (120 < 130) and would wrap around as an
        // unsigned number, so it takes the current time instead.
        if (GST_CLOCK_TIME_IS_VALID(pts) && pts + theirs >= ours) {
            pts = pts + theirs - ours;
        } else {
            GstClock* clock = gst_element_get_clock(pipeline);
            pts = clock ? gst_clock_get_time(clock) - ours : GST_CLOCK_TIME_NONE;
            if (clock)
                gst_object_unref(clock);
        }
        GST_BUFFER_PTS(copy) = pts;
        // The copied decoding time would still be on the capture's timeline.
        GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
        // Takes ownership of the copy whether or not it is accepted, so nothing is released here.
        gst_app_src_push_buffer(GST_APP_SRC(src.get()), copy);
        frames->count();
    }
};

AudioSendBranch::AudioSendBranch(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<TeeHub> source,
                                 const SendCodec& codec)
    : _pipeline(gst::ElementRef::share(pipeline)), _webrtc(gst::ElementRef::share(webrtc))
{
    if (!source)
        throw EngineError("The sound track has ended");
    auto src = gst::element("appsrc");
    // Together with the leaky type below, a full queue of ten frames drops its oldest one instead
    // of blocking the capture, which also feeds other connections. The source adds no timestamps
    // because push sets them.
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block", FALSE,
                 "max-buffers", guint64(10), "emit-signals", FALSE, nullptr);
    gst_util_set_object_arg(G_OBJECT(src.get()), "leaky-type", "downstream");
    auto pay = gst::element("rtpopuspay");
    // Starts at 1, so 0 is never drawn. The same number goes into the payloader and the pad's
    // caps, so that what is announced matches what the packets carry.
    _ssrc = guint(g_random_int_range(1, G_MAXINT32));
    g_object_set(pay, "pt", guint(codec.payloadType), "ssrc", _ssrc, nullptr);
    _bin = gst::ElementRef::adopt(gst_bin_new(nullptr));
    gst_bin_add_many(GST_BIN(_bin.get()), src.get(), pay.get(), nullptr);
    if (!gst_element_link(src, pay))
        throw EngineError("Could not build the sound payloader");
    {
        // Elements in different bins cannot be linked directly, so the payloader's output is
        // exposed on the bin itself.
        auto target = gst::PadRef::adopt(gst_element_get_static_pad(pay, "src"));
        GstPad* ghost = gst_ghost_pad_new("src", target);
        gst_pad_set_active(ghost, TRUE);
        gst_element_add_pad(_bin, ghost);
    }
    _feed = std::make_shared<Feed>();
    _feed->src = src;
    _feed->pipeline = _pipeline;
    _feed->capturePipeline = gst::ElementRef::share(source->pipeline());
    _feed->frames = _framesSent;

    gst::CapsPtr padCaps(codec.makePadCaps());
    gst_caps_set_simple(padCaps.get(), "ssrc", G_TYPE_UINT, _ssrc, nullptr);
    _webrtcPad =
        attachSendBin(pipeline, webrtc, _bin, padCaps.get(), "Could not attach the sound to the peer connection").first;
    // An element added to a running pipeline does not take over its state by itself.
    gst_element_sync_state_with_parent(_bin);
    auto srcPad = gst::PadRef::adopt(gst_element_get_static_pad(src, "src"));
    logFirstBuffer(srcPad, "first sound to the payloader");
    try {
        auto feed = _feed;
        // Frames that come before the connection is up, or while the branch is inactive, are
        // discarded and not queued, so sending starts with current sound.
        _tap = source->addStreamTap(10, [feed](GstSample* sample) {
            if (feed->active && feed->connected && gst_sample_get_buffer(sample) && gst_sample_get_caps(sample))
                feed->push(sample);
        });
    } catch (const EngineError&) {
        // The destructor does not run when a constructor throws, so the bin and the requested pad
        // are taken back by hand.
        gst::dropFromPipeline(pipeline, _bin);
        gst_element_release_request_pad(webrtc, _webrtcPad);
        _webrtcPad.reset();
        throw;
    }
}

AudioSendBranch::~AudioSendBranch()
{
    // The order mirrors the construction: first no new frames, then the bin leaves the pipeline,
    // and only then is the pad it was linked to released.
    _tap.reset();
    if (_pipeline && _bin)
        gst::dropFromPipeline(_pipeline, _bin);
    if (_webrtcPad && _webrtc)
        gst_element_release_request_pad(_webrtc, _webrtcPad);
}

void AudioSendBranch::setActive(bool active)
{
    // Only the flow of frames stops; the payloader and the webrtcbin pad stay in place, so
    // switching back on needs nothing rebuilt.
    if (_feed)
        _feed->active = active;
}

void AudioSendBranch::connected()
{
    // Nothing in this class sets the flag back.
    if (_feed)
        _feed->connected = true;
}

} // namespace lumen::rtc::detail
