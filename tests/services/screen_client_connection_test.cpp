// The viewer connection of ScreenClient against a stand-in sharer on the same
// sandbox host: a real HTTP endpoint on port 1986 whose answers come from a
// real peer connection of the engine, and whose form each test chooses.
#include "lan_hosts.h"
#include "protocol/protocol.h"
#include "services/http_client.h"
#include "services/screen_client.h"
#include "support/async_test.h"
#include "utils/async.h"
#include "utils/log.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <optional>

using namespace lumen;
using testsupport::runTask;
using testsupport::spin;
using testsupport::waitUntil;

namespace {

const QString kPrefix = QStringLiteral("===启动Lumenframe客户端");
const QString kPin = QStringLiteral("246810");

// Answers exchange requests with a peer connection of its own and counts
// candidate requests. How it answers is up to the test.
class StandInSharer : public QObject {
public:
    enum class AnswerForm { text, json, numericSdp };

    StandInSharer()
    {
        auto* tcp = new QTcpServer();
        ok = tcp->listen(QHostAddress::AnyIPv4, protocol::kSignalingPort);
        _http.route(QStringLiteral("/exchange"), QHttpServerRequest::Method::Post,
                    [this](const QHttpServerRequest& r, QHttpServerResponder&& responder) {
                        QPointer<QTcpSocket> socket(responder.socket());
                        detach(exchange(r.body(), socket, std::move(responder)), "stand-in exchange");
                    });
        _http.route(QStringLiteral("/ice"), QHttpServerRequest::Method::Post,
                    [this](const QHttpServerRequest& r, QHttpServerResponder&& responder) {
                        candidates.push_back(protocol::parseJson(r.body()));
                        // The first candidate request fails; the viewer must go on.
                        const bool fail = candidates.size() == 1;
                        responder.write(fail ? QByteArray("Internal Server Error") : QByteArray("ok"), "text/plain",
                                        fail ? QHttpServerResponder::StatusCode::InternalServerError
                                             : QHttpServerResponder::StatusCode::Ok);
                    });
        _http.bind(tcp);
    }

    QCoro::Task<> exchange(QByteArray body, QPointer<QTcpSocket> socket, QHttpServerResponder responder)
    {
        ++exchanges;
        const auto request = protocol::parseJson(body);
        requests.push_back(request);
        QByteArray answer("PIN error");
        auto status = QHttpServerResponder::StatusCode::Forbidden;
        QByteArray mime("text/plain");
        if (protocol::pinMatches(request, kPin)) {
            if (holdAnswerMs > 0) {
                QPointer<StandInSharer> self(this);
                auto holding = sleepFor(std::chrono::milliseconds(holdAnswerMs));
                co_await std::move(holding);
                if (!self)
                    co_return; // the test is over
            }
            rtc::Json configuration = rtc::Json::object();
            configuration["iceServers"] = rtc::Json::array();
            configuration["sdpSemantics"] = "unified-plan";
            auto creating = rtc::PeerConnection::create(configuration);
            pc = co_await std::move(creating);
            rtc::SessionDescription offer;
            offer.sdp = protocol::textOrNull(request, "sdp");
            offer.type = QString::fromLatin1("offer");
            auto applying = pc->setRemoteDescription(offer);
            co_await std::move(applying);
            auto answering = pc->createAnswer();
            const auto local = co_await std::move(answering);
            auto settingLocal = pc->setLocalDescription(local);
            co_await std::move(settingLocal);
            status = QHttpServerResponder::StatusCode::Ok;
            switch (form) {
            case AnswerForm::text:
                answer = protocol::buildExchangeAnswer(*local.sdp, *local.type);
                break;
            case AnswerForm::json:
                answer = protocol::buildExchangeAnswer(*local.sdp, *local.type);
                mime = QByteArray("application/json");
                break;
            case AnswerForm::numericSdp:
                answer = QByteArray(R"({"sdp":5,"type":"answer"})");
                break;
            }
        }
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            responder.write(answer, mime, status);
    }

    ~StandInSharer() override
    {
        if (pc)
            detach(pc->close(), "stand-in close");
    }

