// Random and truncated bodies against both signalling handlers: every answer
// is one of the route's answers, nothing crashes, the endpoint keeps serving.
// LUMEN_FUZZ_SEED and LUMEN_FUZZ_ITERATIONS widen a run by hand.
#include "http_probe.h"
#include "lan_env.h"
#include "server_probe.h"
#include "server_test_print.h"
#include "support/async_test.h"

#include "protocol/protocol.h"

#include <gtest/gtest.h>
#include <random>

using namespace lumen;
using namespace testsupport;

namespace {

// A complete offer with one receive-only H264 video section, so a body that stays intact gets past
// the parsing and the PIN and reaches the engine.
const char* kOffer =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n";

// Makes request bodies from sound to broken. All randomness comes from the one generator, so a
// seed and the same sequence of calls repeat the same bodies; adding, removing or reordering a
// pick() changes every later body of a seed.
class BodyMaker {
public:
    BodyMaker(std::uint32_t seed, QByteArray pin) : _rng(seed), _pin(std::move(pin)) {}

    QByteArray make(bool exchange)
    {
        // Six equally likely kinds; the last returns a good body untouched, so the deeper steps of
        // the handlers are reached too.
        switch (pick(6)) {
        case 0: return randomBytes(pick(300));
        case 1: { // a good body cut short
            const QByteArray good = goodBody(exchange);
            // pick() stays below the size, so at least the closing brace is lost and the result is
            // never a whole object; it may be empty.
            return good.left(pick(int(good.size())));
        }
        case 2: return withMember(exchange, randomJson(3));
        case 3: { // bytes flipped
            QByteArray b = goodBody(exchange);
            // One to four positions. The same one can be hit twice, and the new byte may equal the
            // old, so the body can still be valid.
            for (int i = pick(4) + 1; i > 0; --i)
                b[pick(int(b.size()))] = char(pick(256));
            return b;
        }
        case 4: return oddity();
        default: return goodBody(exchange);
        }
    }

private:
    // Gives 0 to n-1, so pick(6) gives 0 to 5. For n of 0 or less it returns 0 without drawing,
    // because a distribution whose upper bound is below its lower one is undefined.
    int pick(int n) { return n <= 0 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(_rng); }

    QByteArray randomBytes(int n)
    {
        QByteArray b(n, '\0');
        for (char& c : b)
            c = char(pick(256));
        return b;
    }

    QByteArray goodBody(bool exchange)
    {
        protocol::Json j = protocol::Json::object();
        // About one body in four carries a wrong PIN, which drives the refusal; the others pass
        // the PIN check.
        j["pin"] = pick(4) == 0 ? "000000" : _pin.toStdString();
        if (exchange) {
            j["sdp"] = kOffer;
        } else {
            j["candidate"] = "candidate:1 1 UDP 2122252543 10.77.250.9 " + std::to_string(40000 + pick(1000)) + " typ host";
            j["sdpMid"] = "0";
            j["sdpMLineIndex"] = 0;
        }
        return QByteArray::fromStdString(j.dump());
    }

    // Depth bounds the recursion: at 0 only the seven scalar kinds can be drawn, so a call with 3
    // nests at most three containers, each with up to three members.
    protocol::Json randomJson(int depth)
    {
        switch (pick(depth > 0 ? 9 : 7)) {
        case 0: return nullptr;
        case 1: return pick(2) == 0;
        // The default range runs from 0 to the largest 64-bit value, so no negative numbers come
        // from here.
        case 2: return std::int64_t(std::uniform_int_distribution<std::int64_t>()(_rng));
        case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(_rng);
        // The real PIN can thus also land in a member where it does not belong.
        case 4: return _pin.toStdString();
        case 5: return std::string(randomBytes(pick(20)).toStdString()); // maybe invalid UTF-8
        case 6: return "candidate:" + std::to_string(pick(1000));
        case 7: {
            protocol::Json a = protocol::Json::array();
            for (int i = pick(4); i > 0; --i)
                a.push_back(randomJson(depth - 1));
            return a;
        }
        default: {
            protocol::Json o = protocol::Json::object();
            for (int i = pick(4); i > 0; --i)
                o[std::to_string(i)] = randomJson(depth - 1);
            return o;
        }
        }
    }

    // Gives one random member of a good body an arbitrary value. "type" is not part of a good
    // body, so choosing it adds a member instead of replacing one.
    QByteArray withMember(bool exchange, protocol::Json value)
    {
        static const char* exchangeMembers[] = {"pin", "sdp", "type"};
        static const char* candidateMembers[] = {"pin", "candidate", "sdpMid", "sdpMLineIndex"};
        protocol::Json j = protocol::parseJson(goodBody(exchange));
        j[exchange ? exchangeMembers[pick(3)] : candidateMembers[pick(4)]] = std::move(value);
        try {
            return QByteArray::fromStdString(j.dump());
        } catch (...) { // invalid UTF-8 text: write the raw bytes instead
            // The strict dump throws on invalid UTF-8. The ignoring one leaves the offending bytes
            // out, and the lone 0xC3 after the closing brace makes the body invalid again.
            return QByteArray::fromStdString(j.dump(-1, ' ', false, protocol::Json::error_handler_t::ignore)) + "\xc3";
        }
    }

