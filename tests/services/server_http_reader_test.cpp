// The bounded HTTP request reader on its own: framing, limits, persistence.
#include "services/http_request_reader.h"
#include "services/signaling_endpoint.h"

#include <gtest/gtest.h>

using namespace lumen;
using Status = HttpRequestReader::Status;

namespace {

// Feeds the bytes in pieces of `piece`, as long as the reader wants them.
Status feedAll(HttpRequestReader& r, const QByteArray& bytes, qsizetype piece = HttpRequestReader::readChunk)
{
    // First takes up what the reader still holds from earlier calls. This lets a test call the
    // helper several times within one request body.
    Status s = r.resume();
    // Stops at the first status other than needMore, so the remaining pieces are not fed once a
    // request is complete or refused.
    for (qsizetype at = 0; at < bytes.size() && s == Status::needMore; at += piece) {
        if (!r.wantsBytes())
            break;
        // mid() clips at the end: 10 bytes in pieces of 7 arrive as 7 and 3.
        s = r.feed(bytes.mid(at, piece));
    }
    return s;
}

// Extra header lines go directly before the blank line, so each must bring its own line end.
QByteArray post(const QByteArray& body, const QByteArray& extra = {})
{
    return "POST /ice HTTP/1.1\r\nHost: s\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Chunk sizes are hexadecimal, so 10 bytes are announced as "a". No chunk may be empty, because
// size 0 ends the body; trailer lines must bring their own line ends.
QByteArray chunked(const QList<QByteArray>& chunks, const QByteArray& trailer = {})
{
    QByteArray out = "POST /exchange HTTP/1.1\r\nHost: s\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const QByteArray& c : chunks)
        out += QByteArray::number(c.size(), 16) + "\r\n" + c + "\r\n";
    return out + "0\r\n" + trailer + "\r\n";
}

} // namespace

TEST(ServerHttpReaderTest, WholeRequestsWhateverThePiecesTheyArriveIn)
{
    const QByteArray body = R"({"pin":"123456","candidate":null,"sdpMid":null,"sdpMLineIndex":null})";
    // Pieces of 1 split every line end and number, 7 cuts at unaligned places, and 16 KiB brings
    // each of these requests in one go.
    for (qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(16 * 1024)}) {
        SCOPED_TRACE(piece);
        HttpRequestReader r;
        ASSERT_EQ(feedAll(r, post(body), piece), Status::complete);
        EXPECT_FALSE(r.wantsBytes()) << "nothing more is read before the request is taken";
        const HttpRequest q = r.take();
        EXPECT_EQ(q.method, "POST");
        EXPECT_EQ(q.path(), "/ice");
        // Sent as Content-Type and looked up in lower case: header names match regardless of case.
        EXPECT_EQ(q.header("content-type"), "application/json");
        EXPECT_EQ(q.body, body);
        EXPECT_TRUE(q.keepAlive);

        HttpRequestReader c;
        // The body is split into chunks of 7 and 4 bytes and must come out joined, without the
        // sizes or the trailer.
        ASSERT_EQ(feedAll(c, chunked({"{\"pin\":", "\"1\"}"}, "X-Trailer: 1\r\n"), piece), Status::complete);
        const HttpRequest cq = c.take();
        EXPECT_EQ(cq.path(), "/exchange");
        EXPECT_EQ(cq.body, "{\"pin\":\"1\"}");
    }
}

TEST(ServerHttpReaderTest, PipelinedRequestsComeOutOneAtATime)
{
    HttpRequestReader r;
    // Two whole requests with a stray empty line between them, and the start of a third. The
    // reader has to skip the empty line instead of taking it for a request line.
    const QByteArray two = post("{\"a\":1}") + "\r\n" + post("{\"b\":2}", "Connection: close\r\n") + "GET /x";
    // One feed reports only the first request. The rest stays buffered until take() has removed
    // that request and resume() goes on.
    ASSERT_EQ(r.feed(two), Status::complete);
    EXPECT_EQ(r.take().body, "{\"a\":1}");
    ASSERT_EQ(r.resume(), Status::complete);
    const HttpRequest second = r.take();
    EXPECT_EQ(second.body, "{\"b\":2}");
    // Connection: close only sets the flag; the reader itself goes on parsing what follows.
    EXPECT_FALSE(second.keepAlive);
    EXPECT_EQ(r.resume(), Status::needMore);
    EXPECT_TRUE(r.inProgress()) << "the start of a third request is kept";
    ASSERT_EQ(r.feed(" HTTP/1.0\r\n\r\n"), Status::complete);
    const HttpRequest third = r.take();
    EXPECT_EQ(third.method, "GET");
    EXPECT_FALSE(third.keepAlive) << "HTTP/1.0 closes unless asked otherwise";
    EXPECT_FALSE(r.inProgress());
}

