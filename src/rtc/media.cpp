// Media streams, tracks, capture pipelines and the branches consumers hang
// on them.
#include "rtc/media_internal.h"
#include "rtc/capture_convert.h"
#include "rtc/tap_convert.h"
#include "rtc/media_devices.h"
#include "rtc/platform_sources.h"
#include "rtc/portal.h"
#include "rtc/engine_log.h"
#include "rtc/encoders.h"
#include "rtc/bus_watch.h"
#include "rtc/testing.h"
#include "rtc/system_audio.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <QDebug>
#include <QElapsedTimer>
#include <QTimer>
#include <QUuid>
#include <QCoroFuture>
#include <chrono>
#include <thread>
#include <QCoroTimer>
#include <cmath>

namespace lumen::rtc {

std::vector<TrackPtr> MediaStream::getTracks() const
{
    auto out = getAudioTracks();
    auto video = getVideoTracks();
    out.insert(out.end(), video.begin(), video.end());
    return out;
}



namespace detail {

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// ------------------------------------------------------------ frames

void FrameCounter::count()
{
    ++_frames;
    const auto now = monotonicMs();
    std::lock_guard lock(_mutex);
    _recent.push_back(now);
    while (!_recent.empty() && _recent.front() <= now - 1000)
        _recent.pop_front();
}

double FrameCounter::framesPerSecond() const
{
    const auto now = monotonicMs();
    std::lock_guard lock(_mutex);
    while (!_recent.empty() && _recent.front() <= now - 1000)
        _recent.pop_front();
    return double(_recent.size());
}

void countFramesOn(GstPad* pad, std::shared_ptr<FrameCounter> counter)
{
    gst::addProbe(pad, GST_PAD_PROBE_TYPE_BUFFER, [counter = std::move(counter)](GstPad*, GstPadProbeInfo*) {
        counter->count();
        return GST_PAD_PROBE_OK;
    });
}

// -------------------------------------------------------------- taps
namespace {

GstFlowReturn onTapSample(GstAppSink* sink, gpointer data)
{
    auto& state = *static_cast<std::shared_ptr<Tap::State>*>(data);
    gst::Owned<GstSample> sample(gst_app_sink_pull_sample(sink));
    if (!sample)
        return GST_FLOW_OK;
    std::lock_guard lock(state->mutex);
    if (!state->fn)
        return GST_FLOW_OK;
    try {
        state->fn(sample.get());
    } catch (const std::exception& e) {
        // Nothing may unwind into GStreamer: the sample is dropped.
        qCWarning(lcRtc).noquote() << "a consumer of the media failed:" << e.what();
    } catch (...) {
        qCWarning(lcRtc).noquote() << "a consumer of the media failed";
    }
    return GST_FLOW_OK;
}

// A branch must never hold up the others: allocation and drain queries stay
// at its entry, so a slow or idle consumer cannot stall the tee. Every
// branch maps pictures by their video meta (the converters, the encoders'
// chains and the taps alike), and says so: a decoder can then hand on its
// own pictures instead of copying them into buffers laid out by default.
GstPadProbeReturn dropBranchQueries(GstPad*, GstPadProbeInfo* info)
{
    GstQuery* q = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(q) == GST_QUERY_ALLOCATION) {
        gst_query_add_allocation_meta(q, GST_VIDEO_META_API_TYPE, nullptr);
        return GST_PAD_PROBE_HANDLED;
    }
    if (GST_QUERY_TYPE(q) == GST_QUERY_DRAIN)
        return GST_PAD_PROBE_DROP;
    return GST_PAD_PROBE_OK;
}

struct Unhook {
    gst::ElementRef pipeline, tee, bin;
    std::atomic<bool> done {false};
};

} // namespace

std::unique_ptr<Branch> TeeHub::attach(gst::ElementRef bin)
{
    auto sinkPad = gst::PadRef::adopt(gst_element_get_static_pad(bin, "sink"));
    if (!sinkPad)
        throw EngineError("A media branch has no input");
    if (!gst_bin_add(GST_BIN(_pipeline.get()), bin))
        throw EngineError("Could not add a media branch");
    gst_element_sync_state_with_parent(bin);
    auto teePad = gst::PadRef::adopt(gst_element_request_pad_simple(_tee, "src_%u"));
    if (!teePad || gst_pad_link(teePad, sinkPad) != GST_PAD_LINK_OK) {
        if (teePad)
            gst_element_release_request_pad(_tee, teePad);
        gst::dropFromPipeline(_pipeline, bin);
        throw EngineError("Could not attach a consumer to the media track");
    }
    return std::make_unique<Branch>(_pipeline, _tee, std::move(bin), std::move(teePad));
}

// Every element is held from the moment it is made: one that cannot be made,
// or a link that fails, leaves nothing behind.
std::unique_ptr<Tap> TeeHub::addSinkBranch(gst::ElementRef queue, const char* convertCaps, gst::ElementRef sink,
                                           SampleFn fn)
{
    auto bin = gst::ElementRef::adopt(gst_bin_new(nullptr));
    trackLifetime(bin, "branch");
    gst::ElementRef toI420, convert, filter;
    if (convertCaps) {
        // Tracks carry I420 (captures and decoders alike; anything else is
        // brought to it first): scaled to the size asked for, area averaged,
        // then converted, so the colour conversion runs on the small picture
        // only and nothing larger than needed is ever made.
        toI420 = gst::element("videoconvert");
        convert = gst::element(i420ToRgbElement());
        filter = gst::element("capsfilter");
        auto caps = gst::capsFromString(convertCaps);
        g_object_set(filter, "caps", caps.get(), nullptr);
    }
    gst_bin_add_many(GST_BIN(bin.get()), queue.get(), sink.get(), nullptr);
    bool linked = true;
    if (convertCaps) {
        gst_bin_add_many(GST_BIN(bin.get()), toI420.get(), convert.get(), filter.get(), nullptr);
        linked = gst_element_link_many(queue.get(), toI420.get(), convert.get(), filter.get(), sink.get(), nullptr);
    } else {
        linked = gst_element_link(queue, sink);
    }
    if (!linked)
        throw EngineError("Could not build a consumer of the media track");

    auto state = std::make_shared<Tap::State>();
    state->fn = std::move(fn);
    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = &onTapSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, new std::shared_ptr<Tap::State>(state),
                               [](gpointer d) { delete static_cast<std::shared_ptr<Tap::State>*>(d); });

