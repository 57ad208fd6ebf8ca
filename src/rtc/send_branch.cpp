// The sending side: shared encoders on the tracks' tees, and per peer
// connection a payloader fed with the encoded frames.
#include "rtc/send_branch.h"

#include "rtc/encoders.h"
#include "rtc/engine_log.h"
#include "rtc/testing.h"

#include <QTimer>

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <tuple>

namespace lumen::rtc::detail {

namespace {

// A key frame at least this often (frames), besides those asked for.
constexpr guint kKeyFrameInterval = 300;
// A key frame asked for and not seen within this time is asked for again.
constexpr std::int64_t kKeyFrameRetryMs = 1000;
// The encoder's output is measured over this long; it spends what it is
// given when it sends the first share of it, and leaves bits unspent below
// the second.
constexpr std::int64_t kOutputWindowMs = 1000;
constexpr double kSpentShare = 0.7, kUnspentShare = 0.4;
// Key frames asked for come at most this often: on a lossy link a viewer
// that lost a picture asks again and again, and every key frame is many
// times the size of a delta frame, which loses more. A request within this
// time of the last key frame is served when it has passed. Key frames that
// follow each other closely (each within kKeyFrameRunMs of the last) double
// the gap each time, up to kKeyFrameMaxGapMs: a link that loses every key
// frame is not flooded with more.
constexpr std::int64_t kKeyFrameGapMs = 250, kKeyFrameMaxGapMs = 2000, kKeyFrameRunMs = 2500;

std::int64_t keyFrameGap(int run) { return std::min(kKeyFrameMaxGapMs, kKeyFrameGapMs << std::min(run, 4)); }
// Encoded frames a peer connection's feed may fall behind by before the
// oldest are dropped (its receiver then asks for a key frame).
constexpr int kFeedDepth = 30;

// The encoder element of the factory, set for low latency and tuned for
// the track's content hint.
gst::ElementRef makeEncoder(const QString& factory, const QString& contentHint)
{
    GstElement* made = testing::isUnavailable(factory) ? nullptr
                                                      : makeVideoEncoder(factory, int(kDefaultEncoderBitrate / 1000),
                                                                         int(kKeyFrameInterval), contentHint);
    if (!made)
        throw EngineError("The media element \"" + factory.toStdString() + "\" is not available");
    return gst::ElementRef::adopt(made);
}

// What a codec's encoded stream must look like for its payloader.
const char* encodedCaps(const QString& codec)
{
    if (codec == QLatin1String("H264"))
        return kH264SendCaps;
    return "video/x-vp8";
}

} // namespace

gst::ElementRef makeH264ParameterSetInserter()
{
    auto parse = gst::element("h264parse");
    g_object_set(parse, "config-interval", -1, nullptr);
    return parse;
}

gst::ElementRef makePayloader(const QString& codec)
{
    if (codec == QLatin1String("H264")) {
        auto pay = gst::element("rtph264pay");
        g_object_set(pay, "config-interval", 0, nullptr); // the stream carries them
        gst_util_set_object_arg(G_OBJECT(pay.get()), "aggregate-mode", "zero-latency");
        return pay;
    }
    auto pay = gst::element("rtpvp8pay");
    gst_util_set_object_arg(G_OBJECT(pay.get()), "picture-id-mode", "15-bit");
    return pay;
}

namespace {

gst::ElementRef capsFilter(const char* caps)
{
    auto filter = gst::element("capsfilter");
    if (caps) {
        auto c = gst::capsFromString(caps);
        g_object_set(filter, "caps", c.get(), nullptr);
    }
    return filter;
}

// Adds the elements to the bin and links them in order; false when a link fails.
bool addAndLink(GstElement* bin, const std::vector<gst::ElementRef>& chain)
{
    for (const auto& e : chain)
        if (!gst_bin_add(GST_BIN(bin), e))
            return false;
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        if (!gst_element_link(chain[i], chain[i + 1]))
            return false;
    return true;
}

void addGhostPad(GstElement* bin, GstElement* element, const char* padName, const char* ghostName)
{
    auto target = gst::PadRef::adopt(gst_element_get_static_pad(element, padName));
    GstPad* ghost = gst_ghost_pad_new(ghostName, target);
    gst_pad_set_active(ghost, TRUE);
    gst_element_add_pad(bin, ghost);
}

// The encoders that exist, by source and codec.
std::recursive_mutex g_encodersMutex; // a failed build ends in the destructor
std::map<std::pair<const TeeHub*, QString>, std::weak_ptr<SharedEncoder>> g_encoders; // by source, "codec/factory"

} // namespace

// ------------------------------------------------------------ encoder
struct SharedEncoder::Shared {
    std::atomic<bool> active {true};
    std::atomic<int> sourceWidth {0}, sourceHeight {0}, width {0}, height {0};
    std::atomic<bool> keyPending {false};
    std::atomic<std::int64_t> keyAskedAt {0};
    std::atomic<std::int64_t> lastKeyAt {0};
    std::atomic<int> keyRun {0}; // key frames in a row, each close to the last
    std::atomic<bool> keyDeferred {false};
    GstPad* encoderSrc = nullptr; // lives as long as the branch that holds this