TEST(ServerHttpReaderTest, PersistenceAndContinueFollowTheHeaders)
{
    struct Case {
        QByteArray head;
        bool keepAlive;
        bool continueAsked;
    };
    // HTTP/1.1 persists by default and 1.0 does not; a Connection header overrides either. Its
    // values match in any case, and close wins over keep-alive when both are listed.
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\n", true, false},
        {"POST / HTTP/1.1\r\nConnection: Close\r\nContent-Length: 2\r\n", false, false},
        {"POST / HTTP/1.1\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n", false, false},
        {"POST / HTTP/1.0\r\nContent-Length: 2\r\n", false, false},
        {"POST / HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n", true, false},
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n", true, true},
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head.constData());
        HttpRequestReader r;
        // The heads lack their final blank line, which is added here. All of them announce a body,
        // so the reader must still want more.
        ASSERT_EQ(r.feed(c.head + "\r\n"), Status::needMore);
        EXPECT_EQ(r.takeContinueRequest(), c.continueAsked);
        EXPECT_FALSE(r.takeContinueRequest()) << "asked once";
        // The same two-byte body in the framing that the head announced.
        const QByteArray rest = c.head.contains("chunked") ? QByteArray("2\r\n{}\r\n0\r\n\r\n") : QByteArray("{}");
        ASSERT_EQ(r.feed(rest), Status::complete);
        const HttpRequest q = r.take();
        EXPECT_EQ(q.keepAlive, c.keepAlive);
        EXPECT_EQ(q.body, "{}");
    }
}

TEST(ServerHttpReaderTest, HeadLimitIsSixteenKibibytes)
{
    // A head of exactly the limit is read; one byte more is refused.
    auto headOf = [](qsizetype total) {
        QByteArray h = "POST /ice HTTP/1.1\r\nX-Pad: ";
        // The final 4 bytes are the line end and the blank line, which count towards the limit.
        // The start is 27 bytes, so the padding is the total less 31, the figure checked below.
        const qsizetype pad = total - h.size() - 4;
        return h + QByteArray(pad, 'a') + "\r\n\r\n";
    };
    {
        HttpRequestReader r;
        ASSERT_EQ(feedAll(r, headOf(HttpRequestReader::maxHeadBytes)), Status::complete);
        EXPECT_EQ(r.take().header("x-pad").size(), HttpRequestReader::maxHeadBytes - 31);
    }
    {
        HttpRequestReader r;
        ASSERT_EQ(feedAll(r, headOf(HttpRequestReader::maxHeadBytes + 1)), Status::failed);
        EXPECT_EQ(r.errorStatus(), 431);
    }
    // Headers that never end are refused once they pass the limit, however
    // much more would come: no more than a limit and a piece is ever held.
    HttpRequestReader r;
    const QByteArray piece(HttpRequestReader::readChunk, 'h');
    Status s = r.feed("POST /ice HTTP/1.1\r\nX-Endless: ");
    qsizetype fed = 0;
    // The 64 MiB bound only keeps the loop finite should the reader never refuse.
    while (s == Status::needMore && r.wantsBytes() && fed < 64 * 1024 * 1024) {
        s = r.feed(piece);
        fed += piece.size();
    }
    EXPECT_EQ(s, Status::failed);
    EXPECT_EQ(r.errorStatus(), 431);
    EXPECT_LE(fed, HttpRequestReader::maxHeadBytes + HttpRequestReader::readChunk);
    // Trailers of a chunked body are held to the same limit.
    HttpRequestReader t;
    // The padding alone is as long as the limit, so name and line end push the trailer past it.
    EXPECT_EQ(feedAll(t, chunked({"{}"}, "X-T: " + QByteArray(HttpRequestReader::maxHeadBytes, 't') + "\r\n")),
              Status::failed);
    EXPECT_EQ(t.errorStatus(), 431);
}

