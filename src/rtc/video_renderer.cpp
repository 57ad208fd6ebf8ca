#include "rtc/engine_log.h"
#include "rtc/media_internal.h"

#include <gst/video/video.h>

#include <QPointer>
#include <atomic>
#include <utility>

namespace lumen::rtc {

namespace {

// A mapped frame kept alive as long as a QImage shows it.
struct MappedFrame {
    GstVideoFrame frame;
    GstSample* sample;
    detail::LiveCount<detail::kFrameKind> live;
};

void releaseFrame(void* data)
{
    auto* m = static_cast<MappedFrame*>(data);
    gst_video_frame_unmap(&m->frame);
    gst_sample_unref(m->sample);
    delete m;
}

// Wraps a BGRx or BGRA (opaque) sample as an RGB32 image without copying
// the pixels.
QImage toImage(GstSample* sample)
{
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps))
        return {};
    auto* m = new MappedFrame {{}, gst_sample_ref(sample), {}};
    if (!gst_video_frame_map(&m->frame, &info, buffer, GST_MAP_READ)) {
        gst_sample_unref(m->sample);
        delete m;
        return {};
    }
    return QImage(static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&m->frame, 0)), GST_VIDEO_FRAME_WIDTH(&m->frame),
                  GST_VIDEO_FRAME_HEIGHT(&m->frame), GST_VIDEO_FRAME_PLANE_STRIDE(&m->frame, 0), QImage::Format_RGB32,
                  &releaseFrame, m);
}

} // namespace

// The newest frame waits here for the Qt thread; older ones are dropped.
struct FrameSlot {
    std::mutex mutex;
    QImage latest;
    bool posted = false;
    bool delivered = false; // a frame came from the branch
    std::uint64_t generation = 0;
};

// What the renderer's branch delivers: 32-bit pixels Qt takes as they are.
constexpr const char* kFrameFormat = "video/x-raw,format=(string){BGRx,BGRA}";

struct VideoRenderer::Impl {
    StreamPtr stream;
    std::unique_ptr<detail::Tap> tap;
    std::shared_ptr<FrameSlot> slot;
    QImage current;
    std::uint64_t frames = 0;
    bool disposed = false;
    QSize viewSize;   // where the frames are shown (empty: unknown)
    QSize outputSize; // the box asked of the branch (empty: as they come)

    // Frames are made at the size they are shown at: fitted into the view
    // inside the branch (scaled, then converted), aspect ratio kept, never
    // enlarged; from the first frame on, as the branch knows the source's
    // size before anyone here does. Drawing them is then a plain copy.
    QSize wantedSize() const { return viewSize.isEmpty() ? QSize() : viewSize.expandedTo(QSize(2, 2)); }
    static QByteArray capsFor(QSize box)
    {
        if (box.isEmpty())
            return QByteArray(kFrameFormat);
        return QByteArray(kFrameFormat) + ",width=[2," + QByteArray::number(box.width()) + "],height=[2,"
            + QByteArray::number(box.height()) + "],pixel-aspect-ratio=1/1";
    }
    void rescale()
    {
        if (!tap || wantedSize() == outputSize)
            return;
        outputSize = wantedSize();
        const QByteArray caps = capsFor(outputSize);
        tap->setCaps(caps.constData());
    }
};

VideoRenderer::VideoRenderer(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {}

VideoRenderer::~VideoRenderer() { d->tap.reset(); }

QCoro::Task<> VideoRenderer::initialize()
{
    rtc::initialize();
    d->disposed = false;
    co_return;
}

void VideoRenderer::setSrcObject(StreamPtr stream)
{
    d->tap.reset();
    d->slot.reset();
    d->outputSize = QSize(); // a new branch, uncapped
    d->stream = std::move(stream);
    const bool hadFrame = !d->current.isNull();
    d->current = QImage();
    if (hadFrame)
        emit frameChanged();
    if (!d->stream || d->disposed)
        return;
    auto videos = d->stream->getVideoTracks();
    if (videos.empty())
        return;
    auto track = std::dynamic_pointer_cast<detail::VideoSourceTrack>(videos.front());
    auto hub = track ? track->hub() : nullptr;
    if (!hub)
        return;
    auto slot = std::make_shared<FrameSlot>();
    d->slot = slot;
    QPointer<VideoRenderer> self(this);
    d->outputSize = d->wantedSize();
    d->tap = hub->addTap(Impl::capsFor(d->outputSize).constData(), [slot, self](GstSample* sample) {
        QImage image = toImage(sample);
        if (image.isNull())
            return;
        std::lock_guard lock(slot->mutex);
        if (!std::exchange(slot->delivered, true))
            detail::logMoment("first frame made for the view");
        slot->latest = std::move(image);
        if (slot->posted)
            return;
        slot->posted = true;
        gst::post([slot, self] {
            QImage frame;
            {
                std::lock_guard lock(slot->mutex);
                slot->posted = false;
                frame = std::move(slot->latest);
                slot->latest = QImage();
            }
            if (!self || self->d->slot != slot || frame.isNull())
                return;
            if (self->d->current.isNull())
                detail::logMoment("first frame shown");
            self->d->current = std::move(frame);
            ++self->d->frames;
            emit self->frameChanged();
        });
    });
}

StreamPtr VideoRenderer::srcObject() const { return d->stream; }

void VideoRenderer::setMaxFrameRate(int fps)
{
    if (d->tap)
        d->tap->setMaxRate(std::max(0, fps));
}

void VideoRenderer::setViewSize(QSize size)
{
    if (size == d->viewSize)
        return;
    d->viewSize = size;
    d->rescale();
}

QSize VideoRenderer::viewSize() const { return d->viewSize; }

QCoro::Task<> VideoRenderer::dispose()
{
    setSrcObject(nullptr);
    d->disposed = true;
    co_return;
}

QImage VideoRenderer::currentFrame() const { return d->current; }

std::uint64_t VideoRenderer::framesRendered() const { return d->frames; }

} // namespace lumen::rtc