    auto queueSink = gst::PadRef::adopt(gst_element_get_static_pad(queue, "sink"));
    gst::addProbe(queueSink, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, &dropBranchQueries);
    std::shared_ptr<FramePacer> pacer;
    if (convertCaps) {
        pacer = std::make_shared<FramePacer>();
        gst::addProbe(queueSink, GST_PAD_PROBE_TYPE_BUFFER, [pacer](GstPad*, GstPadProbeInfo*) {
            return pacer->admit(g_get_monotonic_time()) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
        });
    }
    GstPad* ghost = gst_ghost_pad_new("sink", queueSink);
    gst_pad_set_active(ghost, TRUE);
    gst_element_add_pad(bin, ghost);
    return std::make_unique<Tap>(attach(std::move(bin)), state, filter, std::move(pacer));
}

void Tap::setCaps(const char* caps)
{
    if (!_filter || !caps)
        return;
    auto wanted = gst::capsFromString(caps);
    if (!wanted)
        return;
    g_object_set(_filter, "caps", wanted.get(), nullptr);
}

std::unique_ptr<Tap> TeeHub::addTap(const char* convertCaps, SampleFn fn)
{
    auto queue = gst::element("queue");
    g_object_set(queue, "leaky", 2 /* downstream: drop the stale frame */, "max-size-buffers", 1u,
                 "max-size-bytes", 0u, "max-size-time", guint64(0), nullptr);
    auto sink = gst::element("appsink");
    g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 1u, "drop", TRUE, "enable-last-sample", FALSE,
                 "qos", FALSE, nullptr);
    return addSinkBranch(std::move(queue), convertCaps, std::move(sink), std::move(fn));
}