    // Asks the encoder for a key frame now.
    void forceKeyFrame(std::int64_t now)
    {
        keyPending = true;
        keyAskedAt = now;
        logMoment("key frame asked for");
        if (encoderSrc)
            gst_pad_send_event(encoderSrc, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    }
    std::atomic<std::uint64_t>* keyFrames = nullptr;
    std::atomic<std::int64_t> targetBitrate {0};
    // Screen content on a narrow link: frames pass no closer than this
    // (us of their timestamps; 0: all pass), and when the next may.
    std::atomic<std::int64_t> frameIntervalUs {0};
    // A frame this close to when the next may pass passes: half the
    // capture's period, as its timestamps jitter.
    std::atomic<std::int64_t> frameSlackUs {0};
    std::int64_t nextFrameDueUs = 0; // on the streaming thread only
    std::atomic<std::uint64_t> encodedBytes {0};
    // What the encoder was opened with (0: not yet known).
    std::atomic<int> openedFramerate {0}, openedWidth {0}, openedHeight {0};
    int encoderFramerate = 0; // on the Qt thread only: what the encoder was told
    // Re-applies the settings on the Qt thread (the source's size changed).
    std::function<void()> sourceChanged;
};

int screenFramerate(std::int64_t bitrate, int width, int height, int captureFramerate)
{
    const int captured = captureFramerate > 0 ? captureFramerate : 30;
    if (width <= 0 || height <= 0 || bitrate <= 0)
        return captured;
    const double perFrame = double(width) * double(height) * kScreenBitsPerPixel;
    const auto fits = std::int64_t(double(bitrate) / perFrame);
    return int(std::clamp<std::int64_t>(fits, std::min(kMinScreenFramerate, captured), captured));
}

std::shared_ptr<SharedEncoder> SharedEncoder::of(const std::shared_ptr<TeeHub>& source, const QString& codec,
                                                 const QString& factory)
{
    if (!source)
        throw EngineError("The track has ended");
    std::lock_guard<std::recursive_mutex> lock(g_encodersMutex);
    const auto key = std::make_pair(source.get(), codec + QLatin1Char('/') + factory);
    if (auto it = g_encoders.find(key); it != g_encoders.end()) {
        if (auto existing = it->second.lock())
            return existing;
    }
    auto encoder = make(source, codec, factory);
    g_encoders[key] = encoder;
    return encoder;
}

std::shared_ptr<SharedEncoder> SharedEncoder::make(const std::shared_ptr<TeeHub>& source, const QString& codec,
                                                   const QString& factory)
{
    auto encoder = std::shared_ptr<SharedEncoder>(new SharedEncoder(codec, factory, source));
    encoder->build();
    std::weak_ptr<SharedEncoder> weak = encoder;
    encoder->_shared->sourceChanged = [weak] {
        gst::post([weak] {
            if (auto e = weak.lock())
                e->apply();
        });
    };
    return encoder;
}

SharedEncoder::SharedEncoder(QString codec, QString factory, std::shared_ptr<TeeHub> source)
    : _codec(std::move(codec)), _factory(std::move(factory)), _source(std::move(source)),
      _shared(std::make_shared<Shared>())
{
    _shared->keyFrames = &_keyFrames;
}

SharedEncoder::~SharedEncoder()
{
    {
        std::lock_guard<std::recursive_mutex> lock(g_encodersMutex);
        for (auto it = g_encoders.begin(); it != g_encoders.end();)
            it = it->second.expired() ? g_encoders.erase(it) : std::next(it);
    }
    _shared->sourceChanged = nullptr;
    _output.reset();
    _branch.reset(); // unhooked from the track, taken down on the Qt thread
}

void SharedEncoder::build()
{
    // queue -> videoscale -> size -> videoconvert -> I420 -> videorate ->
    // encoder -> stream format [-> H.264 parameter sets] -> tee of encoded
    // frames
    //
    // The frame rate is capped after the conversion: videorate writes its
    // timestamps into the frames it passes, and a frame the track's other
    // consumers still hold would be copied for that, its memory then shared
    // with the copy; the capture's buffer pool throws such a frame away when
    // it comes back and maps a fresh one (a full-size frame's worth of page
    // faults) for the next capture. The converted frames are this branch's
    // own.
    auto queue = gst::element("queue");
    g_object_set(queue, "leaky", 2 /* downstream: drop the stale frame */, "max-size-buffers", 1u, "max-size-bytes",
                 0u, "max-size-time", guint64(0), nullptr);
    auto rate = gst::element("videorate");
    g_object_set(rate, "drop-only", TRUE, "skip-to-first", TRUE, nullptr);
    auto scale = gst::element("videoscale");
    auto scaleCaps = capsFilter(nullptr);
    auto convert = gst::element("videoconvert");
    g_object_set(convert, "n-threads", 2u, nullptr);
    auto rawCaps = capsFilter("video/x-raw,format=I420");
    auto encoder = makeEncoder(_factory, _source->contentHint);
    auto streamCaps = capsFilter(encodedCaps(_codec));
    auto tee = gst::element("tee");
    g_object_set(tee, "allow-not-linked", TRUE, nullptr);
    std::vector<gst::ElementRef> chain {queue, scale, scaleCaps, convert, rawCaps, rate, encoder, streamCaps};
    if (_codec == QLatin1String("H264"))
        chain.push_back(makeH264ParameterSetInserter());
    chain.push_back(tee);

    auto bin = gst::ElementRef::adopt(gst_bin_new(nullptr));
    if (!addAndLink(bin, chain))
        throw EngineError("Could not build the video encoder");
    addGhostPad(bin, queue, "sink", "sink");
    trackLifetime(encoder, "encoder");

    // While no sender is active, nothing is encoded.
    auto queueSink = gst::PadRef::adopt(gst_element_get_static_pad(queue, "sink"));
    gst::addProbe(queueSink, GST_PAD_PROBE_TYPE_BUFFER, [shared = _shared](GstPad*, GstPadProbeInfo* info) {
        if (!shared->active)
            return GST_PAD_PROBE_DROP;
        if (const std::int64_t interval = shared->frameIntervalUs; interval > 0) {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (buffer && GST_BUFFER_PTS_IS_VALID(buffer)) {
                const auto pts = std::int64_t(GST_BUFFER_PTS(buffer) / GST_USECOND);
                if (pts + shared->frameSlackUs < shared->nextFrameDueUs)
                    return GST_PAD_PROBE_DROP;
                // The cadence holds on average; a long pause is not made up.
                shared->nextFrameDueUs = std::max(shared->nextFrameDueUs, pts - interval) + interval;
            }
        }
        // A key frame held back by the gap is asked for with the first
        // frame after it.
        if (shared->keyDeferred) {
            const std::int64_t now = monotonicMs();
            if (now - shared->lastKeyAt >= keyFrameGap(shared->keyRun) && shared->keyDeferred.exchange(false))
                shared->forceKeyFrame(now);
        }
        return GST_PAD_PROBE_OK;
    });
    // The source's frame size, for scaling.
    auto queueSrc = gst::PadRef::adopt(gst_element_get_static_pad(queue, "src"));
    gst::addProbe(queueSrc, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, [shared = _shared](GstPad*, GstPadProbeInfo* info) {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(ev) != GST_EVENT_CAPS)
            return GST_PAD_PROBE_OK;
        GstCaps* caps = nullptr;
        gst_event_parse_caps(ev, &caps);
        GstVideoInfo vi;
        if (caps && gst_video_info_from_caps(&vi, caps)
            && (shared->sourceWidth.exchange(GST_VIDEO_INFO_WIDTH(&vi)) != GST_VIDEO_INFO_WIDTH(&vi)
                || shared->sourceHeight.exchange(GST_VIDEO_INFO_HEIGHT(&vi)) != GST_VIDEO_INFO_HEIGHT(&vi))) {
            if (auto changed = shared->sourceChanged)
                changed();
        }
        return GST_PAD_PROBE_OK;
    });
    // The frame rate the encoder is opened with.
    auto encoderSink = gst::PadRef::adopt(gst_element_get_static_pad(encoder, "sink"));
    gst::addProbe(encoderSink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, [shared = _shared](GstPad*, GstPadProbeInfo* info) {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        GstCaps* caps = nullptr;
        GstVideoInfo vi;
        if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS && (gst_event_parse_caps(ev, &caps), caps)
            && gst_video_info_from_caps(&vi, caps)) {
            if (GST_VIDEO_INFO_FPS_D(&vi) > 0)
                shared->openedFramerate = GST_VIDEO_INFO_FPS_N(&vi) / GST_VIDEO_INFO_FPS_D(&vi);
            shared->openedWidth = GST_VIDEO_INFO_WIDTH(&vi);
            shared->openedHeight = GST_VIDEO_INFO_HEIGHT(&vi);
        }
        return GST_PAD_PROBE_OK;
    });
    // Key frames out: counted, and a pending request is served.
    _encoderSrc = gst::PadRef::adopt(gst_element_get_static_pad(encoder, "src"));
    gst::addProbe(_encoderSrc, GST_PAD_PROBE_TYPE_BUFFER, [shared = _shared](GstPad*, GstPadProbeInfo* info) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (buffer)
            shared->encodedBytes += gst_buffer_get_size(buffer);
        if (buffer && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
            ++*shared->keyFrames;
            shared->keyPending = false;
            shared->keyDeferred = false;
            const std::int64_t now = monotonicMs();
            const std::int64_t last = shared->lastKeyAt.exchange(now);
            shared->keyRun = last > 0 && now - last < kKeyFrameRunMs ? shared->keyRun + 1 : 0;
        }
        return GST_PAD_PROBE_OK;
    });

    _shared->encoderSrc = _encoderSrc;
    logFirstBuffer(_encoderSrc, "first frame encoded");
    _rate = rate;
    _scaleCaps = scaleCaps;
    _encoder = encoder;
    _output = std::make_shared<TeeHub>(bin, tee);
    configure();
    _branch = _source->attach(bin);
}

