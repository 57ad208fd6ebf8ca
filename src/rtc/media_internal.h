#pragma once
// Media internals shared by capture, peer connections and the renderer.
#include "rtc/gst_util.h"
#include "rtc/rtc.h"

#include <QSize>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace lumen::rtc::detail {

// Called on a GStreamer streaming thread with each sample of a branch.
using SampleFn = std::function<void(GstSample*)>;

// A bin hanging on a tee of a running pipeline. Destruction unhooks it when
// no buffer is passing and takes it down on the Qt thread, without
// stopping the rest of the pipeline.
class Branch {
public:
    Branch(gst::ElementRef pipeline, gst::ElementRef tee, gst::ElementRef bin, gst::PadRef teePad);
    ~Branch();
    Branch(const Branch&) = delete;
    Branch& operator=(const Branch&) = delete;
    GstElement* bin() const { return _bin.get(); }

private:
    gst::ElementRef _pipeline, _tee, _bin;
    gst::PadRef _teePad;
};

// Lets through at most about `fps` frames a second, judged by when they
// arrive: a frame passes when three quarters of the interval have gone by
// since the last that passed (a little early still counts, so a 30 fps
// source capped at 15 gives every other frame, not every third).
class FramePacer {
public:
    void setMaxRate(int fps) { _minGapUs = fps > 0 ? 750000 / fps : 0; }
    // On the streaming thread.
    bool admit(std::int64_t nowUs)
    {
        const std::int64_t gap = _minGapUs;
        if (gap > 0 && _passed && nowUs - _last < gap)
            return false;
        _last = nowUs;
        _passed = true;
        return true;
    }

private:
    std::atomic<std::int64_t> _minGapUs {0};
    std::int64_t _last = 0;
    bool _passed = false;
};

// One appsink branch hanging on a tee. Delivers samples until destroyed.
class Tap {
public:
    struct State {
        std::mutex mutex;
        SampleFn fn;
    };
    Tap(std::unique_ptr<Branch> branch, std::shared_ptr<State> state, gst::ElementRef filter = {},
        std::shared_ptr<FramePacer> pacer = {});
    ~Tap();
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    // Changes what a converting branch delivers (format, size); the branch
    // renegotiates with the next frame. Does nothing on a plain branch.
    void setCaps(const char* caps);
    // Frames a second a converting branch takes at most (0: all); those
    // left out are dropped at its entry, before any work is done on them.
    void setMaxRate(int fps)
    {
        if (_pacer)
            _pacer->setMaxRate(fps);
    }

private:
    std::shared_ptr<State> _state;
    std::shared_ptr<FramePacer> _pacer;
    gst::ElementRef _filter;
    std::unique_ptr<Branch> _branch;
    LiveCount<kTapKind> _live;
};

// A tee in a running pipeline that consumers hang branches on.
class TeeHub {
public:
    TeeHub(gst::ElementRef pipeline, gst::ElementRef tee) : _pipeline(std::move(pipeline)), _tee(std::move(tee)) {}
    // Adds a branch of raw frames: leaky queue of one frame -> (conversion
    // to `convertCaps` when given) -> appsink. A consumer that falls behind
    // gets the newest frame. Each sample goes to fn on a streaming thread.
    std::unique_ptr<Tap> addTap(const char* convertCaps, SampleFn fn);
    // Adds a branch of encoded frames, where each frame counts: a queue of
    // up to `depth` frames (dropping the oldest only when it overflows) ->
    // appsink that hands on every sample.
    std::unique_ptr<Tap> addStreamTap(int depth, SampleFn fn);
    // Hangs a bin with one "sink" pad on the tee and starts it. On failure
    // the bin is taken out again and the engine's error thrown.
    std::unique_ptr<Branch> attach(gst::ElementRef bin);
    GstElement* pipeline() const { return _pipeline.get(); }
    GstElement* tee() const { return _tee.get(); }
    // The track's content hint, for encoders made on the hub (Qt thread).
    QString contentHint;
    // A screen or a window, rather than a camera (set once, on the Qt thread).
    bool screen = false;

private:
    std::unique_ptr<Tap> addSinkBranch(gst::ElementRef queue, const char* convertCaps, gst::ElementRef sink, SampleFn fn);
    gst::ElementRef _pipeline, _tee;
};

// A video track whose frames come out of a tee.
class VideoSourceTrack : public MediaStreamTrack {
public:
    QString kind() const override { return QStringLiteral("video"); }
    // The frames' hub, or null once the track has ended.
    virtual std::shared_ptr<TeeHub> hub() const = 0;
};

class MediaStreamImpl : public MediaStream {
public:
    explicit MediaStreamImpl(QString id) : _id(std::move(id)) {}
    QString id() const override { return _id; }
    std::vector<TrackPtr> getAudioTracks() const override { return _audio; }
    std::vector<TrackPtr> getVideoTracks() const override { return _video; }
    void addTrack(TrackPtr t)
    {
        (t->kind() == QLatin1String("audio") ? _audio : _video).push_back(std::move(t));
    }

private:
    QString _id;
    std::vector<TrackPtr> _audio, _video;
};

QString newId();

// Frame counting on a pad: frames in total and over the last second.
class FrameCounter {
public:
    void count();
    std::uint64_t frames() const { return _frames.load(); }
    double framesPerSecond() const;

private:
    std::atomic<std::uint64_t> _frames {0};
    mutable std::mutex _mutex;
    mutable std::deque<std::int64_t> _recent; // monotonic ms of the last second's frames
};
// Counts buffers passing `pad` (a probe that lives as long as the pad).
void countFramesOn(GstPad* pad, std::shared_ptr<FrameCounter> counter);

} // namespace lumen::rtc::detail