std::unique_ptr<Tap> TeeHub::addStreamTap(int depth, SampleFn fn)
{
    auto queue = gst::element("queue");
    g_object_set(queue, "leaky", 2, "max-size-buffers", guint(std::max(1, depth)), "max-size-bytes", 0u,
                 "max-size-time", guint64(0), nullptr);
    auto sink = gst::element("appsink");
    g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 0u, "drop", FALSE, "enable-last-sample", FALSE,
                 "qos", FALSE, nullptr);
    return addSinkBranch(std::move(queue), nullptr, std::move(sink), std::move(fn));
}

Branch::Branch(gst::ElementRef pipeline, gst::ElementRef tee, gst::ElementRef bin, gst::PadRef teePad)
    : _pipeline(std::move(pipeline)), _tee(std::move(tee)), _bin(std::move(bin)), _teePad(std::move(teePad))
{
}

Branch::~Branch()
{
    // Unlink when no buffer is passing, then take the branch down on the Qt
    // thread (never inside the streaming thread that feeds it).
    auto c = std::make_shared<Unhook>(_pipeline, _tee, _bin);
    gst::addProbe(_teePad, GST_PAD_PROBE_TYPE_IDLE, [c](GstPad* pad, GstPadProbeInfo*) {
        if (c->done.exchange(true))
            return GST_PAD_PROBE_REMOVE;
        if (GstPad* peer = gst_pad_get_peer(pad)) {
            gst_pad_unlink(pad, peer);
            gst_object_unref(peer);
        }
        gst_element_release_request_pad(c->tee, pad);
        gst::post([pipeline = c->pipeline, bin = c->bin] { gst::dropFromPipeline(pipeline, bin); });
        return GST_PAD_PROBE_REMOVE;
    });
}

Tap::Tap(std::unique_ptr<Branch> branch, std::shared_ptr<State> state, gst::ElementRef filter,
         std::shared_ptr<FramePacer> pacer)
    : _state(std::move(state)), _pacer(std::move(pacer)), _filter(std::move(filter)), _branch(std::move(branch))
{
}

Tap::~Tap()
{
    std::lock_guard lock(_state->mutex);
    _state->fn = nullptr;
}

// ------------------------------------------------------- local capture
namespace {

class LocalVideoTrack : public VideoSourceTrack, public std::enable_shared_from_this<LocalVideoTrack> {
public:
    ~LocalVideoTrack() override { stop(); }
    QString id() const override { return _id; }
    bool ended() const override { return _ended; }
    void stop() override
    {
        if (_ended)
            return;
        _ended = true;
        onEnded = nullptr;
        _hub.reset();
        _bus.reset();
        if (_pipeline)
            gst_element_set_state(_pipeline, GST_STATE_NULL);
        _resources.reset();
    }
    std::shared_ptr<TeeHub> hub() const override { return _ended ? nullptr : _hub; }
    void setContentHint(const QString& hint) override
    {
        MediaStreamTrack::setContentHint(hint);
        if (_hub)
            _hub->contentHint = hint;
    }

    // The source went away (e.g. a shared window was closed): the track
    // ends as when its capture fails.
    void endBecause(const QString& reason)
    {
        if (_ended)
            return;
        qCWarning(lcRtc).noquote() << "capture ended:" << reason;
        endBySource();
    }

