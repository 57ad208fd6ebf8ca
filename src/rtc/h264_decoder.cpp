#include "rtc/h264_decoder.h"

#include <gst/video/gstvideodecoder.h>
#include <gst/video/video.h>
#include <libyuv/planar_functions.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace lumen::rtc::detail {

namespace {

constexpr const char* kFactory = "lumenh264dec";

#define LUMEN_STR2(x) #x
#define LUMEN_STR(x) LUMEN_STR2(x)

// The few libavcodec and libavutil functions used, looked up at run time:
// the libraries are loaded when receiving starts, not with the program, and
// only they (with what libavcodec itself needs) are loaded.
struct Libav {
    decltype(&avcodec_version) version = nullptr;
    decltype(&avcodec_find_decoder) findDecoder = nullptr;
    decltype(&avcodec_alloc_context3) allocContext = nullptr;
    decltype(&avcodec_open2) open = nullptr;
    decltype(&avcodec_free_context) freeContext = nullptr;
    decltype(&avcodec_send_packet) sendPacket = nullptr;
    decltype(&avcodec_receive_frame) receiveFrame = nullptr;
    decltype(&avcodec_flush_buffers) flush = nullptr;
    decltype(&av_packet_alloc) packetAlloc = nullptr;
    decltype(&av_packet_free) packetFree = nullptr;
    decltype(&av_frame_alloc) frameAlloc = nullptr;
    decltype(&av_frame_free) frameFree = nullptr;
    decltype(&av_frame_unref) frameUnref = nullptr;
    decltype(&av_frame_clone) frameClone = nullptr;
    const AVCodec* h264 = nullptr;
};

template <typename F>
bool lookUp(void* lib, const char* name, F& out)
{
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
}

// Kept for the process once loaded; nullptr when not available here (or
// not the version this was built for).
const Libav* libav()
{
    static const Libav* loaded = [] () -> const Libav* {
        void* codec = dlopen("libavcodec.so." LUMEN_STR(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        void* util = dlopen("libavutil.so." LUMEN_STR(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (!codec || !util)
            return nullptr;
        static Libav lib;
        const bool found = lookUp(codec, "avcodec_version", lib.version)
            && lookUp(codec, "avcodec_find_decoder", lib.findDecoder)
            && lookUp(codec, "avcodec_alloc_context3", lib.allocContext) && lookUp(codec, "avcodec_open2", lib.open)
            && lookUp(codec, "avcodec_free_context", lib.freeContext)
            && lookUp(codec, "avcodec_send_packet", lib.sendPacket)
            && lookUp(codec, "avcodec_receive_frame", lib.receiveFrame)
            && lookUp(codec, "avcodec_flush_buffers", lib.flush) && lookUp(codec, "av_packet_alloc", lib.packetAlloc)
            && lookUp(codec, "av_packet_free", lib.packetFree) && lookUp(util, "av_frame_alloc", lib.frameAlloc)
            && lookUp(util, "av_frame_free", lib.frameFree) && lookUp(util, "av_frame_unref", lib.frameUnref)
            && lookUp(util, "av_frame_clone", lib.frameClone);
        if (!found || (lib.version() >> 16) != LIBAVCODEC_VERSION_MAJOR)
            return nullptr;
        lib.h264 = lib.findDecoder(AV_CODEC_ID_H264);
        return lib.h264 ? &lib : nullptr;
    }();
    return loaded;
}

struct H264Decoder {
    GstVideoDecoder parent;
    AVCodecContext* context;
    AVFrame* picture;
    AVPacket* packet;
    GstVideoCodecState* input; // the stream's caps (colours, frame rate, pixel aspect)
    int width, height;
    bool fullRange;
    // Downstream maps pictures by their video meta: the decoder's own
    // pictures are handed on as they are, not copied.
    bool handOn;
};

struct H264DecoderClass {
    GstVideoDecoderClass parent;
};

GstVideoDecoderClass* g_parentClass = nullptr;

H264Decoder* self(GstVideoDecoder* d) { return reinterpret_cast<H264Decoder*>(d); }

void closeCodec(H264Decoder* s)
{
    const Libav* av = libav();
    if (s->context)
        av->freeContext(&s->context);
    if (s->picture)
        av->frameFree(&s->picture);
    if (s->packet)
        av->packetFree(&s->packet);
    s->width = s->height = 0;
    s->fullRange = false;
}

gboolean start(GstVideoDecoder* d)
{
    H264Decoder* s = self(d);
    const Libav* av = libav();
    if (!av)
        return FALSE;
    closeCodec(s);
    s->context = av->allocContext(av->h264);
    if (!s->context)
        return FALSE;
    // Slices decode in parallel (our sender cuts pictures into slices); a
    // picture comes out as soon as it is decoded.
    s->context->thread_type = FF_THREAD_SLICE;
    s->context->thread_count = 0; // one per core
    s->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    s->picture = av->frameAlloc();
    s->packet = av->packetAlloc();
    if (!s->picture || !s->packet || av->open(s->context, av->h264, nullptr) < 0) {
        closeCodec(s);
        GST_ELEMENT_ERROR(d, LIBRARY, INIT, ("Could not open the H.264 decoder"), (nullptr));
        return FALSE;
    }
    return TRUE;
}

gboolean stop(GstVideoDecoder* d)
{
    H264Decoder* s = self(d);
    closeCodec(s);
    g_clear_pointer(&s->input, gst_video_codec_state_unref);
    return TRUE;
}

gboolean decideAllocation(GstVideoDecoder* d, GstQuery* query)
{
    if (!g_parentClass->decide_allocation(d, query))
        return FALSE;
    self(d)->handOn = gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    return TRUE;
}

gboolean setFormat(GstVideoDecoder* d, GstVideoCodecState* state)
{
    H264Decoder* s = self(d);
    g_clear_pointer(&s->input, gst_video_codec_state_unref);
    s->input = gst_video_codec_state_ref(state);
    s->width = s->height = 0; // negotiate the output again
    return TRUE;
}

// A decoded picture as a buffer of its own, without a copy: its planes stay
// where the decoder put them (read-only: it refers to them while decoding
// the pictures after it), and the decoder's memory goes back to it when the
// last of the planes is let go.
struct HeldPicture {
    AVFrame* picture;
    std::atomic<int> planes;
};

GstBuffer* wrap(const AVFrame* pic)
{
    const Libav* av = libav();
    AVFrame* held = av->frameClone(pic);
    if (!held)
        return nullptr;
    auto* hold = new HeldPicture {held, {3}};
    GstBuffer* buffer = gst_buffer_new();
    gsize offsets[GST_VIDEO_MAX_PLANES] = {};
    gint strides[GST_VIDEO_MAX_PLANES] = {};
    gsize at = 0;
    for (int i = 0; i < 3; ++i) {
        const int rows = i == 0 ? held->height : (held->height + 1) / 2;
        const gsize size = gsize(held->linesize[i]) * gsize(rows);
        gst_buffer_append_memory(
            buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, held->data[i], size, 0, size, hold,
                                           [](gpointer data) {
                                               auto* h = static_cast<HeldPicture*>(data);
                                               if (h->planes.fetch_sub(1) == 1) {
                                                   libav()->frameFree(&h->picture);
                                                   delete h;
                                               }
                                           }));
        offsets[i] = at;
        strides[i] = held->linesize[i];
        at += size;
    }
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, guint(held->width),
                                   guint(held->height), 3, offsets, strides);
    return buffer;
}

// Hands a decoded picture on, as the output of the frame it came from.
GstFlowReturn output(GstVideoDecoder* d, const AVFrame* pic)
{
    H264Decoder* s = self(d);
    const int64_t number = pic->pts != AV_NOPTS_VALUE ? pic->pts : pic->best_effort_timestamp;
    GstVideoCodecFrame* frame = gst_video_decoder_get_frame(d, int(number));
    if (!frame)
        return GST_FLOW_OK; // flushed meanwhile
    if (pic->format != AV_PIX_FMT_YUV420P && pic->format != AV_PIX_FMT_YUVJ420P) {
        gst_video_decoder_drop_frame(d, frame);
        GST_ELEMENT_ERROR(d, STREAM, FORMAT, ("Unsupported H.264 picture format"),
                          ("libavcodec pixel format %d; only 8-bit 4:2:0 is taken", pic->format));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    const bool fullRange = pic->format == AV_PIX_FMT_YUVJ420P || pic->color_range == AVCOL_RANGE_JPEG;
    if (pic->width != s->width || pic->height != s->height || fullRange != s->fullRange) {
        GstVideoCodecState* out =
            gst_video_decoder_set_output_state(d, GST_VIDEO_FORMAT_I420, pic->width, pic->height, s->input);
        if (fullRange)
            out->info.colorimetry.range = GST_VIDEO_COLOR_RANGE_0_255;
        gst_video_codec_state_unref(out);
        if (!gst_video_decoder_negotiate(d)) {
            gst_video_decoder_drop_frame(d, frame);
            return GST_FLOW_NOT_NEGOTIATED;
        }
        s->width = pic->width;
        s->height = pic->height;
        s->fullRange = fullRange;
    }
    // A consumer joined or left downstream: whether pictures can be handed
    // on as they are is asked again (the base class asks only when it
    // allocates an output buffer).
    GstPad* src = GST_VIDEO_DECODER_SRC_PAD(d);
    if (gst_pad_check_reconfigure(src) && !gst_video_decoder_negotiate(d)) {
        gst_pad_mark_reconfigure(src);
        gst_video_decoder_drop_frame(d, frame);
        return GST_PAD_IS_FLUSHING(src) ? GST_FLOW_FLUSHING : GST_FLOW_NOT_NEGOTIATED;
    }
    if (s->handOn) {
        GstBuffer* out = wrap(pic);
        if (!out) {
            gst_video_decoder_drop_frame(d, frame);
            return GST_FLOW_ERROR;
        }
        frame->output_buffer = out;
        return gst_video_decoder_finish_frame(d, frame);
    }
    GstFlowReturn flow = gst_video_decoder_allocate_output_frame(d, frame);
    if (flow != GST_FLOW_OK) {
        gst_video_decoder_drop_frame(d, frame);
        return flow;
    }
    GstVideoCodecState* state = gst_video_decoder_get_output_state(d);
    GstVideoFrame to;
    const bool mapped = gst_video_frame_map(&to, &state->info, frame->output_buffer, GST_MAP_WRITE);
    gst_video_codec_state_unref(state);
    if (!mapped) {
        gst_video_decoder_drop_frame(d, frame);
        return GST_FLOW_ERROR;
    }
    libyuv::I420Copy(pic->data[0], pic->linesize[0], pic->data[1], pic->linesize[1], pic->data[2], pic->linesize[2],
                     static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&to, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(&to, 0),
                     static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&to, 1)), GST_VIDEO_FRAME_PLANE_STRIDE(&to, 1),
                     static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&to, 2)), GST_VIDEO_FRAME_PLANE_STRIDE(&to, 2),
                     pic->width, pic->height);
    gst_video_frame_unmap(&to);
    return gst_video_decoder_finish_frame(d, frame);
}

