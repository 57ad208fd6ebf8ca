#include "rtc/webrtc_bridge.h"

#include <gst/sdp/sdp.h>

namespace lumen::rtc::detail {

GstPromise* promiseFor(const std::shared_ptr<ReplyCompletion>& completion)
{
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto& c = *static_cast<std::shared_ptr<ReplyCompletion>*>(data);
            Reply reply;
            if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
                reply.replied = true;
                if (const GstStructure* s = gst_promise_get_reply(promise))
                    reply.structure.reset(gst_structure_copy(s), gst_structure_free);
            }
            c->finish(reply);
        },
        new std::shared_ptr<ReplyCompletion>(completion),
        [](gpointer data) { delete static_cast<std::shared_ptr<ReplyCompletion>*>(data); });
}

void throwIfFailed(const Reply& reply, const char* what)
{
    if (!reply.replied)
        throw EngineError(std::string(what) + ": the peer connection was closed");
    if (reply.get() && gst_structure_has_field(reply.get(), "error")) {
        GError* error = nullptr;
        gst_structure_get(reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
        gst::Owned<GError> owned(error);
        throw EngineError(std::string(what) + ": " + gst::errorMessage(error).toStdString());
    }
}

QString sdpText(const GstWebRTCSessionDescription* desc)
{
    gst::Owned<gchar> text(gst_sdp_message_as_text(desc->sdp));
    return QString::fromUtf8(text.get());
}

const char* typeName(GstWebRTCSDPType t)
{
    switch (t) {
    case GST_WEBRTC_SDP_TYPE_OFFER: return "offer";
    case GST_WEBRTC_SDP_TYPE_PRANSWER: return "pranswer";
    case GST_WEBRTC_SDP_TYPE_ANSWER: return "answer";
    case GST_WEBRTC_SDP_TYPE_ROLLBACK: return "rollback";
    }
    return "offer";
}

DescriptionPtr toGst(const SessionDescription& d)
{
    if (!d.type)
        throw EngineError("The session description has no type");
    GstWebRTCSDPType type;
    if (*d.type == QLatin1String("offer"))
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (*d.type == QLatin1String("answer"))
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else if (*d.type == QLatin1String("pranswer"))
        type = GST_WEBRTC_SDP_TYPE_PRANSWER;
    else if (*d.type == QLatin1String("rollback"))
        throw EngineError("Rolling back a session description is not supported");
    else
        throw EngineError("Unknown session description type \"" + d.type->toStdString() + "\"");
    if (!d.sdp || d.sdp->isEmpty())
        throw EngineError("The session description has no SDP");
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    const QByteArray text = d.sdp->toUtf8();
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.constData()), guint(text.size()), msg)
            != GST_SDP_OK
        || !text.startsWith("v=")) {
        gst_sdp_message_free(msg);
        throw EngineError("Failed to parse the session description");
    }
    return DescriptionPtr(gst_webrtc_session_description_new(type, msg));
}

std::vector<QString> mediaIds(const GstSDPMessage* sdp)
{
    std::vector<QString> out;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
        out.push_back(mid ? QString::fromUtf8(mid) : QString::number(i));
    }
    return out;
}

QString sdpAttribute(const GstSDPMessage* sdp, const char* name)
{
    if (const char* v = gst_sdp_message_get_attribute_val(sdp, name))
        return QString::fromUtf8(v);
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i)
        if (const char* v = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), name))
            return QString::fromUtf8(v);
    return {};
}

} // namespace lumen::rtc::detail