    // Builds and starts the capture pipeline; completes with its first frame.
    // `resources` (e.g. a portal session) are released after the pipeline
    // stops. A `source` element made elsewhere (a camera's, by its device)
    // feeds the element that the description names "capture-in".
    static QCoro::Task<std::shared_ptr<LocalVideoTrack>> open(QString description,
                                                              std::shared_ptr<void> resources = {},
                                                              gst::ElementRef source = {})
    {
        initialize();
        auto track = std::shared_ptr<LocalVideoTrack>(new LocalVideoTrack);
        track->_resources = std::move(resources);
        GError* error = nullptr;
        const QByteArray text = (description + QStringLiteral(" ! tee name=hub allow-not-linked=true")).toUtf8();
        GstElement* pipeline = gst_parse_launch_full(text.constData(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
        gst::Owned<GError> err(error);
        if (!pipeline)
            throw EngineError("Could not build the capture: " + gst::errorMessage(error).toStdString());
        track->_pipeline = gst::ElementRef::adopt(pipeline);
        trackLifetime(pipeline, "capture pipeline");
        if (source) {
            auto in = gst::ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "capture-in"));
            if (!in || !gst_bin_add(GST_BIN(pipeline), source) || !gst_element_link(source, in))
                throw EngineError("Could not build the capture: its source does not fit");
        }
        // The source elements too: one that a frame still held keeps alive
        // (with the frame's memory) would outlive its pipeline.
        GstIterator* sources = gst_bin_iterate_sources(GST_BIN(pipeline));
        gst_iterator_foreach(
            sources, [](const GValue* item, gpointer) { trackLifetime(g_value_get_object(item), "capture source"); },
            nullptr);
        gst_iterator_free(sources);
        attachPortalSource(pipeline);
        auto tee = gst::ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "hub"));
        track->_hub = std::make_shared<TeeHub>(track->_pipeline, tee);
        if (const int limit = testing::captureFrameLimit(); limit > 0)
            limitSources(GST_BIN(pipeline), limit);

        // The first frame or the first error settles the start; a later
        // error or the end of the stream ends the track.
        auto started = std::make_shared<gst::Completion<QString>>(QStringLiteral("The capture was abandoned"));
        std::weak_ptr<LocalVideoTrack> weak = track;
        track->_bus = watchCapture(pipeline, started, QStringLiteral("the capture stopped"),
                                   [weak](const QString& reason) {
                                       qCWarning(lcRtc).noquote() << "capture ended:" << reason;
                                       if (auto t = weak.lock())
                                           t->endBySource();
                                   });
        auto teeSink = gst::PadRef::adopt(gst_element_get_static_pad(tee, "sink"));
        // The end of the source's stream, seen where it enters the tee: the
        // bus would report it only once every consumer had it, and never
        // while there is none.
        gst::addProbe(teeSink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, [weak](GstPad*, GstPadProbeInfo* info) {
            if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
                gst::post([weak] {
                    qCInfo(lcRtc).noquote() << "capture ended: the source stopped";
                    if (auto t = weak.lock())
                        t->endBySource();
                });
            }
            return GST_PAD_PROBE_OK;
        });
        gst::addProbe(teeSink, GST_PAD_PROBE_TYPE_BUFFER, [started](GstPad*, GstPadProbeInfo*) {
            started->finish(QString());
            return GST_PAD_PROBE_REMOVE;
        });

        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            track->_bus->drain(); // the source's own reason first
            started->finish(QStringLiteral("The capture could not start"));
        }
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout,
                         [started] { started->finish(QStringLiteral("The capture delivered no picture")); });
        timer.start(8000);
        const QString failure = co_await started->future();
        if (!failure.isEmpty()) {
            track->stop();
            throw EngineError(failure.toStdString());
        }
        co_return track;
    }

private:
    LocalVideoTrack() : _id(newId()) {}

    // Sets num-buffers on the pipeline's sources (a test seam).
    static void limitSources(GstBin* pipeline, int frames)
    {
        GstIterator* it = gst_bin_iterate_sources(pipeline);
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* e = GST_ELEMENT(g_value_get_object(&item));
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), "num-buffers"))
                g_object_set(e, "num-buffers", frames, nullptr);
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }

    // The source stopped or failed: the track ends and says so, once.
    void endBySource()
    {
        if (_ended)
            return;
        auto handler = std::move(onEnded);
        auto self = shared_from_this(); // the handler may drop the last other owner
        stop();
        if (handler)
            handler();
    }

    QString _id;
    bool _ended = false;
    gst::ElementRef _pipeline;
    std::shared_ptr<TeeHub> _hub;
    std::unique_ptr<BusWatcher> _bus;
    std::shared_ptr<void> _resources;
    LiveCount<kTrackKind> _live;
};

