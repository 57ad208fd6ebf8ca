#pragma once
// Sessions inside this process (both ends on the test's own sandbox host):
// a test camera shared by a sharer peer connection, viewers connected to it
// in the protocol's order.
#include "session.h"

namespace rtctest {

// A viewer in this process connected to `sharer` in the protocol's order,
// until its renderer has shown a frame (or for at most `frameTimeoutMs`).
struct Viewer {
    lumen::rtc::VideoRenderer renderer;
    lumen::rtc::PeerConnectionPtr pc;
    bool shown = false;

    explicit Viewer(const lumen::rtc::PeerConnectionPtr& sharer, int frameTimeoutMs = 10000)
    {
        testsupport::runTask(renderer.initialize());
        pc = testsupport::runTask(lumen::rtc::PeerConnection::create(pcConfig()));
        testsupport::runTask(pc->addTransceiver(QStringLiteral("video"), lumen::rtc::TransceiverDirection::recvonly));
        testsupport::runTask(pc->addTransceiver(QStringLiteral("audio"), lumen::rtc::TransceiverDirection::recvonly));
        pc->onTrack = [this](const lumen::rtc::TrackEvent& e) {
            if (!e.streams.empty())
                renderer.setSrcObject(e.streams.front());
        };
        std::vector<lumen::rtc::IceCandidate> pending;
        bool offerApplied = false;
        pc->onIceCandidate = [&, sharer](const lumen::rtc::IceCandidate& c) {
            if (offerApplied)
                testsupport::runTask(sharer->addCandidate(c));
            else
                pending.push_back(c);
        };
        auto offer = testsupport::runTask(pc->createOffer());
        testsupport::runTask(pc->setLocalDescription(offer));
        testsupport::waitUntil([&] { return !pending.empty(); }, 5000);
        for (const auto& c : pending)
            testsupport::runTask(sharer->addCandidate(c));
        offerApplied = true;
        testsupport::runTask(sharer->setRemoteDescription(offer));
        auto answer = testsupport::runTask(sharer->createAnswer());
        testsupport::runTask(sharer->setLocalDescription(answer));
        testsupport::runTask(pc->setRemoteDescription(answer));
        shown = testsupport::waitUntil([&] { return renderer.framesRendered() > 0; }, frameTimeoutMs);
        pc->onIceCandidate = nullptr; // the locals above are gone
    }
    // Closes while the renderer still shows the stream.
    void close()
    {
        testsupport::runTask(pc->close());
        renderer.setSrcObject(nullptr);
        testsupport::runTask(renderer.dispose());
    }
};

inline lumen::rtc::StreamPtr testCamera()
{
    lumen::rtc::setTestCameraEnabled(true);
    auto stream = testsupport::runTask(
        lumen::rtc::getUserMedia({{"video", {{"facingMode", "environment"}}}, {"audio", false}}));
    lumen::rtc::setTestCameraEnabled(false);
    return stream;
}

inline lumen::rtc::PeerConnectionPtr sharerOf(const lumen::rtc::StreamPtr& stream)
{
    auto sharer = testsupport::runTask(lumen::rtc::PeerConnection::create(pcConfig()));
    for (const auto& t : stream->getTracks())
        testsupport::runTask(sharer->addTrack(t, stream));
    return sharer;
}

} // namespace rtctest