    QByteArray oddity()
    {
        switch (pick(8)) {
        case 0: return QByteArray(100000, '[') ; // deep nesting, unterminated
        // Balanced and therefore valid JSON, but an array rather than an object.
        case 1: return QByteArray(20000, '[') + QByteArray(20000, ']');
        // 1e400 is beyond the range of a double.
        case 2: return "{\"pin\":\"" + _pin + "\",\"sdpMLineIndex\":1e400,\"candidate\":\"c\",\"sdpMid\":\"0\"}";
        // This integer is larger than any 64-bit one, which ends at about 1.8e19 even without a
        // sign.
        case 3: return "{\"pin\":\"" + _pin + "\",\"sdpMLineIndex\":99999999999999999999,\"candidate\":\"c\",\"sdpMid\":\"0\"}";
        case 4: return "{\"pin\":\"\\u0034" + _pin.mid(1) + "\",\"sdp\":\"\\ud800\"}";
        // The same key twice, with the right PIN first and a wrong one second.
        case 5: return "{\"pin\":\"" + _pin + "\",\"pin\":\"0\",\"sdp\":null}";
        // A UTF-8 byte order mark in front of a body that fits either route, not necessarily the
        // one it is sent to.
        case 6: return QByteArray("\xef\xbb\xbf") + goodBody(pick(2) == 0);
        // Large, yet below the 256 KiB body limit that the request reader's tests check.
        default: return "{\"pin\":\"" + _pin + "\",\"sdp\":\"" + QByteArray(200000, 'a') + "\"}";
        }
    }

    std::mt19937 _rng;
    QByteArray _pin;
};

// A parse error counts as "no", so broken text and valid arrays, numbers or null give the same
// answer.
bool isJsonObject(const QByteArray& body)
{
    try {
        return protocol::parseJson(body).is_object();
    } catch (...) {
        return false;
    }
}

std::uint32_t seed()
{
    // The fixed default makes ordinary runs repeatable. A variable that holds no number reads as
    // 0.
    return qEnvironmentVariableIsSet("LUMEN_FUZZ_SEED") ? qEnvironmentVariableIntValue("LUMEN_FUZZ_SEED") : 1986u;
}

int iterations(int normal)
{
    return qEnvironmentVariableIsSet("LUMEN_FUZZ_ITERATIONS") ? qEnvironmentVariableIntValue("LUMEN_FUZZ_ITERATIONS")
                                                              : normal;
}

} // namespace