TEST(ServerHttpReaderTest, BodyLimitIsTwoHundredFiftySixKibibytesHoweverItIsSent)
{
    const qsizetype max = HttpRequestReader::maxBodyBytes;
    {
        HttpRequestReader r;
        ASSERT_EQ(feedAll(r, post(QByteArray(max, 'b'))), Status::complete);
        EXPECT_EQ(r.take().body.size(), max);
    }
    {
        // Refused from the head alone: not one byte of the body is read.
        HttpRequestReader r;
        EXPECT_EQ(r.feed("POST /exchange HTTP/1.1\r\nContent-Length: " + QByteArray::number(max + 1) + "\r\n\r\n"),
                  Status::failed);
        EXPECT_EQ(r.errorStatus(), 413);
        HttpRequestReader huge;
        EXPECT_EQ(huge.feed("POST /exchange HTTP/1.1\r\nContent-Length: 268435456\r\n\r\n"), Status::failed);
        EXPECT_EQ(huge.errorStatus(), 413);
        HttpRequestReader absurd;
        // The number does not fit into 64 bits; it still has to be refused as too large, not
        // wrapped to a small value or called malformed.
        EXPECT_EQ(absurd.feed("POST /exchange HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
                  Status::failed);
        EXPECT_EQ(absurd.errorStatus(), 413);
    }
    {
        HttpRequestReader r;
        // Only the payload counts: the chunk sizes and line ends make the request longer than the
        // limit, yet it is accepted.
        ASSERT_EQ(feedAll(r, chunked({QByteArray(max / 2, 'c'), QByteArray(max / 2, 'd')})), Status::complete);
        EXPECT_EQ(r.take().body.size(), max);
    }
    {
        // Chunks that add up past the limit: refused at the chunk that would pass it.
        HttpRequestReader r;
        ASSERT_EQ(r.feed("POST /exchange HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), Status::needMore);
        // 0x20000 is 131072, so two such chunks add up to exactly 262144, the limit. Both are
        // accepted, and the next chunk is refused at its size line, before any of its data.
        ASSERT_EQ(feedAll(r, "20000\r\n" + QByteArray(0x20000, 'c') + "\r\n"), Status::needMore);
        ASSERT_EQ(feedAll(r, "20000\r\n" + QByteArray(0x20000, 'c') + "\r\n"), Status::needMore);
        EXPECT_EQ(r.feed("1\r\n"), Status::failed);
        EXPECT_EQ(r.errorStatus(), 413);
        HttpRequestReader big;
        // Nine hex digits give 68719476735, more than 32 bits hold, so a size cut to 32 bits would
        // not be the one announced.
        EXPECT_EQ(big.feed("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffff\r\n"), Status::failed);
        EXPECT_EQ(big.errorStatus(), 413);
    }
}

TEST(ServerHttpReaderTest, MalformedHeadsAreRefused)
{
    struct Case {
        QByteArray bytes;
        int status;
    };
    // Besides plain syntax errors these are heads with unclear framing: two different lengths, or
    // a length together with chunked, would leave open where the body ends. Another HTTP version
    // gives 505 and an unsupported transfer coding 501. In the last case the two bytes of the
    // chunk are not followed by a line end.
    const std::vector<Case> cases = {
        {"hello there\r\n\r\n", 400},
        {"POST /ice\r\n\r\n", 400},
        {"POST  /ice HTTP/1.1\r\n\r\n", 400},
        {"POST /ice HTTP/2.0\r\n\r\n", 505},
        {"POST /ice HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
        {"POST /ice HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
        {"POST /ice HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", 400},
        {"POST /ice HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST /ice HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"POST /ice HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"POST /ice HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"POST /ice HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"POST /ice HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.constData());
        HttpRequestReader r;
        EXPECT_EQ(r.feed(c.bytes), Status::failed);
        EXPECT_EQ(r.errorStatus(), c.status);
        EXPECT_FALSE(r.wantsBytes());
        // Refusal is final, even for a well-formed request: after broken framing the start of the
        // next request cannot be known.
        EXPECT_EQ(r.feed("POST / HTTP/1.1\r\n\r\n"), Status::failed) << "a refused connection reads nothing more";
    }
}

// Every status the endpoint answers with goes out with its standard reason
// phrase, whatever the body says.
TEST(ServerAnswerTest, StatusLinesCarryTheirStandardReasonPhrases)
{
    const std::pair<int, const char*> statuses[] = {
        {200, "OK"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {413, "Payload Too Large"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
        {505, "HTTP Version Not Supported"},
    };
    for (const auto& [status, phrase] : statuses) {
        // The body stays the same for every status, so a phrase derived from the body would show
        // up in the status line.
        const QByteArray answer = lumen::formatAnswer(lumen::SignalAnswer{status, "Too Many Viewers"});
        // Compares everything up to the first line end, so extra text after the phrase would fail
        // as well.
        EXPECT_EQ(answer.left(answer.indexOf("\r\n")), "HTTP/1.1 " + QByteArray::number(status) + ' ' + phrase);
        EXPECT_TRUE(answer.endsWith("\r\n\r\nToo Many Viewers")) << status;
    }
}