    bool ok = false;
    AnswerForm form = AnswerForm::text;
    int holdAnswerMs = 0;
    int exchanges = 0;
    std::vector<protocol::Json> requests;
    std::vector<protocol::Json> candidates;
    rtc::PeerConnectionPtr pc;

private:
    QHttpServer _http;
};

class ClientConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_LAN();
        rtc::initialize();
        sharer = std::make_unique<StandInSharer>();
        ASSERT_TRUE(sharer->ok) << "port 1986 is in use on this host";
        device = DiscoveredDevice{lanhosts::hostIp(qEnvironmentVariableIntValue("LUMEN_LAN_HOST")),
                                  QDateTime::currentDateTime()};
        client = std::make_unique<ScreenClient>([] {});
        ASSERT_TRUE(waitUntil([&] { return ScreenClientSeam(*client).listening(); }));
        log.clear();
    }
    void TearDown() override
    {
        if (client)
            client->dispose();
        client.reset();
        sharer.reset();
        spin(100);
    }

    QStringList connectLines(const QString& ip) const
    {
        return {kPrefix + "接收到 正在连接 " + ip, kPrefix + "正在设置接收端参数",
                kPrefix + "接收到 正在连接 " + ip + " 进行ice处理",
                kPrefix + "接收到 正在连接 " + ip + " 进行exchange交互"};
    }

    std::unique_ptr<StandInSharer> sharer;
    std::unique_ptr<ScreenClient> client;
    DiscoveredDevice device;
    LogRecorder log;
};