int SharedEncoder::addDemand(const EncoderDemand& demand, MovedFn moved)
{
    const int id = _nextDemand++;
    _demands[id] = Placed {demand, std::move(moved)};
    apply();
    return id;
}

void SharedEncoder::setDemand(int id, const EncoderDemand& demand)
{
    if (auto it = _demands.find(id); it != _demands.end())
        it->second.demand = demand;
    apply();
}

void SharedEncoder::removeDemand(int id)
{
    _demands.erase(id);
    apply();
}

namespace {

// The senders' links as one encoding sees them: each as far as the highest
// ceiling lets it count, and the fastest of them (active senders only).
struct Links {
    std::int64_t ceiling = 0, fastest = 0;
    Links(const std::vector<EncoderDemand>& demands, std::int64_t defaultBitrate)
    {
        for (const auto& d : demands)
            if (d.active)
                ceiling = std::max(ceiling, d.bitrate > 0 ? d.bitrate : defaultBitrate);
        for (const auto& d : demands)
            if (d.active)
                fastest = std::max(fastest, of(d));
    }
    std::int64_t of(const EncoderDemand& d) const
    {
        return d.linkBitrate > 0 ? std::min(ceiling, d.linkBitrate) : ceiling;
    }
};

} // namespace

std::int64_t sharedBitrate(const std::vector<EncoderDemand>& demands, std::int64_t defaultBitrate, bool leaveBehind)
{
    const Links links(demands, defaultBitrate);
    std::int64_t rate = links.ceiling;
    for (const auto& d : demands)
        if (d.active && (!leaveBehind || links.of(d) * 2 >= links.fastest))
            rate = std::min(rate, links.of(d));
    return rate;
}