TEST(ServerLanFuzz, HandlersAnswerEveryRandomBodyWithOneOfTheirAnswers)
{
    if (lanHost().isEmpty())
        GTEST_SKIP() << "needs the sandbox LAN: the engine may act on candidates";
    rtc::initialize();
    ScreenServer server;
    server.pin = QStringLiteral("731946");
    std::int64_t clock = 1;
    // Each reading is 61,000 further than the last, so the throttle sees widely spaced attempts.
    // Status 429 is not among the answers accepted below.
    ScreenServerSeam(server).setThrottleClock([&clock] { return clock += 61'000; });
    runTask(ScreenServerSeam(server).openConnection());

    BodyMaker maker(seed(), "731946");
    std::map<int, int> seen;
    const int n = iterations(4000);
    for (int i = 0; i < n; ++i) {
        const bool exchange = i % 2 == 0;
        const QByteArray body = maker.make(exchange);
        SignalRequest request{body, i % 7 == 0 ? "application/json; charset=\"latin1\"" : "application/json",
                              QHostAddress(quint32(0x0A000001u + i % 50))};
        int status = 0;
        QByteArray answer;
        try {
            const SignalAnswer a = runTask(exchange ? ScreenServerSeam(server).exchange(request)
                                                    : ScreenServerSeam(server).candidate(request));
            status = a.status;
            answer = a.body;
        } catch (const std::exception&) {
            // A handler that throws is counted as a 500, the same as one that answers it.
            status = 500;
        }
        // Packs status and route into one key: 403 on the exchange is 4031, 200 on the candidate
        // route is 2000. The printout below unpacks it with / 10 and % 10.
        seen[status * 10 + exchange]++;
        // Shows at most the first 200 bytes. To get the whole body back, run the same seed up to
        // this iteration, since each body depends on the draws before it.
        SCOPED_TRACE(QString("seed %1 iteration %2 body %3").arg(seed()).arg(i).arg(QString::fromUtf8(body.left(200).toHex())).toStdString());
        if (exchange) {
            // (503: the bodies come from 50 addresses, and at most 8 are viewers at once)
            ASSERT_TRUE(status == 200 || status == 403 || status == 500 || status == 503) << status;
            if (status == 403) {
                ASSERT_EQ(answer, "PIN error");
            }
            if (status == 503) {
                ASSERT_EQ(answer, "Too Many Viewers");
            }
        } else {
            ASSERT_TRUE(status == 200 || status == 500) << status;
            if (status == 200) {
                ASSERT_EQ(answer, "ok");
            }
        }
        // Requests with the other charset are left out, because their bytes may be read
        // differently than isJsonObject() reads them.
        if (!isJsonObject(body) && request.contentType == "application/json") {
            ASSERT_EQ(status, 500) << "a body that is not a JSON object never gets past the parse";
        }
    }
    for (const auto& [key, count] : seen)
        std::printf("[fuzz] %s %d: %d\n", key % 10 ? "exchange" : "candidate", key / 10, count);
    // Both routes were driven past the PIN into their deeper steps.
    EXPECT_GT(seen[5001], 0);
    EXPECT_GT(seen[5000], 0);
    EXPECT_GT(seen[4031], 0);
    EXPECT_GT(seen[2000], 0);
    // The viewers' connections (the first one is the one set above) all go.
    runTask(server.stop());
    EXPECT_EQ(ScreenServerSeam(server).pc(), nullptr);
    EXPECT_EQ(ScreenServerSeam(server).viewers(), 0u);
}

TEST(ServerLanFuzz, EndpointKeepsServingThroughRandomAndTruncatedRequests)
{
    if (lanHost().isEmpty())
        GTEST_SKIP() << "needs the sandbox LAN (listens on 0.0.0.0)";
    rtc::initialize();
    const QString ip = lanHostIp(1);
    ScreenServer server;
    server.pin = QStringLiteral("731946");
    std::int64_t clock = 1;
    ScreenServerSeam(server).setThrottleClock([&clock] { return clock += 61'000; });
    runTask(ScreenServerSeam(server).openConnection());
    runTask(ScreenServerSeam(server).serve());

    // Another seed than in the test above, so the bodies differ. The cuts and noise below use a
    // generator of their own and do not shift the sequence of bodies.
    BodyMaker maker(seed() + 1, "731946");
    std::mt19937 rng(seed());
    const int n = iterations(400);
    for (int i = 0; i < n; ++i) {
        const bool exchange = i % 2 == 0;
        const QByteArray body = maker.make(exchange);
        const QByteArray full = postRequest(exchange ? "/exchange" : "/ice", body);
        switch (rng() % 4) {
        case 0: // the request cut anywhere, then the connection dropped
            // The length runs from 0 to the full size, so now and then the complete request is
            // sent before the drop.
            rawHttp(ip, protocol::kSignalingPort, full.left(qsizetype(rng() % (full.size() + 1))), 2000, true);
            break;
        case 1: { // a body longer than announced is followed by garbage
            const HttpResult r = rawHttp(ip, protocol::kSignalingPort, full + QByteArray(int(rng() % 64), 'x'), 3000);
            EXPECT_TRUE(r.status == 200 || r.status == 403 || r.status == 500 || r.status == 0) << r.status;
            break;
        }
        case 2: { // raw noise instead of HTTP
            // Up to 399 bytes. The result is ignored; whether the endpoint survived shows in the
            // regular check below.
            QByteArray noise(int(rng() % 400), '\0');
            for (char& c : noise)
                c = char(rng());
            rawHttp(ip, protocol::kSignalingPort, noise, 300, true);
            break;
        }
        default: {
            const HttpResult r = rawHttp(ip, protocol::kSignalingPort, full, 5000);
            // 503 is not accepted here, unlike in the handler test with its 50 sender addresses.
            ASSERT_TRUE(r.status == 200 || r.status == 403 || r.status == 500) << i << " " << r.status;
        }
        }
        // Runs after requests 24, 49, 74 and so on, which makes 16 checks in a normal run of 400.
        if (i % 25 == 24) { // still serving
            // The PIN is wrong, yet a null candidate is answered with "ok", so this check does not
            // depend on the PIN or on an earlier request.
            const HttpResult ok = rawHttp(ip, protocol::kSignalingPort,
                                          postRequest("/ice", R"({"pin":"1","candidate":null,"sdpMid":null,"sdpMLineIndex":null})"));
            ASSERT_EQ(ok.status, 200) << "after request " << i;
            ASSERT_EQ(ok.body, "ok");
            ASSERT_EQ(rawHttp(ip, protocol::kSignalingPort, getRequest("/x")).status, 404);
        }
    }
    runTask(server.stop());
}
