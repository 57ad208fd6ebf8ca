// A grabbed screen is 32-bit RGB; every encoder takes I420. The general
// converter does that in several passes (unpack, a table-driven colour
// matrix, chroma subsampling, pack), about 4 ms a 1080p frame here, more
// than the encoder itself; libyuv's vectorised row functions do it in one
// pass in a tenth of that.
#include "rtc/capture_convert.h"

#include "rtc/video_filters.h"

#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>
#include <libyuv/convert.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace lumen::rtc::detail {

namespace {

constexpr const char* kFactory = "lumenrgbtoi420";
#define LUMEN_RGB_FORMATS "{ BGRx, BGRA, RGBx, RGBA, xRGB, ARGB, xBGR, ABGR }"

// Output frames' memory, kept for reuse. A frame's memory is often still
// shared when its buffer is done with (a consumer that retimes a frame the
// others still hold makes a copy that shares it), and a buffer pool throws
// such memory away; a fresh full-size block is then mapped for the next
// frame, with a page fault for every page written. Here a block comes back
// when its last user lets go of it, whoever that is. Blocks of another size
// (the picture changed) and those beyond a few are freed.
class FrameBlocks : public std::enable_shared_from_this<FrameBlocks> {
public:
    ~FrameBlocks()
    {
        for (void* b : _free)
            g_free(b);
    }

    GstMemory* take(gsize size)
    {
        void* block = nullptr;
        {
            std::lock_guard lock(_mutex);
            if (size != _size) {
                for (void* b : _free)
                    g_free(b);
                _free.clear();
                _size = size;
            }
            if (!_free.empty()) {
                block = _free.back();
                _free.pop_back();
            }
        }
        if (!block)
            block = g_malloc(size);
        auto* back = new Return {shared_from_this(), size, block};
        return gst_memory_new_wrapped(GstMemoryFlags(0), block, size, 0, size, back, &Return::done);
    }

private:
    static constexpr size_t kKept = 6;

    struct Return {
        std::shared_ptr<FrameBlocks> blocks;
        gsize size;
        void* block;
        static void done(gpointer data)
        {
            std::unique_ptr<Return> r(static_cast<Return*>(data));
            r->blocks->give(r->size, r->block);
        }
    };

    void give(gsize size, void* block)
    {
        {
            std::lock_guard lock(_mutex);
            if (size == _size && _free.size() < kKept) {
                _free.push_back(block);
                return;
            }
        }
        g_free(block);
    }

    std::mutex _mutex;
    gsize _size = 0;
    std::vector<void*> _free;
};

struct RgbToI420 {
    GstVideoFilter parent;
    std::shared_ptr<FrameBlocks>* blocks; // made in instanceInit, deleted in finalize
};
struct RgbToI420Class {
    GstVideoFilterClass parent;
};

GObjectClass* g_parentClass = nullptr;

using RowConverter = int (*)(const std::uint8_t*, int, std::uint8_t*, int, std::uint8_t*, int, std::uint8_t*, int,
                             int, int);

// libyuv names a format by the order of its bytes in a little-endian word,
// GStreamer by their order in memory.
RowConverter converterFor(GstVideoFormat format)
{
    switch (format) {
    case GST_VIDEO_FORMAT_BGRx:
    case GST_VIDEO_FORMAT_BGRA:
        return libyuv::ARGBToI420;
    case GST_VIDEO_FORMAT_RGBx:
    case GST_VIDEO_FORMAT_RGBA:
        return libyuv::ABGRToI420;
    case GST_VIDEO_FORMAT_xRGB:
    case GST_VIDEO_FORMAT_ARGB:
        return libyuv::BGRAToI420;
    case GST_VIDEO_FORMAT_xBGR:
    case GST_VIDEO_FORMAT_ABGR:
        return libyuv::RGBAToI420;
    default:
        return nullptr;
    }
}

// Same size, rate and aspect; only the format and its colours change.
GstCaps* transformCaps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps, GstCaps* filter)
{
    static GstCaps* rgb = gst_caps_from_string("video/x-raw,format=" LUMEN_RGB_FORMATS); // kept for the process
    const GValue* rgbFormats = gst_structure_get_value(gst_caps_get_structure(rgb, 0), "format");
    GstCaps* out = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        GstStructure* s = gst_structure_copy(gst_caps_get_structure(caps, i));
        gst_structure_remove_fields(s, "format", "colorimetry", "chroma-site", nullptr);
        if (direction == GST_PAD_SINK)
            gst_structure_set(s, "format", G_TYPE_STRING, "I420", "colorimetry", G_TYPE_STRING, "bt601", nullptr);
        else
            gst_structure_set_value(s, "format", rgbFormats);
        out = gst_caps_merge_structure(out, s);
    }
    return narrowedBy(out, filter);
}

