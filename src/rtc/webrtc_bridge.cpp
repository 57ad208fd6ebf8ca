/*
 * Carries work between webrtcbin's C interface and the engine's coroutines. A promise made here
 * puts its reply into a shared completion; the awaiting code passes that reply to throwIfFailed()
 * and can then take a created description out with describedIn(). Descriptions cross both ways, as
 * text in a SessionDescription and parsed in an owned DescriptionPtr. The other functions read
 * attributes, mids and candidates from parsed SDP, and translate directions and states between the
 * engine's enums and GStreamer's. No state is kept here between calls, and unusable input is
 * refused with an EngineError.
 */
#include "rtc/webrtc_bridge.h"

#include "rtc/engine_log.h"
#include "rtc/sdp_codecs.h"
#include "rtc/stats_json.h"

#include <gst/sdp/sdp.h>

#include <QCoroTimer>

namespace lumen::rtc::detail {

GstPromise* promiseFor(const std::shared_ptr<ReplyCompletion>& completion)
{
    // The promise owns a heap copy of the shared_ptr, which its destroy notify deletes. The
    // completion therefore outlives an awaiting coroutine that has gone away before the reply
    // comes.
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto& c = *static_cast<std::shared_ptr<ReplyCompletion>*>(data);
            Reply reply;
            // The change function runs once the promise has left its pending state, so this wait
            // returns at once. An interrupted or expired promise leaves `replied` false, which
            // throwIfFailed() reports as a closed connection.
            if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
                reply.replied = true;
                // The structure belongs to the promise, so the reply takes a copy, freed with the
                // last Reply that shares it. A reply without a structure still counts as replied.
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
    // No structure, or one without an "error" field, means success.
    if (reply.get() && gst_structure_has_field(reply.get(), "error")) {
        GError* error = nullptr;
        gst_structure_get(reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
        // gst_structure_get hands out a copy of the error; the owner frees it while the throw
        // below unwinds, after the message has been built from it.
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
    // A null and an empty SDP are refused alike, before anything is allocated.
    if (!d.sdp || d.sdp->isEmpty())
        throw EngineError("The session description has no SDP");
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    const QByteArray text = d.sdp->toUtf8();
    // The text must also begin with "v=", so one with a blank or other line in front is refused
    // even where the parser accepts it.
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.constData()), guint(text.size()), msg)
            != GST_SDP_OK
        || !text.startsWith("v=")) {
        // Nothing owns the message yet, so it is freed by hand here; on success the new
        // description takes it over.
        gst_sdp_message_free(msg);
        throw EngineError("Failed to parse the session description");
    }
    return DescriptionPtr(gst_webrtc_session_description_new(type, msg));
}

SessionDescription describedIn(const Reply& reply, const char* field)
{
    // An error reply would surface here only as "No offer was created", so throwIfFailed() has to
    // come first for the real reason to be kept.
    if (!reply.get())
        throw EngineError(std::string("No ") + field + " was created");
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (!desc)
        throw EngineError(std::string("No ") + field + " was created");
    // The structure gave out its own copy, which is released on return, after the text has been
    // taken from it.
    DescriptionPtr owned(desc);
    return SessionDescription {sdpText(desc), QString::fromLatin1(typeName(desc->type))};
}

bool fromAnotherSession(const GstSDPMessage* offer, const SessionDescription& current)
{
    // Throws when the current description has no type or SDP, so one must have been set before.
    auto described = toGst(current);
    // One difference is enough: the same ice-ufrag with another fingerprint gives true. An
    // attribute missing on both sides compares equal.
    for (const char* name : {"ice-ufrag", "fingerprint"})
        if (sdpAttribute(offer, name) != sdpAttribute(described->sdp, name))
            return true;
    return false;
}

void addReceivingTransceiver(GstElement* webrtc, const QString& kind, TransceiverDirection direction)
{
    gst::CapsPtr c(gst_caps_from_string(receiveCodecCaps(kind).toUtf8().constData()));
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc, "add-transceiver", toGst(direction), c.get(), &trans);
    if (!trans)
        throw EngineError("The transceiver could not be added");
    // Only video gets these settings; audio keeps the transceiver's defaults.
    if (kind == QLatin1String("video")) {
        // Lost packets are asked for again (and waited for in the jitter
        // buffer), and forward error correction is offered: the sender
        // sends it when its link loses packets.
        g_object_set(trans, "do-nack", TRUE, "fec-type", GST_WEBRTC_FEC_TYPE_ULP_RED, nullptr);
    }
    // The signal returned a reference of our own; webrtcbin keeps the transceiver alive with its
    // own.
    gst_object_unref(trans);
}