std::vector<bool> placeOnSecond(const std::vector<EncoderDemand>& demands, const std::vector<bool>& onSecond,
                                std::int64_t defaultBitrate)
{
    const Links links(demands, defaultBitrate);
    std::vector<bool> placed(demands.size(), false);
    for (size_t i = 0; i < demands.size(); ++i) {
        const bool now = i < onSecond.size() && onSecond[i];
        if (!demands[i].active)
            placed[i] = now;
        else if (now)
            placed[i] = double(links.of(demands[i])) < kRejoinShare * double(links.fastest);
        else
            placed[i] = links.of(demands[i]) * 2 < links.fastest;
    }
    return placed;
}

void SharedEncoder::apply()
{
    if (!_isSecond)
        place();
    configure();
}

// Which senders the second encoder serves; it is made when the first of
// them comes and let go when the last goes.
void SharedEncoder::place()
{
    std::vector<EncoderDemand> demands;
    std::vector<bool> now;
    for (const auto& [id, p] : _demands) {
        demands.push_back(p.demand);
        now.push_back(p.second);
    }
    const std::vector<bool> wanted = placeOnSecond(demands, now, kDefaultEncoderBitrate);
    const std::int64_t nowMs = monotonicMs();
    std::vector<Placed*> moved;
    bool waiting = false;
    size_t i = 0;
    for (auto& [id, p] : _demands) {
        bool second = wanted[i++];
        if (p.second && !second) {
            // Back to the first only once the link has carried it a while:
            // each move costs the viewer a key frame.
            if (p.fitSinceMs == 0)
                p.fitSinceMs = nowMs;
            if (nowMs - p.fitSinceMs < kRejoinAfterMs) {
                second = true;
                waiting = true;
            }
        } else {
            p.fitSinceMs = 0;
        }
        if (second != p.second)
            moved.push_back(&p);
        p.second = second;
    }
    _served.clear();
    std::vector<EncoderDemand> onSecond;
    for (const auto& [id, p] : _demands)
        (p.second ? onSecond : _served).push_back(p.demand);
    if (!onSecond.empty() && !_second) {
        try {
            _second = make(_source, _codec, _factory);
            _second->_isSecond = true;
            qCInfo(lcRtc) << "a second encoding for a viewer far behind the others";
        } catch (const EngineError& e) {
            // The first serves them all, as before.
            qCWarning(lcRtc) << "no second encoding:" << e.what();
            for (auto& [id, p] : _demands)
                p.second = false;
            _served.insert(_served.end(), onSecond.begin(), onSecond.end());
            onSecond.clear();
            moved.clear();
        }
    }
    if (_second) {
        _second->_served = onSecond;
        _second->configure();
    }
    for (Placed* p : moved)
        if (p->moved)
            p->moved(p->second ? _second : shared_from_this());
    if (onSecond.empty())
        _second.reset();
    // A sender waiting to go back is looked at again, even if nothing else changes.
    if (waiting && !_rechecking) {
        _rechecking = true;
        QTimer::singleShot(int(kRejoinAfterMs / 3), [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->_rechecking = false;
                self->apply();
            }
        });
    }
}