GstFlowReturn prepareOutputBuffer(GstBaseTransform* transform, GstBuffer* input, GstBuffer** output)
{
    auto* self = reinterpret_cast<RgbToI420*>(transform);
    const gsize size = GST_VIDEO_INFO_SIZE(&GST_VIDEO_FILTER(transform)->out_info);
    if (size == 0)
        return GST_FLOW_NOT_NEGOTIATED;
    *output = gst_buffer_new();
    gst_buffer_append_memory(*output, (*self->blocks)->take(size));
    if (!GST_BASE_TRANSFORM_GET_CLASS(transform)->copy_metadata(transform, input, *output)) {
        gst_buffer_unref(*output);
        *output = nullptr;
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

GstFlowReturn transformFrame(GstVideoFilter*, GstVideoFrame* in, GstVideoFrame* out)
{
    const RowConverter convert = converterFor(GST_VIDEO_FRAME_FORMAT(in));
    if (!convert)
        return GST_FLOW_NOT_NEGOTIATED;
    const int failed = convert(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0)),
                               GST_VIDEO_FRAME_PLANE_STRIDE(in, 0),
                               static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 0)),
                               GST_VIDEO_FRAME_PLANE_STRIDE(out, 0),
                               static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 1)),
                               GST_VIDEO_FRAME_PLANE_STRIDE(out, 1),
                               static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 2)),
                               GST_VIDEO_FRAME_PLANE_STRIDE(out, 2), GST_VIDEO_FRAME_WIDTH(in),
                               GST_VIDEO_FRAME_HEIGHT(in));
    return failed ? GST_FLOW_ERROR : GST_FLOW_OK;
}

void classInit(gpointer klass, gpointer)
{
    describeVideoFilter(klass, "RGB to I420", "Converts 32-bit RGB pictures to I420 in one pass",
                        "video/x-raw,format=" LUMEN_RGB_FORMATS, "video/x-raw,format=I420");
    g_parentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {
        delete reinterpret_cast<RgbToI420*>(object)->blocks;
        g_parentClass->finalize(object);
    };
    auto* transform = GST_BASE_TRANSFORM_CLASS(klass);
    transform->transform_caps = &transformCaps;
    transform->prepare_output_buffer = &prepareOutputBuffer;
    GST_VIDEO_FILTER_CLASS(klass)->transform_frame = &transformFrame;
}

} // namespace

const char* rgbToI420Element()
{
    registerVideoFilter(kFactory, "LumenRgbToI420", sizeof(RgbToI420Class), sizeof(RgbToI420), &classInit,
                        [](GTypeInstance* instance, gpointer) {
                            reinterpret_cast<RgbToI420*>(instance)->blocks =
                                new std::shared_ptr<FrameBlocks>(std::make_shared<FrameBlocks>());
                        });
    return kFactory;
}

QString rgbToI420InputFormats() { return QStringLiteral(LUMEN_RGB_FORMATS); }

} // namespace lumen::rtc::detail