std::vector<QString> mediaIds(const GstSDPMessage* sdp)
{
    std::vector<QString> out;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        // The position in the result is the m-line index, which candidateMLine() relies on. Mids
        // "a", none, "c" give "a", "1", "c".
        const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
        out.push_back(mid ? QString::fromUtf8(mid) : QString::number(i));
    }
    return out;
}

QString sdpAttribute(const GstSDPMessage* sdp, const char* name)
{
    // The session level goes first, as SDP allows ICE credentials and fingerprints there or in
    // each m-line.
    if (const char* v = gst_sdp_message_get_attribute_val(sdp, name))
        return QString::fromUtf8(v);
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i)
        if (const char* v = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), name))
            return QString::fromUtf8(v);
    return {};
}

std::vector<QStringList> sdpCandidates(const GstSDPMessage* sdp)
{
    std::vector<QStringList> out;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
        QStringList lines;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            // The parser splits the key from the value, so the "candidate:" prefix is put back.
            if (g_strcmp0(attr->key, "candidate") == 0 && attr->value)
                lines << QStringLiteral("candidate:") + QString::fromUtf8(attr->value);
        }
        // Pushed even when empty, so that the index stays that of the m-line.
        out.push_back(lines);
    }
    return out;
}

// The parameters are taken by value because they must live in the coroutine's frame across each
// sleep.
QCoro::Task<std::vector<QStringList>> localCandidates(gst::ElementRef webrtc, std::function<bool()> closed,
                                                      std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Asked again after each sleep, before the element is touched.
        if (closed())
            co_return {};
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        // Running out of time is no error: the candidates gathered so far are returned. A zero
        // limit reads the state once and never sleeps.
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || std::chrono::steady_clock::now() >= deadline)
            break;
        // Gathering host candidates on a LAN takes a few ms.
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc, "local-description", &local, nullptr);
    if (!local)
        co_return {};
    DescriptionPtr owned(local);
    co_return sdpCandidates(local->sdp);
}

guint candidateMLine(const IceCandidate& candidate, const std::vector<QString>& mids)
{
    // The index wins when both are given; a negative one would wrap to a huge unsigned number.
    if (candidate.sdpMLineIndex) {
        if (*candidate.sdpMLineIndex < 0)
            throw EngineError("Invalid m-line index");
        return guint(*candidate.sdpMLineIndex);
    }
    if (!candidate.sdpMid)
        throw EngineError("A candidate needs an sdpMid or an sdpMLineIndex");
    std::optional<guint> mline;
    for (size_t i = 0; i < mids.size(); ++i)
        if (mids[i] == *candidate.sdpMid)
            mline = guint(i);
    if (mline)
        return *mline;
    bool ok = false;
    const uint n = candidate.sdpMid->toUInt(&ok);
    if (!ok)
        throw EngineError("Unknown sdpMid \"" + candidate.sdpMid->toStdString() + "\"");
    return n;
}

GstWebRTCRTPTransceiverDirection toGst(TransceiverDirection direction)
{
    switch (direction) {
    case TransceiverDirection::sendrecv: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case TransceiverDirection::sendonly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case TransceiverDirection::recvonly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    case TransceiverDirection::inactive: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
    }
    return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
}

PeerConnectionState fromGst(GstWebRTCPeerConnectionState state)
{
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::closed;
    }
    return PeerConnectionState::new_;
}

void logStateChanges(GstElement* webrtc, std::vector<gst::SignalConnection>& connections)
{
    // Checked only once, so switching debug lines on later does not add these handlers.
    if (!lcRtc().isDebugEnabled())
        return;
    for (const char* property : {"notify::ice-gathering-state", "notify::ice-connection-state", "notify::connection-state"}) {
        connections.push_back(gst::connect<void(GstElement*, GParamSpec*)>(
            webrtc, property, [](GstElement* element, GParamSpec* spec) {
                GValue value = G_VALUE_INIT;
                // Typed from the property's own spec, so that one handler serves three different
                // enum types.
                g_value_init(&value, spec->value_type);
                g_object_get_property(G_OBJECT(element), spec->name, &value);
                const Json state = toJson(&value);
                g_value_unset(&value);
                const std::string line =
                    std::string(spec->name) + " " + (state.is_string() ? state.get<std::string>() : state.dump());
                logMoment(line.c_str());
            }));
    }
}

} // namespace lumen::rtc::detail
