// Pictures for the taps: a full-size I420 frame becomes a small BGRx picture
// at the view's size. The general converter and scaler take about 2 ms a
// 1080p frame for that; libyuv's bilinear scaler 1.4 ms and its matrix
// conversion 0.2 ms; our own scaler for factors up to 2 (a 1080p picture in
// a window) 0.25 ms. The preview and the viewer do it for every frame.
#include "rtc/tap_convert.h"

#include "rtc/plane_scale.h"
#include "rtc/video_filters.h"

#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <cstdint>
#include <vector>

namespace lumen::rtc::detail {

namespace {

constexpr const char* kFactory = "lumeni420torgb";

// Per element, touched on its streaming thread only.
struct Work {
    std::vector<std::uint8_t> scaled; // the scaled I420 picture
    PlaneScaler planes[3];             // Y, U, V
    // The general converter for colours libyuv does not get exactly, made
    // for the current sizes and colours.
    GstVideoConverter* converter = nullptr;
    GstVideoInfo converterIn {}, converterOut {};
    ~Work()
    {
        if (converter)
            gst_video_converter_free(converter);
    }
};

struct I420ToRgb {
    GstVideoFilter parent;
    Work* work; // made in instanceInit, deleted in finalize
};
struct I420ToRgbClass {
    GstVideoFilterClass parent;
};

GObjectClass* g_parentClass = nullptr;

// libyuv's fixed-point matrices are exact for BT.601 only: its BT.709 one
// rounds the blue coefficient (2.112 to 2.0), several levels off on
// saturated blues. Other colours go through the general converter, which
// scales too (what the capture and the streams made from it carry is
// BT.601).
const libyuv::YuvConstants* exactMatrixOf(const GstVideoColorimetry& c)
{
    if (c.matrix != GST_VIDEO_COLOR_MATRIX_BT601)
        return nullptr;
    return c.range == GST_VIDEO_COLOR_RANGE_0_255 ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
}

GstFlowReturn convertInGeneral(Work& work, const GstVideoInfo& inInfo, const GstVideoFrame& in, GstVideoFrame* out)
{
    if (!work.converter || !gst_video_info_is_equal(&work.converterIn, &inInfo)
        || !gst_video_info_is_equal(&work.converterOut, &out->info)) {
        if (work.converter)
            gst_video_converter_free(work.converter);
        work.converterIn = inInfo;
        work.converterOut = out->info;
        work.converter = gst_video_converter_new(&work.converterIn, &work.converterOut, nullptr);
    }
    if (!work.converter)
        return GST_FLOW_NOT_NEGOTIATED;
    gst_video_converter_frame(work.converter, &in, out);
    return GST_FLOW_OK;
}

// Any size on either side; I420 in, BGRx or BGRA out.
GstCaps* transformCaps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps, GstCaps* filter)
{
    static GstCaps* rgb = gst_caps_from_string("video/x-raw,format={ BGRx, BGRA }"); // kept for the process
    GstCaps* out = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        GstStructure* s = gst_structure_copy(gst_caps_get_structure(caps, i));
        gst_structure_remove_fields(s, "format", "colorimetry", "chroma-site", "pixel-aspect-ratio", nullptr);
        gst_structure_set(s, "width", GST_TYPE_INT_RANGE, 1, G_MAXINT, "height", GST_TYPE_INT_RANGE, 1, G_MAXINT,
                          nullptr);
        if (direction == GST_PAD_SINK)
            gst_structure_set_value(s, "format", gst_structure_get_value(gst_caps_get_structure(rgb, 0), "format"));
        else
            gst_structure_set(s, "format", G_TYPE_STRING, "I420", nullptr);
        out = gst_caps_merge_structure(out, s);
    }
    return narrowedBy(out, filter);
}

// The largest size a range of sizes allows (a box), or none when the field
// is not a range.
bool boxSide(const GstStructure* s, const char* field, int& max)
{
    const GValue* v = gst_structure_get_value(s, field);
    if (!v || !GST_VALUE_HOLDS_INT_RANGE(v))
        return false;
    max = gst_value_get_int_range_max(v);
    return true;
}

