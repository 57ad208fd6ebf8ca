// lan_peer: the far side of the sharer's LAN tests, run on another sandbox host.
//
//   lan_peer listen <ms>                 prints "<epoch ms> <source> <payload>" for every
//                                        datagram on UDP 8888 during <ms>
//   lan_peer post <url> <body> <count> [first]
//                                        sends the body <count> times, prints
//                                        "<status> <body>" per answer; "%n" in the body
//                                        becomes first, first + 1, ... (default 100000)
//   lan_peer hold <ip> <count> <ms>      opens <count> connections to port 1986 and sends
//                                        nothing; after 1.5 s prints "open <k>", the number
//                                        the sharer has not closed, and again at the end
//   lan_peer view <ip> <pin> <frames> <ms>
//                                        connects as a viewer (receive-only video and
//                                        audio, candidates trickled as they come, then
//                                        the exchange), prints "frames <n> <w>x<h>" once
//                                        <frames> frames were decoded; exit 1 on timeout.
//                                        With LAN_PEER_SOUND=1 it has a sound server of
//                                        its own and then prints "sound left 440=<level>
//                                        880=<level> 1000=<level> rms=<level> right ...",
//                                        what its output played over 1.5 s
//   lan_peer watch <ip> <pin>            connects as `view` does and keeps watching until
//                                        its standard input closes (then closes its peer
//                                        connection, prints "left" and ends); prints
//                                        "exchange <status> <body>", "state <state>" at each
//                                        change and "decoded <n>" (frames decoded so far)
//                                        every 250 ms, "candidates <n>" as it sends them
//   lan_peer offer <ip> <pin>            makes a real offer, posts the exchange, prints
//                                        "<status> <body>" and ends without connecting
#include "http_probe.h"
#include "protocol/protocol.h"
#include "support/sound_server.h"
#include "rtc/rtc.h"
#include "utils/async.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <QUdpSocket>
#include <QUrl>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

using namespace lumen;

