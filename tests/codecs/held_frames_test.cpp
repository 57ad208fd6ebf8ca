// What a sender keeps for a peer connection that is not up yet: the run of
// frames from the latest key frame, as long as it stays short.
#include "rtc/send_branch.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using lumen::rtc::detail::HeldFrames;

namespace {

// 'K' a key frame, 'D' a delta frame; each frame's offset is its place in
// the string.
std::string heldOf(const std::string& frames, size_t depth)
{
    gst_init(nullptr, nullptr);
    HeldFrames held(depth);
    GstCaps* caps = gst_caps_from_string("video/x-h264");
    for (size_t i = 0; i < frames.size(); ++i) {
        GstBuffer* buffer = gst_buffer_new();
        GST_BUFFER_OFFSET(buffer) = i;
        if (frames[i] == 'D')
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
        held.add(sample);
        gst_sample_unref(sample);
        gst_buffer_unref(buffer);
    }
    gst_caps_unref(caps);
    std::string out;
    for (const auto& s : held.take())
        out += std::to_string(GST_BUFFER_OFFSET(gst_sample_get_buffer(s.get())));
    return out;
}

} // namespace

TEST(HeldFrames, KeepTheRunFromTheLatestKeyFrame)
{
    const struct {
        const char* frames;
        size_t depth;
        const char* held; // offsets of the frames given back
    } cases[] = {
        {"", 4, ""},
        {"DD", 4, ""},        // nothing to decode them from
        {"DKD", 4, "12"},     // deltas before the first key frame are no use
        {"KDKD", 4, "23"},    // a newer key frame starts over
        {"KDDD", 4, "0123"},  // as deep as allowed
        {"KDDDD", 4, ""},     // too long: let go, a key frame is asked for
        {"KDDDDKD", 4, "56"}, // and the next key frame starts a new run
    };
    for (const auto& c : cases)
        EXPECT_EQ(heldOf(c.frames, c.depth), c.held) << c.frames;
}

TEST(HeldFrames, TakingEmptiesThem)
{
    gst_init(nullptr, nullptr);
    HeldFrames held(4);
    GstBuffer* buffer = gst_buffer_new();
    GstSample* sample = gst_sample_new(buffer, nullptr, nullptr, nullptr);
    held.add(sample);
    EXPECT_EQ(held.take().size(), 1u);
    EXPECT_TRUE(held.take().empty());
    gst_sample_unref(sample);
    gst_buffer_unref(buffer);
}
