/*
 * Common groundwork for video filter elements that live inside the program. Registration creates a
 * GObject type derived from GstVideoFilter and offers it under a factory name; the class
 * initialiser passed in can then describe the element and its pads, and a caps query can end in
 * the narrowing helper. A mutex and a map of factory names, shared by all callers, keep a
 * registered element from being registered twice.
 */
#include "rtc/video_filters.h"

#include <map>
#include <mutex>
#include <string>

namespace lumen::rtc::detail {

void registerVideoFilter(const char* factory, const char* typeName, guint classSize, guint instanceSize,
                         GClassInitFunc classInit, GInstanceInitFunc instanceInit)
{
    static std::mutex mutex;
    static std::map<std::string, bool> registered;
    std::lock_guard lock(mutex);
    // Looking up a new name inserts false, so a first call goes on to register.
    if (registered[factory])
        return;
    GTypeInfo info {};
    info.class_size = guint16(classSize);
    info.class_init = classInit;
    info.instance_size = guint16(instanceSize);
    info.instance_init = instanceInit;
    const GType type = g_type_register_static(GST_TYPE_VIDEO_FILTER, typeName, &info, GTypeFlags(0));
    registered[factory] = gst_element_register(nullptr, factory, GST_RANK_NONE, type);
}

void describeVideoFilter(gpointer klass, const char* name, const char* description, const char* sinkCaps,
                         const char* srcCaps)
{
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, name, "Filter/Converter/Video", description, "Lumenframe");
    GstCaps* in = gst_caps_from_string(sinkCaps);
    GstCaps* out = gst_caps_from_string(srcCaps);
    gst_element_class_add_pad_template(element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, in));
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, out));
    // The pad templates hold their own references to the caps.
    gst_caps_unref(in);
    gst_caps_unref(out);
    // Frames are processed even when input and output caps are equal.
    GST_BASE_TRANSFORM_CLASS(klass)->passthrough_on_same_caps = FALSE;
}

GstCaps* narrowedBy(GstCaps* caps, GstCaps* filter)
{
    if (!filter)
        return caps;
    // The result follows the filter's order of preference; the filter itself stays the caller's.
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    return both;
}

} // namespace lumen::rtc::detail