// Takes every picture the decoder has ready.
GstFlowReturn receiveAll(GstVideoDecoder* d)
{
    H264Decoder* s = self(d);
    const Libav* av = libav();
    GstFlowReturn flow = GST_FLOW_OK;
    while (av->receiveFrame(s->context, s->picture) == 0) {
        const GstFlowReturn r = output(d, s->picture);
        av->frameUnref(s->picture);
        if (r != GST_FLOW_OK && flow == GST_FLOW_OK)
            flow = r;
    }
    return flow;
}

GstFlowReturn handleFrame(GstVideoDecoder* d, GstVideoCodecFrame* frame)
{
    H264Decoder* s = self(d);
    const Libav* av = libav();
    if (!s->context) {
        gst_video_decoder_drop_frame(d, frame);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    const int number = int(frame->system_frame_number);
    GstMapInfo map;
    if (!gst_buffer_map(frame->input_buffer, &map, GST_MAP_READ)) {
        gst_video_decoder_drop_frame(d, frame);
        return GST_FLOW_ERROR;
    }
    // Not reference-counted: the decoder copies it into padded memory of
    // its own before reading it.
    s->packet->data = map.data;
    s->packet->size = int(map.size);
    s->packet->pts = number;
    const int sent = av->sendPacket(s->context, s->packet);
    gst_buffer_unmap(frame->input_buffer, &map);
    s->packet->data = nullptr;
    s->packet->size = 0;
    // From here on the frame is looked up by its number when its picture
    // comes out; the base class holds it meanwhile.
    gst_video_codec_frame_unref(frame);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        // Undecodable data: a new key frame is asked for from upstream (the
        // sender, through the receiver's feedback).
        if (GstVideoCodecFrame* bad = gst_video_decoder_get_frame(d, number)) {
            gst_video_decoder_request_sync_point(d, bad, GST_VIDEO_DECODER_REQUEST_SYNC_POINT_DISCARD_INPUT);
            gst_video_decoder_drop_frame(d, bad);
        }
        return GST_FLOW_OK;
    }
    const GstFlowReturn flow = receiveAll(d);
    // No picture for this frame (a stream that starts without its key
    // frame, say): it never will have one.
    if (GstVideoCodecFrame* left = gst_video_decoder_get_frame(d, number))
        gst_video_decoder_drop_frame(d, left);
    return flow;
}