// What downstream leaves open is taken from the input: its size, its pixel
// aspect ratio, its rate. A range of sizes on both sides is a box: a picture
// larger than the box is fitted into it with its aspect ratio kept (as
// QSize::scaled does), a smaller one keeps its own size. The picture is
// then made at the size it is shown at from its very first frame, before
// anyone downstream knows the source's size.
GstCaps* fixateCaps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps, GstCaps* othercaps)
{
    othercaps = gst_caps_make_writable(gst_caps_truncate(othercaps));
    GstStructure* out = gst_caps_get_structure(othercaps, 0);
    const GstStructure* in = gst_caps_get_structure(caps, 0);
    int w = 0, h = 0, n = 1, d = 1, boxW = 0, boxH = 0;
    if (gst_structure_get_int(in, "width", &w) && gst_structure_get_int(in, "height", &h) && w > 0 && h > 0
        && direction == GST_PAD_SINK && boxSide(out, "width", boxW) && boxSide(out, "height", boxH)
        && (w > boxW || h > boxH)) {
        const std::int64_t fittedW = std::int64_t(boxH) * w / h;
        if (fittedW <= boxW)
            w = int(fittedW), h = boxH;
        else
            h = int(std::int64_t(boxW) * h / w), w = boxW;
    }
    if (w > 0)
        gst_structure_fixate_field_nearest_int(out, "width", w);
    if (h > 0)
        gst_structure_fixate_field_nearest_int(out, "height", h);
    if (direction == GST_PAD_SINK) {
        gst_structure_fixate_field_string(out, "format", "BGRx");
        if (!gst_structure_get_fraction(in, "pixel-aspect-ratio", &n, &d))
            n = d = 1;
        if (gst_structure_has_field(out, "pixel-aspect-ratio"))
            gst_structure_fixate_field_nearest_fraction(out, "pixel-aspect-ratio", n, d);
        else
            gst_structure_set(out, "pixel-aspect-ratio", GST_TYPE_FRACTION, n, d, nullptr);
    }
    return gst_caps_fixate(othercaps);
}

GstFlowReturn transformFrame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out)
{
    Work& work = *reinterpret_cast<I420ToRgb*>(filter)->work;
    const libyuv::YuvConstants* matrix = exactMatrixOf(GST_VIDEO_INFO_COLORIMETRY(&filter->in_info));
    if (!matrix)
        return convertInGeneral(work, filter->in_info, *in, out); // scales too
    const int inW = GST_VIDEO_FRAME_WIDTH(in), inH = GST_VIDEO_FRAME_HEIGHT(in);
    const int w = GST_VIDEO_FRAME_WIDTH(out), h = GST_VIDEO_FRAME_HEIGHT(out);
    const std::uint8_t* planes[3];
    int strides[3];
    for (int i = 0; i < 3; ++i) {
        planes[i] = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, i));
        strides[i] = GST_VIDEO_FRAME_PLANE_STRIDE(in, i);
    }
    if (inW != w || inH != h) {
        // Scaled first, colours untouched.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        work.scaled.resize(size_t(w) * h + 2 * size_t(cw) * ch);
        std::uint8_t* sy = work.scaled.data();
        std::uint8_t* su = sy + size_t(w) * h;
        std::uint8_t* sv = su + size_t(cw) * ch;
        const int inCw = (inW + 1) / 2, inCh = (inH + 1) / 2;
        const bool scaled = work.planes[0].scale(planes[0], strides[0], inW, inH, sy, w, w, h)
            && work.planes[1].scale(planes[1], strides[1], inCw, inCh, su, cw, cw, ch)
            && work.planes[2].scale(planes[2], strides[2], inCw, inCh, sv, cw, cw, ch);
        // Other factors (more than halved, enlarged): libyuv, area averaged
        // when shrinking more than twice.
        if (!scaled
            && libyuv::I420Scale(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], inW, inH, sy, w,
                                 su, cw, sv, cw, w, h, libyuv::kFilterBox))
            return GST_FLOW_ERROR;
        planes[0] = sy, planes[1] = su, planes[2] = sv;
        strides[0] = w, strides[1] = strides[2] = cw;
    }
    // libyuv's ARGB is BGRA in memory; the fourth byte is set opaque.
    return libyuv::I420ToARGBMatrix(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2],
                                    static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 0)),
                                    GST_VIDEO_FRAME_PLANE_STRIDE(out, 0), matrix, w, h)
        ? GST_FLOW_ERROR
        : GST_FLOW_OK;
}

void classInit(gpointer klass, gpointer)
{
    describeVideoFilter(klass, "I420 to RGB", "Scales I420 pictures and converts them to 32-bit RGB",
                        "video/x-raw,format=I420", "video/x-raw,format={ BGRx, BGRA }");
    g_parentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {
        delete reinterpret_cast<I420ToRgb*>(object)->work;
        g_parentClass->finalize(object);
    };
    auto* transform = GST_BASE_TRANSFORM_CLASS(klass);
    transform->transform_caps = &transformCaps;
    transform->fixate_caps = &fixateCaps;
    GST_VIDEO_FILTER_CLASS(klass)->transform_frame = &transformFrame;
}

} // namespace

const char* i420ToRgbElement()
{
    registerVideoFilter(kFactory, "LumenI420ToRgb", sizeof(I420ToRgbClass), sizeof(I420ToRgb), &classInit,
                        [](GTypeInstance* instance, gpointer) {
                            reinterpret_cast<I420ToRgb*>(instance)->work = new Work();
                        });
    return kFactory;
}

} // namespace lumen::rtc::detail