namespace {

void out(const QString& line)
{
    std::fputs((line + '\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

int listen(int ms)
{
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, protocol::kDiscoveryPort,
                     QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        out("bind failed: " + socket.errorString());
        return 2;
    }
    out("listening");
    QObject::connect(&socket, &QUdpSocket::readyRead, [&] {
        while (socket.hasPendingDatagrams()) {
            QByteArray data(int(socket.pendingDatagramSize()), '\0');
            QHostAddress from;
            socket.readDatagram(data.data(), data.size(), &from);
            out(QString::number(QDateTime::currentMSecsSinceEpoch()) + ' ' + from.toString() + ' ' +
                QString::fromUtf8(data));
        }
    });
    testsupport::spin(ms);
    return 0;
}

int post(const QUrl& url, const QByteArray& body, int count, int first)
{
    for (int i = 0; i < count; ++i) {
        QByteArray b = body;
        b.replace("%n", QByteArray::number(first + i));
        const auto r = testsupport::rawHttp(url.host(), quint16(url.port(80)),
                                            testsupport::postRequest(url.path().toUtf8(), b));
        out(QString::number(r.status) + ' ' + QString::fromUtf8(r.body));
    }
    return 0;
}

int hold(const QString& ip, int count, int ms)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(ip, protocol::kSignalingPort);
    }
    auto openNow = [&] {
        int open = 0;
        for (const auto& s : sockets)
            open += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return open;
    };
    // Reports the number of open connections each time it changes, so that
    // the far side can wait for the count it expects.
    QElapsedTimer clock;
    clock.start();
    int reported = -1;
    while (clock.elapsed() < ms) {
        testsupport::spin(50);
        const int open = openNow();
        if (open != reported)
            out(QStringLiteral("open %1").arg(reported = open));
    }
    return 0;
}

int view(const QString& ip, const QString& pin, int wantFrames, int ms)
{
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<testsupport::PrivateSoundServer> sound;
    if (qEnvironmentVariableIntValue("LAN_PEER_SOUND") == 1) {
        sound = std::make_unique<testsupport::PrivateSoundServer>();
        if (!sound->ok()) {
            out("no sound server");
            return 1;
        }
    }
    rtc::initialize();
    rtc::VideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    const rtc::Json config = {{"iceServers", rtc::Json::array()}, {"sdpSemantics", "unified-plan"}};
    auto pc = QCoro::waitFor(rtc::PeerConnection::create(config));

    int candidatesSent = 0;
    pc->onIceCandidate = [&](const rtc::IceCandidate& c) {
        ++candidatesSent;
        const QByteArray body = protocol::buildCandidateRequest(pin, {c.candidate, c.sdpMid, c.sdpMLineIndex});
        // Sent at once, without waiting for the exchange.
        QTimer::singleShot(0, [ip, body] {
            testsupport::rawHttp(ip, protocol::kSignalingPort, testsupport::postRequest("/ice", body));
        });
    };
    pc->onTrack = [&](const rtc::TrackEvent& e) {
        if (e.track && e.track->kind() == QLatin1String("video") && !e.streams.empty())
            renderer.setSrcObject(e.streams.front());
    };
    QCoro::waitFor(pc->addTransceiver("video", rtc::TransceiverDirection::recvonly));
    QCoro::waitFor(pc->addTransceiver("audio", rtc::TransceiverDirection::recvonly));
    const rtc::SessionDescription offer = QCoro::waitFor(pc->createOffer());
    QCoro::waitFor(pc->setLocalDescription(offer));

    const auto r = testsupport::rawHttp(ip, protocol::kSignalingPort,
                                        testsupport::postRequest("/exchange", protocol::buildExchangeRequest(
                                                                                  pin, offer.sdp.value_or(""))),
                                        15000);
    const qint64 answeredMs = clock.elapsed();
    out(QStringLiteral("exchange %1 %2").arg(r.status).arg(QString::fromUtf8(r.contentType)));
    if (r.status != 200)
        return 1;
    const auto answer = protocol::parseExchangeAnswer(protocol::parseJson(r.body));
    QCoro::waitFor(pc->setRemoteDescription({answer.sdp, answer.type}));

    qint64 firstFrameMs = -1;
    QObject::connect(&renderer, &rtc::VideoRenderer::frameChanged, [&] {
        if (firstFrameMs < 0)
            firstFrameMs = clock.elapsed();
    });
    const bool ok = testsupport::waitUntil([&] { return renderer.framesRendered() >= std::uint64_t(wantFrames); }, ms);
    out(QStringLiteral("timing answer %1 ms, first frame %2 ms after the viewer started").arg(answeredMs).arg(firstFrameMs));
    const QImage frame = renderer.currentFrame();
    out(QStringLiteral("candidates %1").arg(candidatesSent));
    out(QStringLiteral("frames %1 %2x%3").arg(renderer.framesRendered()).arg(frame.width()).arg(frame.height()));
    if (sound && ok) {
        const auto played = sound->record(1500);
        QString line = QStringLiteral("sound");
        for (int c = 0; c < 2; ++c) {
            line += c == 0 ? QStringLiteral(" left") : QStringLiteral(" right");
            for (const int hz : {440, 880, 1000})
                line += QStringLiteral(" %1=%2").arg(hz).arg(testsupport::toneLevel(played, c, hz), 0, 'f', 4);
            line += QStringLiteral(" rms=%1").arg(testsupport::rmsLevel(played, c), 0, 'f', 4);
        }
        out(line);
    }
    // Keep the connection a while so the sharer measures a rate.
    testsupport::spin(qEnvironmentVariableIntValue("LAN_PEER_HOLD_MS") > 0 ? qEnvironmentVariableIntValue("LAN_PEER_HOLD_MS") : 2500);
    QCoro::waitFor(pc->close());
    QCoro::waitFor(renderer.dispose());
    return ok ? 0 : 1;
}

int watch(const QString& ip, const QString& pin)
{
    rtc::initialize();
    rtc::VideoRenderer renderer;
    QCoro::waitFor(renderer.initialize());
    const rtc::Json config = {{"iceServers", rtc::Json::array()}, {"sdpSemantics", "unified-plan"}};
    auto pc = QCoro::waitFor(rtc::PeerConnection::create(config));
    int candidates = 0;
    pc->onIceCandidate = [&](const rtc::IceCandidate& c) {
        const QByteArray body = protocol::buildCandidateRequest(pin, {c.candidate, c.sdpMid, c.sdpMLineIndex});
        QTimer::singleShot(0, [ip, body, &candidates] {
            const auto r = testsupport::rawHttp(ip, protocol::kSignalingPort, testsupport::postRequest("/ice", body));
            if (r.status == 200)
                out(QStringLiteral("candidates %1").arg(++candidates));
        });
    };
    pc->onTrack = [&](const rtc::TrackEvent& e) {
        if (e.track && e.track->kind() == QLatin1String("video") && !e.streams.empty())
            renderer.setSrcObject(e.streams.front());
    };
    pc->onConnectionStateChange = [](rtc::PeerConnectionState s) { out("state " + rtc::toString(s)); };
    QCoro::waitFor(pc->addTransceiver("video", rtc::TransceiverDirection::recvonly));
    QCoro::waitFor(pc->addTransceiver("audio", rtc::TransceiverDirection::recvonly));
    const rtc::SessionDescription offer = QCoro::waitFor(pc->createOffer());
    QCoro::waitFor(pc->setLocalDescription(offer));
    const auto r = testsupport::rawHttp(ip, protocol::kSignalingPort,
                                        testsupport::postRequest("/exchange", protocol::buildExchangeRequest(
                                                                                  pin, offer.sdp.value_or(""))),
                                        30000);
    out(QStringLiteral("exchange %1 %2").arg(r.status).arg(r.status == 200 ? QStringLiteral("answer")
                                                                             : QString::fromUtf8(r.body)));
    if (r.status == 200) {
        const auto answer = protocol::parseExchangeAnswer(protocol::parseJson(r.body));
        QCoro::waitFor(pc->setRemoteDescription({answer.sdp, answer.type}));
    }
    bool leaving = false;
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[64];
        if (::read(0, buf, sizeof buf) <= 0) {
            input.setEnabled(false);
            leaving = true;
        }
    });
    std::uint64_t reported = ~std::uint64_t(0);
    while (!leaving) {
        testsupport::spin(250);
        if (renderer.framesRendered() != reported)
            out(QStringLiteral("decoded %1").arg(reported = renderer.framesRendered()));
    }
    QCoro::waitFor(pc->close());
    QCoro::waitFor(renderer.dispose());
    out("left");
    return 0;
}