// Sets the encoder for the senders it serves.
void SharedEncoder::configure()
{
    bool active = false;
    int maxRate = 0; // 0: unlimited
    bool anyUnlimited = false;
    double scale = 0;
    for (const auto& d : _served) {
        if (!d.active)
            continue;
        active = true;
        if (d.maxFramerate <= 0)
            anyUnlimited = true;
        else
            maxRate = std::max(maxRate, d.maxFramerate);
        scale = scale == 0 ? d.scaleDown : std::min(scale, d.scaleDown);
    }
    _shared->active = active || (_demands.empty() && !_isSecond);
    if (!_encoder)
        return;
    g_object_set(_rate, "max-rate", anyUnlimited || maxRate == 0 ? G_MAXINT : maxRate, nullptr);
    scale = std::max(1.0, scale == 0 ? 1.0 : scale);
    const int w = _shared->sourceWidth, h = _shared->sourceHeight;
    gst::CapsPtr caps;
    if (scale > 1.0 && w > 0 && h > 0) {
        const int sw = std::max(2, int(std::lround(w / scale / 2)) * 2);
        const int sh = std::max(2, int(std::lround(h / scale / 2)) * 2);
        caps.reset(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, sw, "height", G_TYPE_INT, sh, nullptr));
        _shared->width = sw;
        _shared->height = sh;
    } else {
        caps.reset(gst_caps_new_empty_simple("video/x-raw"));
        _shared->width = w;
        _shared->height = h;
    }
    GstCaps* current = nullptr;
    g_object_get(_scaleCaps, "caps", &current, nullptr);
    gst::CapsPtr currentOwned(current);
    if (!current || !gst_caps_is_equal(current, caps.get()))
        g_object_set(_scaleCaps, "caps", caps.get(), nullptr);

    const std::int64_t bitrate = sharedBitrate(_served, kDefaultEncoderBitrate, !_isSecond);
    const std::int64_t target = bitrate > 0 ? bitrate : kDefaultEncoderBitrate;
    const int captured = _shared->openedFramerate > 0 ? int(_shared->openedFramerate) : 30;
    // Screen content keeps its sharpness unless it is shared for motion.
    const QString& hint = _source->contentHint;
    const bool screen = _source->screen ? hint != QLatin1String("motion")
                                        : (hint == QLatin1String("text") || hint == QLatin1String("detail"));
    // Only a picture that spends what it is given is short of bits: a still
    // or simple one keeps every frame however narrow the link.
    const std::int64_t now = monotonicMs();
    if (now - _outputSinceMs >= kOutputWindowMs) {
        const std::uint64_t bytes = _shared->encodedBytes;
        if (_outputSinceMs > 0)
            _outputBps = std::int64_t((bytes - _outputBytes) * 8000 / std::uint64_t(now - _outputSinceMs));
        _outputSinceMs = now;
        _outputBytes = bytes;
    }
    // (It spends less at fewer frames for a moment after each change, so it
    // counts as short until it clearly leaves bits unspent.)
    if (_outputBps >= std::int64_t(kSpentShare * double(target)))
        _shortOfBits = true;
    else if (_outputBps < std::int64_t(kUnspentShare * double(target)))
        _shortOfBits = false;
    const int framerate = screen && _shortOfBits && keepsRateAtLowerFramerate(_factory)
        ? screenFramerate(target, _shared->openedWidth, _shared->openedHeight, captured)
        : captured;
    _shared->frameSlackUs = 500'000 / captured;
    _shared->frameIntervalUs = framerate < captured ? 1'000'000 / framerate : 0;
    // Set only when it changed: the link estimate comes with every feedback,
    // and each change of the property reconfigures the encoder.
    const bool newTarget = _shared->targetBitrate.exchange(target) != target;
    const bool newFramerate = std::exchange(_shared->encoderFramerate, framerate) != framerate;
    if (newTarget || newFramerate)
        setEncoderRate(_encoder, int(std::min<std::int64_t>(target / 1000, G_MAXINT)), framerate, captured,
                       _shared->openedWidth * _shared->openedHeight);
}