int even(double v) { return std::max(2, int(std::lround(v / 2.0)) * 2); }

double number(const Json& m, const char* key, double fallback)
{
    auto it = m.find(key);
    return it != m.end() && it->is_number() ? it->get<double>() : fallback;
}

} // namespace
} // namespace detail

// ------------------------------------------------------------ requests
QCoro::Task<std::vector<DesktopSource>> getDesktopSources(std::vector<QString> types)
{
    initialize();
    std::vector<DesktopSource> out;
    for (const auto& type : types) {
        auto some = detail::listDesktopSources(type);
        out.insert(out.end(), some.begin(), some.end());
    }
    co_return out;
}

QCoro::Task<StreamPtr> getDisplayMedia(const Json& constraints)
{
    initialize();
    const Json video = constraints.is_object() && constraints.contains("video") ? constraints["video"] : Json();
    if (!video.is_object())
        throw EngineError("A display capture needs video constraints");
    // Read now: the caller's constraints may be gone after the first wait.
    const bool withSound = constraints.contains("audio")
        && (constraints["audio"].is_object() || (constraints["audio"].is_boolean() && constraints["audio"].get<bool>()));
    const Json m = video.contains("mandatory") && video["mandatory"].is_object() ? video["mandatory"] : video;
    auto idIt = m.find("chromeMediaSourceId");
    if (idIt == m.end() || !idIt->is_string())
        throw EngineError("A display capture needs a source id");
    const QString id = QString::fromStdString(idIt->get<std::string>());

    const int fps = std::max(1, int(std::lround(detail::number(m, "minFrameRate", 30))));
    QString source;
    std::optional<detail::ScreenGeometry> size;
    std::shared_ptr<void> resources;
    if (detail::isPortalSource(id)) {
        // Wayland: the desktop portal grants a PipeWire stream (and may ask the user).
        auto cast = co_await detail::openPortalCapture(fps);
        source = cast.elements;
        size = cast.size;
        resources = std::move(cast.resources);
    } else {
        source = detail::desktopSourceElements(id);
        size = detail::desktopSourceSize(id);
    }
    // A shared window's watch lives as long as its capture.
    auto window = detail::watchWindow(id);
    if (window)
        resources = window;
    QString description = source + QStringLiteral(" ! video/x-raw,framerate=%1/1").arg(fps);
    if (size) {
        // Fit inside the maximum, then grow to the minimum if that still fits.
        const double w = size->width, h = size->height;
        const double maxW = detail::number(m, "maxWidth", w), maxH = detail::number(m, "maxHeight", h);
        const double minW = detail::number(m, "minWidth", 0), minH = detail::number(m, "minHeight", 0);
        double f = std::min({1.0, maxW / w, maxH / h});
        if (w * f < minW && h * f < minH)
            f = std::min({std::max(minW / w, minH / h), maxW / w, maxH / h});
        const int tw = detail::even(w * f), th = detail::even(h * f);
        if (tw != size->width || th != size->height)
            description += QStringLiteral(" ! videoscale ! video/x-raw,width=%1,height=%2,pixel-aspect-ratio=1/1")
                               .arg(tw)
                               .arg(th);
    }
    // The frames are converted at once to I420, what every encoder takes:
    // one vectorised pass, after which the encoders' own conversion has
    // nothing left to do, and the preview scales the smaller frames. This
    // also keeps the screen grabber's own images inside the capture: an X11
    // grabber recycles an image that comes back to it, and the image holds
    // the grabber, so one still held when the capture stops (the preview's
    // last frame) kept both alive for ever, with the image's shared memory.
    // The converted frames come from an ordinary pool, which frees late
    // returns. (A grabber of another byte order is brought to one the
    // conversion takes first.)
    description += QStringLiteral(" ! videoconvert ! video/x-raw,format=%1 ! %2")
                       .arg(detail::rgbToI420InputFormats(), QLatin1String(detail::rgbToI420Element()));
    auto track = co_await detail::LocalVideoTrack::open(description, std::move(resources));
    if (auto hub = track->hub())
        hub->screen = true;
    if (window) {
        // Ended on a later turn of the event loop: ending the track releases
        // the watch that tells it.
        window->onGone([weak = std::weak_ptr<detail::LocalVideoTrack>(track)] {
            gst::post([weak] {
                if (auto t = weak.lock())
                    t->endBecause(QStringLiteral("the shared window was closed"));
            });
        });
    }
    auto stream = std::make_shared<detail::MediaStreamImpl>(detail::newId());
    stream->addTrack(track);
    if (withSound) {
        // Sound never holds up the picture: without it the stream has no
        // audio track, which tells the caller.
        try {
            auto capturing = detail::captureSystemAudio();
            TrackPtr sound = co_await std::move(capturing);
            stream->addTrack(std::move(sound));
        } catch (const std::exception& e) {
            qCWarning(lcRtc).noquote() << "no sound with the picture:" << e.what();
        }
    }
    co_return stream;
}

