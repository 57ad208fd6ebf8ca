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

// One appsink branch hanging on a tee. Delivers samples until destroyed;
// destruction unhooks the branch without stopping the rest of the pipeline.
class Tap {
public:
    struct State {
        std::mutex mutex;
        SampleFn fn;
    };
    Tap(gst::ElementRef pipeline, gst::ElementRef tee, gst::ElementRef bin, gst::PadRef teePad,
        std::shared_ptr<State> state, gst::ElementRef filter);
    ~Tap();
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    // Changes what a converting branch delivers (format, size); the branch
    // renegotiates with the next frame. Does nothing on a plain branch.
    void setCaps(const char* caps);

private:
    gst::ElementRef _pipeline, _tee, _bin, _filter;
    gst::PadRef _teePad;
    std::shared_ptr<State> _state;
    LiveCount<kTapKind> _live;
};

// A tee in a running pipeline that consumers hang branches on.
class TeeHub {
public:
    TeeHub(gst::ElementRef pipeline, gst::ElementRef tee) : _pipeline(std::move(pipeline)), _tee(std::move(tee)) {}
    // Adds a branch: leaky queue -> (conversion and scaling to `convertCaps`
    // when given) -> appsink. Each new sample goes to fn on a streaming thread.
    std::unique_ptr<Tap> addTap(const char* convertCaps, SampleFn fn);
    GstElement* pipeline() const { return _pipeline.get(); }
    // The size of the frames flowing now (empty before the first one).
    QSize frameSize() const;

private:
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