void SharedEncoder::requestKeyFrame()
{
    const std::int64_t now = monotonicMs();
    if (_shared->keyPending && now - _shared->keyAskedAt < kKeyFrameRetryMs)
        return; // the key frame on its way serves this request too
    if (_shared->lastKeyAt > 0 && now - _shared->lastKeyAt < keyFrameGap(_shared->keyRun)) {
        _shared->keyDeferred = true; // served with the first frame after the gap
        return;
    }
    _shared->forceKeyFrame(now);
}

std::int64_t SharedEncoder::targetBitrate() const { return _shared->targetBitrate; }

int SharedEncoder::maxFramerate() const
{
    int rate = 0;
    if (_rate)
        g_object_get(_rate, "max-rate", &rate, nullptr);
    return rate == G_MAXINT ? 0 : rate;
}

std::optional<std::pair<int, int>> SharedEncoder::encodedSize() const
{
    // The size it is set to; before it is set, what the encoder takes in.
    const bool set = _shared->width > 0 && _shared->height > 0;
    const int w = set ? _shared->width : _shared->openedWidth, h = set ? _shared->height : _shared->openedHeight;
    if (w <= 0 || h <= 0)
        return std::nullopt;
    return std::make_pair(w, h);
}

// --------------------------------------------------------- held frames
void HeldFrames::add(GstSample* sample)
{
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer)
        return;
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        _frames.clear(); // a newer start
    else if (_frames.empty())
        return; // nothing to decode it from
    _frames.emplace_back(gst_sample_ref(sample));
    if (_frames.size() > _depth)
        _frames.clear();
}

// --------------------------------------------------------- send branch
std::pair<gst::PadRef, gst::ObjectRef> attachSendBin(GstElement* pipeline, GstElement* webrtc, GstElement* bin,
                                                     GstCaps* padCaps, const char* failure)
{
    if (!gst_bin_add(GST_BIN(pipeline), bin))
        throw EngineError(failure);
    GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
    auto pad = gst::PadRef::adopt(gst_element_request_pad(webrtc, templ, nullptr, padCaps));
    auto binSrc = gst::PadRef::adopt(gst_element_get_static_pad(bin, "src"));
    if (!pad || gst_pad_link(binSrc, pad) != GST_PAD_LINK_OK) {
        gst::dropFromPipeline(pipeline, bin);
        if (pad)
            gst_element_release_request_pad(webrtc, pad);
        throw EngineError(failure);
    }
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(pad.get(), "transceiver", &trans, nullptr);
    gst::ObjectRef transceiver;
    if (trans) {
        g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", padCaps,
                     nullptr);
        transceiver = gst::ObjectRef::adopt(GST_OBJECT(trans));
    }
    return {std::move(pad), std::move(transceiver)};
}