int offerOnly(const QString& ip, const QString& pin)
{
    rtc::initialize();
    const rtc::Json config = {{"iceServers", rtc::Json::array()}, {"sdpSemantics", "unified-plan"}};
    auto pc = QCoro::waitFor(rtc::PeerConnection::create(config));
    QCoro::waitFor(pc->addTransceiver("video", rtc::TransceiverDirection::recvonly));
    QCoro::waitFor(pc->addTransceiver("audio", rtc::TransceiverDirection::recvonly));
    const rtc::SessionDescription offer = QCoro::waitFor(pc->createOffer());
    QCoro::waitFor(pc->close());
    const auto r = testsupport::rawHttp(ip, protocol::kSignalingPort,
                                        testsupport::postRequest("/exchange", protocol::buildExchangeRequest(
                                                                                  pin, offer.sdp.value_or(""))),
                                        30000);
    out(QStringLiteral("%1 %2").arg(r.status).arg(r.status == 200 ? QStringLiteral("answer") : QString::fromUtf8(r.body)));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == "listen")
        return listen(args.value(2).toInt());
    if (mode == "post")
        return post(QUrl(args.value(2)), args.value(3).toUtf8(), args.value(4, "1").toInt(),
                    args.value(5, "100000").toInt());
    if (mode == "hold")
        return hold(args.value(2), args.value(3).toInt(), args.value(4).toInt());
    if (mode == "view")
        return view(args.value(2), args.value(3), args.value(4).toInt(), args.value(5).toInt());
    if (mode == "offer")
        return offerOnly(args.value(2), args.value(3));
    if (mode == "watch")
        return watch(args.value(2), args.value(3));
    out("usage: lan_peer listen|post|hold|view|watch|offer ...");
    return 2;
}