TEST_F(ClientConnection, AppliesTheAnswerWhetherItCameAsTextOrDecoded)
{
    for (auto form : {StandInSharer::AnswerForm::text, StandInSharer::AnswerForm::json}) {
        SCOPED_TRACE(form == StandInSharer::AnswerForm::text ? "text" : "json");
        sharer->form = form;
        log.clear();
        runTask(client->connectTo(device, kPin));

        EXPECT_EQ(log.messages("client"), connectLines(device.ip));
        ASSERT_TRUE(ScreenClientSeam(*client).pc());
        const auto remote = ScreenClientSeam(*client).pc()->remoteDescription();
        ASSERT_TRUE(remote.has_value());
        EXPECT_EQ(remote->type, QStringLiteral("answer"));
        EXPECT_NE(ScreenClientSeam(*client).statsTimer(), nullptr);

        // The exchange request: the PIN unchanged and the offer's SDP, which
        // carries no candidates of the viewer.
        const auto& request = sharer->requests.back();
        EXPECT_EQ(protocol::dump(request).left(8), QByteArray(R"({"pin":")"));
        EXPECT_EQ(protocol::textOrNull(request, "pin"), kPin);
        const QString sdp = protocol::textOrNull(request, "sdp").value_or(QString());
        EXPECT_TRUE(sdp.contains(QStringLiteral("m=video"))) << sdp.toStdString();
        EXPECT_LT(sdp.indexOf(QStringLiteral("m=video")), sdp.indexOf(QStringLiteral("m=audio")));
        EXPECT_TRUE(sdp.contains(QStringLiteral("a=recvonly")));
        EXPECT_FALSE(sdp.contains(QStringLiteral("a=candidate"))) << sdp.toStdString();

        // The receiver's sampler: one tick line and one new sample a second.
        const auto before = client->stats->value();
        ASSERT_TRUE(waitUntil([&] { return client->stats->value() != before; }, 3000));
        EXPECT_TRUE(log.contains("========== RTC STATS TICK =========="));
        EXPECT_EQ(client->stats->value()->recvKbps, 0.0) << "the first tick has no rate yet";

        runTask(client->disconnect());
    }
}

TEST_F(ClientConnection, SendsEveryCandidateOnItsOwnAndDropsFailuresSilently)
{
    // Candidates go out while the exchange request still waits for its answer.
    sharer->holdAnswerMs = 800;
    auto attempt = client->connectTo(device, kPin);
    ASSERT_TRUE(waitUntil([&] { return !sharer->candidates.empty(); }, 3000));
    EXPECT_FALSE(ScreenClientSeam(*client).statsTimer()) << "the answer was not held back";
    runTask(std::move(attempt));
    // The stand-in fails the first candidate request; the others still come.
    ASSERT_TRUE(waitUntil([&] { return sharer->candidates.size() >= 2; }, 5000))
        << sharer->candidates.size() << " candidate requests";
    for (const auto& c : sharer->candidates) {
        EXPECT_EQ(protocol::dump(c).left(8), QByteArray(R"({"pin":")"));
        EXPECT_EQ(protocol::textOrNull(c, "pin"), kPin);
        const auto line = protocol::textOrNull(c, "candidate");
        ASSERT_TRUE(line.has_value());
        EXPECT_TRUE(line->startsWith(QStringLiteral("candidate:"))) << line->toStdString();
        EXPECT_TRUE(protocol::integerOrNull(c, "sdpMLineIndex").has_value());
    }
    spin(300);
    EXPECT_EQ(log.messages("client"), connectLines(device.ip)) << "a failed candidate request is not logged";
}

TEST_F(ClientConnection, WrongPinFailsAfterTheExchangeAndLeavesTheAttempt)
{
    const auto statsBefore = client->stats->value();
    try {
        runTask(client->connectTo(device, QStringLiteral("135791")));
        FAIL() << "connectTo succeeded with a wrong PIN";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status, 403);
    }
    EXPECT_EQ(sharer->exchanges, 1);
    EXPECT_EQ(log.messages("client"), connectLines(device.ip));
    EXPECT_EQ(client->stats->value(), statsBefore);
    EXPECT_EQ(ScreenClientSeam(*client).statsTimer(), nullptr);
    EXPECT_EQ(client->remoteStream(), nullptr);
    ASSERT_TRUE(ScreenClientSeam(*client).pc()) << "the failed attempt is kept until the next teardown";

    // A new attempt first closes the one left over: its handlers are gone,
    // so it can post no more candidates.
    const rtc::PeerConnectionPtr leftover = ScreenClientSeam(*client).pc();
    runTask(client->connectTo(device, kPin));
    EXPECT_FALSE(leftover->onIceCandidate);
    EXPECT_FALSE(leftover->onTrack);
    EXPECT_NE(ScreenClientSeam(*client).pc(), leftover);
    EXPECT_NE(ScreenClientSeam(*client).statsTimer(), nullptr);
}

TEST_F(ClientConnection, AnswerWithANumericSdpFailsBeforeTheEngineSeesIt)
{
    sharer->form = StandInSharer::AnswerForm::numericSdp;
    EXPECT_THROW(runTask(client->connectTo(device, kPin)), protocol::ProtocolError);
    ASSERT_TRUE(ScreenClientSeam(*client).pc());
    EXPECT_FALSE(ScreenClientSeam(*client).pc()->remoteDescription().has_value());
    EXPECT_EQ(ScreenClientSeam(*client).statsTimer(), nullptr);
}

TEST_F(ClientConnection, TeardownWhileWaitingEndsTheAttempt)
{
    sharer->holdAnswerMs = 1000;
    auto attempt = client->connectTo(device, kPin);
    ASSERT_TRUE(waitUntil([&] { return sharer->exchanges == 1; }));
    ASSERT_TRUE(ScreenClientSeam(*client).pc());
    const rtc::PeerConnectionPtr pc = ScreenClientSeam(*client).pc();
    runTask(client->disconnect());
    EXPECT_EQ(ScreenClientSeam(*client).pc(), nullptr);
    EXPECT_FALSE(pc->onIceCandidate) << "the dropped connection's handlers are detached";
    EXPECT_ANY_THROW(runTask(std::move(attempt)));
    EXPECT_EQ(ScreenClientSeam(*client).pc(), nullptr) << "the attempt did not bring its connection back";
    EXPECT_EQ(ScreenClientSeam(*client).statsTimer(), nullptr);
    EXPECT_EQ(client->stats->value(), RtcStats::zero());
}

TEST_F(ClientConnection, ATickWhoseFiguresArriveAfterItsSamplerWasReplacedPublishesNothing)
{
    runTask(client->connectTo(device, kPin));
    QPointer<QTimer> first = ScreenClientSeam(*client).statsTimer();
    ASSERT_FALSE(first.isNull());
    int published = 0;
    int ticks = 0;
    int publishedAtRestart = -1;
    int loggedAtRestart = -1;
    // The handlers below end with the test, before what they count (the
    // teardown's disposal publishes the zero sample once more).
    QObject watching;
    QObject::connect(client->stats, &ObservableBase::changed, &watching, [&] { ++published; });
    // Right after a tick of the first sampler has asked for its statistics
    // (its handler runs before this one), the sampler is started anew, and the
    // new one held still until the old tick's figures are in. The engine may
    // answer before the tick even waits: that tick then publishes at once,
    // while its sampler is still the current one, and the next tick is tried.
    QObject::connect(first, &QTimer::timeout, &watching, [&] {
        if (publishedAtRestart >= 0)
            return;
        if (published > ticks++)
            return; // answered at once
        publishedAtRestart = published;
        loggedAtRestart = log.count("RTC STATS TICK");
        ScreenClientSeam(*client).restartStats();
        ScreenClientSeam(*client).statsTimer()->stop();
    });
    ASSERT_TRUE(waitUntil([&] { return publishedAtRestart >= 0; }, 20000))
        << ticks << " ticks, all answered before they waited";
    EXPECT_TRUE(first.isNull()) << "the old sampler's timer is gone";
    QPointer<QTimer> second = ScreenClientSeam(*client).statsTimer();
    ASSERT_FALSE(second.isNull());
    // The engine answers statistics requests in the order they were made: once
    // one asked now has its answer, and the events posted meanwhile are
    // delivered, the old tick has had its figures.
    const rtc::PeerConnectionPtr pc = ScreenClientSeam(*client).pc();
    ASSERT_TRUE(pc);
    const std::vector<rtc::StatsReport> reports = runTask(pc->getStats());
    EXPECT_FALSE(reports.empty());
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(published, publishedAtRestart) << "the replaced sampler's tick published its sample";
    EXPECT_EQ(log.count("RTC STATS TICK"), loggedAtRestart);
    // The new sampler works: its first tick comes a second after it starts.
    second->start();
    ASSERT_TRUE(waitUntil([&] { return published == publishedAtRestart + 1; }, 10000));
    EXPECT_EQ(log.count("RTC STATS TICK"), loggedAtRestart + 1);
}

TEST_F(ClientConnection, DisconnectIsSafeToRepeatAndPublishesTheZeroSample)
{
    runTask(client->disconnect()); // nothing to drop
    client->stats->set(makeStats(0.0, 12.5, 30));
    runTask(client->disconnect());
    EXPECT_EQ(client->stats->value(), RtcStats::zero());
    runTask(client->connectTo(device, kPin));
    runTask(client->disconnect());
    runTask(client->disconnect());
    EXPECT_EQ(ScreenClientSeam(*client).pc(), nullptr);
    EXPECT_EQ(ScreenClientSeam(*client).statsTimer(), nullptr);
    EXPECT_EQ(client->stats->value(), RtcStats::zero());
    EXPECT_EQ(client->remoteStream(), nullptr);
    EXPECT_EQ(log.messages("client"), connectLines(device.ip)) << "disconnect logs nothing";
}

} // namespace