struct SendBranch::Feed {
    gst::ElementRef src;
    std::atomic<bool> active {true};
    std::atomic<bool> connected {false}; // the peer connection is up
    std::atomic<bool> keySeen {false};   // a key frame passed since then
    // Held by whoever passes a frame on: the streaming thread, or
    // connected() with the held frames.
    std::mutex mutex;
    HeldFrames held {size_t(kFeedDepth)};
    std::weak_ptr<SharedEncoder> serving; // under the mutex
    gst::CapsPtr caps; // whoever pushes: the streaming thread, or connected() before it
    std::shared_ptr<FrameCounter> frames;

    // Hands a frame to the payloader, re-timestamped on this peer
    // connection's clock.
    void push(GstSample* sample)
    {
        GstCaps* sampleCaps = gst_sample_get_caps(sample);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (!caps || !gst_caps_is_equal(sampleCaps, caps.get())) {
            caps.reset(gst_caps_ref(sampleCaps));
            gst_app_src_set_caps(GST_APP_SRC(src.get()), sampleCaps);
        }
        GstBuffer* copy = gst_buffer_copy(buffer); // shares the memory
        GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
        gst_app_src_push_buffer(GST_APP_SRC(src.get()), copy);
        frames->count();
    }
};

SendBranch::SendBranch(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<SharedEncoder> encoder,
                       const SendCodec& codec)
    : _pipeline(gst::ElementRef::share(pipeline)), _webrtc(gst::ElementRef::share(webrtc)),
      _encoder(std::move(encoder))
{
    if (codec.name != _encoder->codec())
        throw EngineError("The encoder does not match the codec");
    auto src = gst::element("appsrc");
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE,
                 "max-buffers", guint64(kFeedDepth), "emit-signals", FALSE, nullptr);
    gst_util_set_object_arg(G_OBJECT(src.get()), "leaky-type", "downstream");
    auto pay = makePayloader(codec.name);
    // The SSRC is chosen here, not by the payloader once media flows, so
    // that the answer can announce it (a=ssrc): a browser receiving a bundle
    // relies on it to route the packets to this m-line.
    _ssrc = guint(g_random_int_range(1, G_MAXINT32));
    g_object_set(pay, "pt", guint(codec.payloadType), "ssrc", _ssrc, "mtu", 1200u, nullptr);

    _bin = gst::ElementRef::adopt(gst_bin_new(nullptr));
    if (!addAndLink(_bin, {src, pay}))
        throw EngineError("Could not build the video payloader");
    addGhostPad(_bin, pay, "src", "src");

    _feed = std::make_shared<Feed>();
    _feed->src = src;
    _feed->frames = _framesSent;
    _feed->serving = _encoder;
    // A key frame asked for by the receiver (through the payloader) goes to
    // the encoder that serves it.
    auto srcPad = gst::PadRef::adopt(gst_element_get_static_pad(src, "src"));
    std::weak_ptr<Feed> weak = _feed;
    gst::addProbe(srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, [weak](GstPad*, GstPadProbeInfo* info) {
        if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) {
            auto feed = weak.lock();
            std::shared_ptr<SharedEncoder> encoder;
            if (feed) {
                std::lock_guard lock(feed->mutex);
                encoder = feed->serving.lock();
            }
            if (encoder)
                encoder->requestKeyFrame();
        }
        return GST_PAD_PROBE_OK;
    });

    gst::CapsPtr padCaps(codec.makePadCaps());
    if (!padCaps)
        throw EngineError("Unusable codec caps");
    gst_caps_set_simple(padCaps.get(), "ssrc", G_TYPE_UINT, _ssrc, nullptr);
    auto fail = [&](const char* why) {
        gst::dropFromPipeline(pipeline, _bin);
        if (_webrtcPad)
            gst_element_release_request_pad(webrtc, _webrtcPad);
        _webrtcPad.reset();
        throw EngineError(why);
    };
    std::tie(_webrtcPad, _transceiver) = attachSendBin(pipeline, webrtc, _bin, padCaps.get(),
                                                       "Could not attach the video encoder to the peer connection");
    if (_transceiver) {
        // The answer intersects the offer with the pad's caps: the offer's
        // payload type and packetization mode (and the transport-wide
        // numbering of packets, when offered), nothing else. Lost packets
        // are sent again when the peer asks (NACK), and forward error
        // correction goes along where the peer offered it, at a share set by
        // the loss seen (none until then).
        g_object_set(_transceiver.get(), "do-nack", TRUE, "fec-type", GST_WEBRTC_FEC_TYPE_ULP_RED, "fec-percentage",
                     0u, nullptr);
    }
    logFirstBuffer(srcPad, "first frame to the payloader");
    logFirstBuffer(_webrtcPad, "first packet to the peer connection");
    gst_element_sync_state_with_parent(_bin);

    try {
        tap(_encoder);
    } catch (const EngineError& e) {
        fail(e.what());
    }
}