namespace {
// Built outside the coroutine (GCC 12: see utils/async.h).
FrameRateCheck unsustained(QString reason)
{
    FrameRateCheck check;
    check.reason = std::move(reason);
    return check;
}
} // namespace

QCoro::Task<FrameRateCheck> sustainsFrameRate(TrackPtr track, int fps)
{
    auto source = std::dynamic_pointer_cast<detail::VideoSourceTrack>(track);
    auto hub = source ? source->hub() : nullptr;
    if (!hub)
        co_return unsustained(QStringLiteral("the track has no local capture"));
    // The capture: frames that reach the track in one second, and their size.
    struct Count {
        std::atomic<int> frames {0};
        std::atomic<int> width {0}, height {0};
    };
    auto count = std::make_shared<Count>();
    auto tap = hub->addTap(nullptr, [count](GstSample* sample) {
        GstVideoInfo info;
        if (count->frames++ == 0 && gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
            count->width = GST_VIDEO_INFO_WIDTH(&info);
            count->height = GST_VIDEO_INFO_HEIGHT(&info);
        }
    });
    auto counting = QCoro::sleepFor(std::chrono::milliseconds(1000));
    co_await std::move(counting);
    tap.reset();
    const int captured = count->frames;
    if (captured < fps * 9 / 10)
        co_return unsustained(QStringLiteral("the capture delivers %1 fps").arg(captured));
    // The encoder, on a worker thread: the Qt thread goes on meanwhile.
    const auto working = detail::workingH264Encoders();
    const QString factory = working.empty() ? QStringLiteral("x264enc") : working.front();
    auto timing = std::make_shared<gst::Completion<double>>(-1.0);
    std::thread([timing, factory, w = int(count->width), h = int(count->height), hint = hub->contentHint] {
        timing->finish(detail::encoderMsPerFrame(factory, w, h, hint));
    }).detach();
    const double ms = co_await timing->future();
    // Three quarters of the frame's time: the capture's conversion and the
    // sending run beside it.
    if (ms < 0 || ms > 750.0 / fps)
        co_return unsustained(QStringLiteral("%1 encodes a %2x%3 frame in %4 ms")
                                  .arg(factory)
                                  .arg(int(count->width))
                                  .arg(int(count->height))
                                  .arg(ms, 0, 'f', 1));
    FrameRateCheck sustained;
    sustained.sustained = true;
    co_return sustained;
}

namespace {
std::atomic<bool> g_testCamera {false};
} // namespace

void setTestCameraEnabled(bool enabled) { g_testCamera = enabled; }