namespace {

// A sharer on another host of the LAN that accepts connections on port 1986
// and never answers.
class SilentSharer {
public:
    explicit SilentSharer(int host)
        : _run(lanhosts::startOn(host, QStringLiteral(LUMEN_SILENT_PEER), {}))
    {
        QObject::connect(_run.get(), &QProcess::readyReadStandardOutput,
                         [this] { _out += _run->readAllStandardOutput(); });
        ready = waitUntil([&] { return _out.contains("READY\n"); }, 10000);
        ip = lanhosts::hostIp(host);
    }
    ~SilentSharer()
    {
        _run->closeWriteChannel();
        if (!_run->waitForFinished(5000))
            _run->kill();
    }
    int count(const char* word) const { return static_cast<int>(_out.count(QByteArray(word) + ' ')); }
    int accepted() const { return count("ACCEPTED"); }
    int closed() const { return count("CLOSED"); }

    bool ready = false;
    QString ip;

private:
    std::unique_ptr<QProcess> _run;
    QByteArray _out;
};

int otherHost() { return qEnvironmentVariable("LUMEN_LAN_HOST") == QLatin1String("1") ? 2 : 1; }

// Runs a connection attempt without waiting for it; records how it ended.
struct Attempt {
    bool done = false;
    std::optional<HttpError::Kind> httpError; // set when it failed with an HTTP error
    bool otherError = false;
};
void start(ScreenClient& client, DiscoveredDevice device, QString pin, Attempt& a)
{
    detach(
        [](ScreenClient& c, DiscoveredDevice d, QString p, Attempt& a) -> QCoro::Task<> {
            try {
                auto connecting = c.connectTo(d, p);
                co_await std::move(connecting);
            } catch (const HttpError& e) {
                a.httpError = e.kind;
            } catch (...) {
                a.otherError = true;
            }
            a.done = true;
        }(client, std::move(device), std::move(pin), a),
        "attempt");
}

} // namespace

