#pragma once
// What the engine's own video filter elements share: their registration as
// in-process elements, their pads, their caps queries. Private to the engine.
#include <gst/video/gstvideofilter.h>

namespace lumen::rtc::detail {

// Registers a GstVideoFilter subclass with the given class and instance
// sizes as the element `factory`, once per process; later calls do nothing.
void registerVideoFilter(const char* factory, const char* typeName, guint classSize, guint instanceSize,
                         GClassInitFunc classInit, GInstanceInitFunc instanceInit);

// Sets an element class's description and its two always-present pads.
void describeVideoFilter(gpointer klass, const char* name, const char* description, const char* sinkCaps,
                         const char* srcCaps);

// The caps a transform offers, narrowed by the filter of a caps query
// (when there is one); takes `caps`.
GstCaps* narrowedBy(GstCaps* caps, GstCaps* filter);

} // namespace lumen::rtc::detail