namespace {
// The largest picture that video constraints allow ({"width": {"max": W},
// "height": {"max": H}}), when they bound both sides.
std::optional<std::pair<int, int>> largestSize(const Json& video)
{
    const auto most = [&](const char* side) -> std::optional<int> {
        if (!video.is_object() || !video.contains(side) || !video[side].is_object())
            return std::nullopt;
        const Json& range = video[side];
        if (!range.contains("max") || !range["max"].is_number())
            return std::nullopt;
        const double value = range["max"].get<double>();
        if (!(value >= 2 && value <= 16384))
            return std::nullopt;
        return int(value);
    };
    const auto width = most("width"), height = most("height");
    if (!width || !height)
        return std::nullopt;
    return std::pair(*width, *height);
}
} // namespace

QCoro::Task<StreamPtr> getUserMedia(const Json& constraints)
{
    initialize();
    const Json video = constraints.is_object() && constraints.contains("video") ? constraints["video"] : Json();
    if (!(video.is_object() || (video.is_boolean() && video.get<bool>())))
        throw EngineError("A camera capture needs video constraints");
    QString facing = QStringLiteral("user");
    if (video.is_object() && video.contains("facingMode") && video["facingMode"].is_string())
        facing = QString::fromStdString(video["facingMode"].get<std::string>());
    if (facing != QLatin1String("user") && facing != QLatin1String("environment"))
        throw EngineError("Unknown facing mode \"" + facing.toStdString() + "\"");
    std::optional<QString> deviceId;
    if (video.is_object() && video.contains("deviceId") && video["deviceId"].is_string())
        deviceId = QString::fromStdString(video["deviceId"].get<std::string>());

    std::shared_ptr<detail::LocalVideoTrack> track;
    if (g_testCamera) {
        // Facing the user: bars moving sideways (every pixel changes); facing
        // away: still bars (a picture that shows orientation).
        const QString description = facing == QLatin1String("environment")
            ? QStringLiteral("videotestsrc is-live=true pattern=smpte ! video/x-raw,width=1280,height=720,framerate=30/1")
            : QStringLiteral("videotestsrc is-live=true pattern=smpte horizontal-speed=8 ! "
                             "video/x-raw,width=1280,height=720,framerate=30/1");
        auto opening = detail::LocalVideoTrack::open(description);
        track = co_await std::move(opening);
    } else {
        // The first camera faces the user, the second one away from them.
        const auto cameras = detail::cameras();
        const detail::Camera* camera = nullptr;
        if (deviceId) {
            for (const auto& c : cameras)
                if (c.info.deviceId == *deviceId)
                    camera = &c;
            if (!camera)
                throw EngineError("No camera \"" + deviceId->toStdString() + "\"");
        } else {
            const size_t index = facing == QLatin1String("environment") ? 1 : 0;
            if (cameras.size() <= index)
                throw EngineError(cameras.empty() ? "No camera" : "No second camera to face the environment");
            camera = &cameras[index];
        }
        auto source = gst::ElementRef::adopt(gst_device_create_element(camera->device, nullptr));
        if (!source)
            throw EngineError("The camera \"" + camera->info.label.toStdString() + "\" cannot be opened");
        // Many cameras deliver only MJPEG at useful sizes: decode whatever
        // comes, and bring it within a largest size when one is asked for
        // (the aspect kept).
        QString description = QStringLiteral("decodebin name=capture-in");
        if (const auto limit = largestSize(video))
            description += QStringLiteral(" ! videoconvert ! videoscale ! "
                                          "video/x-raw,width=[2,%1],height=[2,%2],pixel-aspect-ratio=1/1")
                               .arg(limit->first)
                               .arg(limit->second);
        auto opening = detail::LocalVideoTrack::open(description, {}, std::move(source));
        track = co_await std::move(opening);
    }
    auto stream = std::make_shared<detail::MediaStreamImpl>(detail::newId());
    stream->addTrack(track);
    co_return stream;
}

} // namespace lumen::rtc