// A sharer that takes the connection and never answers fails the attempt
// once the exchange's time limit has passed; every connection to it is
// closed again.
TEST_F(ClientConnection, ASilentSharerFailsTheAttemptAtTheTimeLimit)
{
    SilentSharer silent(otherHost());
    ASSERT_TRUE(silent.ready);
    Attempt attempt;
    start(*client, DiscoveredDevice{silent.ip, QDateTime::currentDateTime()}, kPin, attempt);
    ASSERT_TRUE(waitUntil([&] { return attempt.done; }, 60000)) << "the attempt never ended";
    EXPECT_EQ(attempt.httpError, HttpError::Kind::timedOut);
    EXPECT_EQ(log.messages("client"), connectLines(silent.ip));
    EXPECT_EQ(ScreenClientSeam(*client).statsTimer(), nullptr);
    // Candidate requests end at their own limit.
    EXPECT_TRUE(waitUntil([&] { return ScreenClientSeam(*client).pendingRequests() == 0; }, 30000));
    EXPECT_GE(silent.accepted(), 1);
    EXPECT_TRUE(waitUntil([&] { return silent.closed() == silent.accepted(); }, 10000))
        << silent.accepted() << " accepted, " << silent.closed() << " closed";
}

// disconnect and dispose end an attempt that waits for its sharer at once:
// its requests are aborted (their connections closed) and the attempt fails
// without waiting for a time limit.
TEST_F(ClientConnection, TeardownCancelsAnAttemptThatWaitsForItsSharer)
{
    struct Case {
        const char* what;
        std::function<void(ScreenClient&)> teardown;
    };
    const Case cases[] = {
        {"disconnect", [](ScreenClient& c) { runTask(c.disconnect()); }},
        {"dispose", [](ScreenClient& c) { c.dispose(); }},
    };
    SilentSharer silent(otherHost());
    ASSERT_TRUE(silent.ready);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!client) {
            client = std::make_unique<ScreenClient>([] {});
            ASSERT_TRUE(waitUntil([&] { return ScreenClientSeam(*client).listening(); }));
        }
        log.clear();
        const int acceptedBefore = silent.accepted();
        Attempt attempt;
        start(*client, DiscoveredDevice{silent.ip, QDateTime::currentDateTime()}, kPin, attempt);
        ASSERT_TRUE(waitUntil([&] { return log.contains("进行exchange交互") && silent.accepted() > acceptedBefore; }));
        ASSERT_GE(ScreenClientSeam(*client).pendingRequests(), 1);

        c.teardown(*client);
        EXPECT_EQ(ScreenClientSeam(*client).pendingRequests(), 0) << "a request went on after the teardown";
        EXPECT_EQ(ScreenClientSeam(*client).pc(), nullptr);
        ASSERT_TRUE(waitUntil([&] { return attempt.done; }, 60000));
        EXPECT_FALSE(attempt.httpError.has_value()) << "the attempt ended by its request, not by the teardown";
        EXPECT_TRUE(attempt.otherError);
        EXPECT_EQ(ScreenClientSeam(*client).pc(), nullptr) << "the attempt brought its connection back";
        EXPECT_TRUE(waitUntil([&] { return silent.closed() == silent.accepted(); }, 10000));
        if (std::string(c.what) == "dispose") {
            client.reset();
        }
    }
}
