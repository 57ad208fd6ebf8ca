// An offer's SDP as the sharer reads it to choose what to send: parsed by
// GStreamer, then each video m-line through the codec choice with several
// sets of working encoders, then the pad caps. Whatever the offer says, the
// choice is H.264 or VP8 with a payload type an RTP header can carry, and
// the caps hold exactly the fields we set, with values we allow (the
// transport-wide numbering under an id of the one-byte range, or none).
#include "fuzz_check.h"

#include "rtc/sdp_codecs.h"

#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstring>
#include <string>

using namespace lumen::rtc::detail;

namespace {

void checkChoice(const SendCodec& c, const std::vector<QString>& encoders)
{
    FUZZ_CHECK(c.payloadType >= 0 && c.payloadType <= 127);
    FUZZ_CHECK(c.clockRate == 90000);
    if (c.name == QLatin1String("H264")) {
        FUZZ_CHECK(!encoders.empty() && c.encoder == encoders.front());
        FUZZ_CHECK(c.fmtp.at(QStringLiteral("packetization-mode")) == QLatin1String("1"));
    } else {
        FUZZ_CHECK(c.name == QLatin1String("VP8") && c.encoder == QLatin1String("vp8enc") && c.fmtp.empty());
    }
    for (const auto& [k, v] : c.fmtp) {
        FUZZ_CHECK(k == QLatin1String("packetization-mode") || k == QLatin1String("level-asymmetry-allowed"));
        FUZZ_CHECK(v == QLatin1String("0") || v == QLatin1String("1"));
    }

    GstCaps* caps = c.makePadCaps();
    FUZZ_CHECK(gst_caps_is_fixed(caps) && gst_caps_get_size(caps) == 1);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    FUZZ_CHECK(c.transportCcId >= 0 && c.transportCcId <= 14);
    FUZZ_CHECK(gst_structure_n_fields(s) == 4 + int(c.fmtp.size()) + (c.transportCcId > 0 ? 1 : 0));
    if (c.transportCcId > 0) {
        const std::string field = "extmap-" + std::to_string(c.transportCcId);
        FUZZ_CHECK(g_strcmp0(gst_structure_get_string(s, field.c_str()), kTransportCcUri) == 0);
    }
    int pt = -1;
    FUZZ_CHECK(gst_structure_get_int(s, "payload", &pt) && pt == c.payloadType);
    FUZZ_CHECK(c.name == QString::fromUtf8(gst_structure_get_string(s, "encoding-name")));
    GstCaps* reread = gst_caps_from_string(c.padCaps().toUtf8().constData());
    FUZZ_CHECK(reread && gst_caps_is_equal(caps, reread));
    gst_caps_unref(reread);
    gst_caps_unref(caps);
    FUZZ_CHECK(c.toJson()["payloadType"].get<int>() == c.payloadType);
}

const std::vector<std::vector<QString>> kEncoderSets {
    {}, {QStringLiteral("x264enc")}, {QStringLiteral("vah264enc"), QStringLiteral("openh264enc")}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// What GLib and GStreamer allocate for the life of the process is not a
// leak of some input: their library constructors and gst_init run with leak
// tracking off (GLib leaves its first quark table behind when the table
// grows). Tracking is back on before the first input. The preinit entry runs
// before any library's constructor.
namespace {
void untrackSetUp()
{
    __lsan_disable();
}
} // namespace
__attribute__((section(".preinit_array"), used)) static void (*const g_untrackSetUp)() = untrackSetUp;

// One full round first, so that every caps and field name we use is
// interned before tracking starts.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gst_init(nullptr, nullptr);
    const char* offer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                        "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\nc=IN IP4 0.0.0.0\r\n"
                        "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n"
                        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(offer), std::strlen(offer));
    __lsan_enable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (gst_sdp_message_parse_buffer(data, guint(size), sdp) == GST_SDP_OK) {
        for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
            const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
            if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0)
                continue;
            for (const auto& encoders : kEncoderSets) {
                if (const auto c = chooseSendCodec(media, encoders))
                    checkChoice(*c, encoders);
            }
        }
    }
    gst_sdp_message_free(sdp);
    return 0;
}