GstFlowReturn drain(GstVideoDecoder* d)
{
    H264Decoder* s = self(d);
    const Libav* av = libav();
    if (!s->context)
        return GST_FLOW_OK;
    av->sendPacket(s->context, nullptr);
    const GstFlowReturn flow = receiveAll(d);
    av->flush(s->context); // takes data again after the end of stream
    return flow;
}

gboolean flush(GstVideoDecoder* d)
{
    H264Decoder* s = self(d);
    if (s->context)
        libav()->flush(s->context);
    return TRUE;
}

void classInit(gpointer klass, gpointer)
{
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "H.264 decoder", "Codec/Decoder/Video",
                                          "Decodes H.264 with libavcodec, slice-threaded, without output delay",
                                          "Lumenframe");
    GstCaps* in = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    GstCaps* out = gst_caps_from_string("video/x-raw,format=I420");
    gst_element_class_add_pad_template(element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, in));
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, out));
    gst_caps_unref(in);
    gst_caps_unref(out);
    auto* decoder = GST_VIDEO_DECODER_CLASS(klass);
    decoder->start = &start;
    decoder->stop = &stop;
    decoder->set_format = &setFormat;
    decoder->handle_frame = &handleFrame;
    decoder->flush = &flush;
    decoder->drain = &drain;
    decoder->finish = &drain;
    decoder->decide_allocation = &decideAllocation;
    g_parentClass = GST_VIDEO_DECODER_CLASS(g_type_class_peek_parent(klass));
}

} // namespace

const char* h264DecoderElement()
{
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        if (!libav())
            return;
        GTypeInfo info {};
        info.class_size = sizeof(H264DecoderClass);
        info.class_init = &classInit;
        info.instance_size = sizeof(H264Decoder);
        info.instance_init = [](GTypeInstance* instance, gpointer) {
            gst_video_decoder_set_packetized(GST_VIDEO_DECODER(instance), TRUE);
        };
        const GType type = g_type_register_static(GST_TYPE_VIDEO_DECODER, "LumenH264Decoder", &info, GTypeFlags(0));
        registered = gst_element_register(nullptr, kFactory, GST_RANK_NONE, type);
    });
    return registered ? kFactory : nullptr;
}

} // namespace lumen::rtc::detail
