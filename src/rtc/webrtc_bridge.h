#pragma once
// Between webrtcbin and the engine's coroutines: its promises, awaited on
// the Qt thread, and session descriptions in its form.
#include "rtc/gst_util.h"
#include "rtc/rtc.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace lumen::rtc::detail {

// A promise's outcome: replied (with or without a structure) or not at all.
struct Reply {
    bool replied = false;
    std::shared_ptr<GstStructure> structure;
    GstStructure* get() const { return structure.get(); }
};
using ReplyCompletion = gst::Completion<Reply>;

// A promise whose reply travels to the awaiting coroutine.
GstPromise* promiseFor(const std::shared_ptr<ReplyCompletion>& completion);
// Throws the engine's reason when a reply carries an error (or is missing).
void throwIfFailed(const Reply& reply, const char* what);

QString sdpText(const GstWebRTCSessionDescription* desc);
const char* typeName(GstWebRTCSDPType t);

struct DescriptionFree {
    void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

// The description in webrtcbin's form; throws the engine's error for one
// without a usable type or SDP.
DescriptionPtr toGst(const SessionDescription& d);

// The description a reply of create-offer or create-answer carries under
// `field` ("offer", "answer"); throws the engine's error when there is none.
SessionDescription describedIn(const Reply& reply, const char* field);

// Whether an offer comes from another remote peer connection than the
// current remote description: other ICE credentials or certificate.
bool fromAnotherSession(const GstSDPMessage* offer, const SessionDescription& current);

// Adds a transceiver that receives `kind` ("video" or "audio") in the
// codecs the engine decodes.
void addReceivingTransceiver(GstElement* webrtc, const QString& kind, TransceiverDirection direction);

// Each m-line's a=mid (its index where it has none).
std::vector<QString> mediaIds(const GstSDPMessage* sdp);
// The first a=<name> of the session, else of its first m-line that has one.
QString sdpAttribute(const GstSDPMessage* sdp, const char* name);
// The candidate lines ("candidate:…") of each m-line.
std::vector<QStringList> sdpCandidates(const GstSDPMessage* sdp);

// The candidates of each m-line of webrtcbin's local description, once its
// gathering is complete or `limit` has passed; none once `closed` says so.
QCoro::Task<std::vector<QStringList>> localCandidates(gst::ElementRef webrtc, std::function<bool()> closed,
                                                      std::chrono::milliseconds limit);

// The m-line a remote candidate is for: its index, else its mid among the
// remote description's `mids` (or a mid that is a number). Throws the
// engine's error for one that names neither.
guint candidateMLine(const IceCandidate& candidate, const std::vector<QString>& mids);

// With the engine's debug lines on, each change of webrtcbin's gathering,
// ICE and connection states as a moment (see logMoment).
void logStateChanges(GstElement* webrtc, std::vector<gst::SignalConnection>& connections);

GstWebRTCRTPTransceiverDirection toGst(TransceiverDirection direction);
PeerConnectionState fromGst(GstWebRTCPeerConnectionState state);

} // namespace lumen::rtc::detail