void SendBranch::tap(const std::shared_ptr<SharedEncoder>& encoder)
{
    auto feed = _feed;
    _tap = encoder->output()->addStreamTap(kFeedDepth, [feed](GstSample* sample) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (!feed->active || !gst_sample_get_caps(sample) || !buffer)
            return;
        std::lock_guard lock(feed->mutex);
        if (!feed->connected) {
            feed->held.add(sample);
            return;
        }
        if (!feed->keySeen) {
            if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
                return; // nothing the peer could decode yet
            feed->keySeen = true;
        }
        feed->push(sample);
    });
    _serving = encoder;
}

std::shared_ptr<SharedEncoder> SendBranch::serving() const { return _serving ? _serving : _encoder; }

void SendBranch::serveFrom(const std::shared_ptr<SharedEncoder>& encoder)
{
    if (!_feed || !encoder || encoder == _serving)
        return;
    auto previous = _serving;
    // The old encoder's frames stop first (this waits for one on its way);
    // the new one's pass from its next key frame, never a picture that
    // refers to the other's.
    _tap.reset();
    {
        std::lock_guard lock(_feed->mutex);
        _feed->keySeen = false;
        _feed->held.take();
        _feed->serving = encoder;
    }
    try {
        tap(encoder);
    } catch (const EngineError& e) {
        qCWarning(lcRtc) << "could not switch encodings:" << e.what();
        {
            std::lock_guard lock(_feed->mutex);
            _feed->serving = previous;
        }
        tap(previous);
    }
    if (_feed->connected)
        serving()->requestKeyFrame();
}

SendBranch::~SendBranch()
{
    _tap.reset();
    if (_pipeline && _bin)
        gst::dropFromPipeline(_pipeline, _bin);
    if (_webrtcPad && _webrtc)
        gst_element_release_request_pad(_webrtc, _webrtcPad);
}

void SendBranch::setFecPercentage(int percent)
{
    if (!_transceiver)
        return;
    const guint wanted = guint(std::clamp(percent, 0, 100));
    guint current = 0;
    g_object_get(_transceiver.get(), "fec-percentage", &current, nullptr);
    if (current != wanted)
        g_object_set(_transceiver.get(), "fec-percentage", wanted, nullptr);
}

void SendBranch::setActive(bool active)
{
    if (!_feed)
        return;
    if (!active || _feed->active) {
        _feed->active = active;
        return;
    }
    // Resumed: the frames encoded meanwhile never reached the peer, so what
    // follows starts at a key frame (the flag first, so that no delta frame
    // slips through before it).
    _feed->keySeen = false;
    _feed->active = true;
    if (_feed->connected)
        serving()->requestKeyFrame();
}

void SendBranch::connected()
{
    if (!_feed || _feed->connected)
        return;
    bool sent = false;
    {
        // The held frames go first; the streaming thread waits here with
        // the next one, and pushes it itself once the flag is up.
        std::lock_guard lock(_feed->mutex);
        for (auto& frame : _feed->held.take()) {
            if (_feed->active) {
                _feed->push(frame.get());
                sent = true;
            }
        }
        _feed->keySeen = sent;
        _feed->connected = true;
    }
    if (sent)
        logMoment("held frames sent");
    else
        serving()->requestKeyFrame();
}

} // namespace lumen::rtc::detail
