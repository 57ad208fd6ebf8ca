/*
 * Pins down the wire format of a small screen-sharing protocol: which bytes count as JSON, how
 * members are read by kind, and the exact text written for announcements, exchanges and
 * candidates. Many tests walk a table of inputs with expected outcomes, while others build a
 * message, compare it byte for byte and feed it back through the matching parser. Two kinds of
 * failure are kept apart throughout: a null or absent member reads as no value, whereas a wrong
 * kind or broken text raises ProtocolError. The later tests cover PIN matching and drawing,
 * signaling URLs and addresses typed by a user.
 */
#include "protocol/protocol.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <array>
#include <deque>

using namespace lumen::protocol;

namespace {

// Takes an explicit length because a QByteArray built from a plain char pointer ends at the first
// NUL.
QByteArray bytes(const char* s, std::size_t n) { return QByteArray(s, static_cast<qsizetype>(n)); }
// N counts the literal's terminating NUL, so N - 1 drops that one and keeps those written out:
// bytes("a\0") has N = 3 and yields two bytes.
template <std::size_t N>
QByteArray bytes(const char (&s)[N]) { return bytes(s, N - 1); } // keeps embedded NULs

// Builds arrays inside arrays, so the nesting depth equals levels: nested(3) is "[[[]]]". The
// innermost array is empty, which leaves depth as the only property that varies.
QByteArray nested(int levels)
{
    return QByteArray(levels, '[') + QByteArray(levels, ']');
}

// --- parsing: what is JSON text for this protocol ----------------------------------

struct TextCase {
    const char* name;
    // A row given as a bare literal is cut at its first NUL, so rows that need one must go through
    // bytes().
    QByteArray text;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// TextCase. A failure then shows the row's name instead of a dump of the struct's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class AcceptedJson : public ::testing::TestWithParam<TextCase> {};
TEST_P(AcceptedJson, Parses)
{
    EXPECT_NO_THROW(parseJson(GetParam().text)) << GetParam().text.toStdString();
}
// ObjectsAtLimit wraps two nested objects in kMaxJsonDepth - 2 arrays, which comes to exactly
// kMaxJsonDepth, so objects and arrays draw on the same depth budget. NotAnObject and Scalar
// belong here because parseJson takes any JSON value; insisting on an object is left to
// requireObject and the member readers. The lambda turns each row's name into part of the test's
// name, so names must be unique within the table and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptedJson,
    ::testing::Values(TextCase{"Compact", R"({"ip":"10.0.0.2","pin":"123456"})"},
                      TextCase{"WhitespaceAround", " \t\r\n{ \"ip\" : \"10.0.0.2\" }\r\n "},
                      TextCase{"Utf8Text", "{\"name\":\"共享 é 😀\"}"},
                      TextCase{"EscapedText", R"({"a":"\u00e9\ud83d\ude00\n\"\\\/"})"},
                      TextCase{"EscapedNul", R"({"a":"\u0000"})"},
                      TextCase{"DepthAtLimit", nested(kMaxJsonDepth)},
                      TextCase{"ObjectsAtLimit",
                               QByteArray(kMaxJsonDepth - 2, '[') + R"({"a":{"b":1}})" + QByteArray(kMaxJsonDepth - 2, ']')},
                      TextCase{"NotAnObject", "[1,2]"},
                      TextCase{"Scalar", "\"text\""}),
    [](const auto& info) { return std::string(info.param.name); });

class RejectedJson : public ::testing::TestWithParam<TextCase> {};
TEST_P(RejectedJson, ThrowsProtocolError)
{
    EXPECT_THROW(parseJson(GetParam().text), ProtocolError) << GetParam().text.toStdString();
}
// NoBreakSpaceAsBlank is split into two literals because a hex escape takes as many hex digits as
// follow it: "\xA01" would be read as one oversized escape. ObjectTooDeep puts one object inside
// kMaxJsonDepth arrays, one level past the limit. FarTooDeep, with 200000 levels, requires depth
// to end in a ProtocolError too, so a parser that recursed freely before checking could run out of
// stack here.
INSTANTIATE_TEST_SUITE_P(
    Forms, RejectedJson,
    ::testing::Values(TextCase{"Empty", ""},
                      TextCase{"OnlyWhitespace", "  \n"},
                      TextCase{"ByteOrderMark", "\xEF\xBB\xBF{\"a\":1}"},
                      TextCase{"TrailingGarbage", "{\"a\":1}x"},
                      TextCase{"TwoValues", "{}{}"},
                      TextCase{"TrailingNul", bytes("{\"a\":1}\0")},
                      TextCase{"NulBeforeText", bytes("\0{\"a\":1}")},
                      TextCase{"Truncated", "{\"a\":"},
                      TextCase{"OverlongInText", "{\"a\":\"\xC0\xAF\"}"},
                      TextCase{"SurrogateInText", "{\"a\":\"\xED\xA0\x80\"}"},
                      TextCase{"BeyondUnicodeInText", "{\"a\":\"\xF4\x90\x80\x80\"}"},
                      TextCase{"StrayContinuationInText", "{\"a\":\"\x80\"}"},
                      TextCase{"CutSequenceInText", "{\"a\":\"\xE4\xB8\"}"},
                      TextCase{"Latin1InText", "{\"a\":\"caf\xE9\"}"},
                      TextCase{"BadByteOutsideText", "{\"a\"\xFF:1}"},
                      TextCase{"BadUtf8InMemberName", "{\"\xC3\":1}"},
                      TextCase{"LoneSurrogateEscape", R"({"a":"\ud800"})"},
                      TextCase{"UnescapedControl", "{\"a\":\"\x01\"}"},
                      TextCase{"SingleQuotes", "{'a':1}"},
                      TextCase{"NaN", "{\"a\":NaN}"},
                      TextCase{"Comment", "{\"a\":1/*c*/}"},
                      TextCase{"TrailingComma", "{\"a\":1,}"},
                      TextCase{"LeadingZero", "{\"a\":01}"},
                      TextCase{"BareFraction", "{\"a\":.5}"},
                      TextCase{"EmptyFraction", "{\"a\":1.}"},
                      TextCase{"PlusSign", "{\"a\":+1}"},
                      TextCase{"EmptyExponent", "{\"a\":1e}"},
                      TextCase{"NumberOverflow", "{\"a\":1e400}"},
                      TextCase{"Infinity", "{\"a\":Infinity}"},
                      TextCase{"CapitalisedLiteral", "{\"a\":True}"},
                      TextCase{"VerticalTabAsBlank", "{\"a\":\v1}"},
                      TextCase{"FormFeedAsBlank", "\f{\"a\":1}"},
                      TextCase{"NoBreakSpaceAsBlank", "{\"a\":\xC2\xA0" "1}"},
                      TextCase{"UnquotedName", "{a:1}"},
                      TextCase{"TooDeep", nested(kMaxJsonDepth + 1)},
                      TextCase{"ObjectTooDeep", QByteArray(kMaxJsonDepth, '[') + R"({"a":1})" + QByteArray(kMaxJsonDepth, ']')},
                      TextCase{"FarTooDeep", nested(200000)}),
    [](const auto& info) { return std::string(info.param.name); });

// Probes isValidUtf8 on both sides of the points where the encoding changes length or validity.
// For example ED 9F BF is the last code point before the surrogates and passes, ED A0 80 is the
// first surrogate and fails, and EE 80 80 is the first one after them and passes. Failures print
// hex because the bytes may not be printable text.
TEST(Utf8, Boundaries)
{
    struct Case {
        QByteArray text;
        bool valid;
    };
    const Case cases[] = {
        {"plain ascii", true},
        {"\xC2\x80", true},          // U+0080
        {"\xC1\xBF", false},         // overlong U+007F
        {"\xE0\xA0\x80", true},      // U+0800
        {"\xE0\x9F\xBF", false},     // overlong U+07FF
        {"\xED\x9F\xBF", true},      // U+D7FF
        {"\xED\xA0\x80", false},     // U+D800, a surrogate
        {"\xED\xBF\xBF", false},     // U+DFFF
        {"\xEE\x80\x80", true},      // U+E000
        {"\xF0\x90\x80\x80", true},  // U+10000
        {"\xF0\x8F\xBF\xBF", false}, // overlong U+FFFF
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xF4\x90\x80\x80", false}, // beyond U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xE4\xB8", false},         // cut short
        {"\xE4\xB8\x41", false},     // continuation missing
        {"\x80", false},
        {"\xFF", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text.toHex().toStdString();
}

// --- member kinds -----------------------------------------------------------------

TEST(MemberKinds, TellTextNullAbsentIntegerAndFloatApart)
{
    // Kind follows how a number is written, not its value: 1.0 and 1e2 are floating although
    // whole, while -0 stays an integer. "max" is 2^63 - 1, the largest signed 64-bit value; "over"
    // is one more and becomes floating instead of wrapping round.
    const Json j = parseJson(R"({"t":"x","empty":"","n":null,"i":1,"neg":-5,"zero":-0,"f":1.0,"e":1e2,)"
                             R"("max":9223372036854775807,"over":9223372036854775808,)"
                             R"("b":true,"o":{},"a":[]})");
    // "T" is absent although "t" exists, since member names are matched with regard to case.
    const std::pair<const char*, MemberKind> cases[] = {
        {"t", MemberKind::text},         {"empty", MemberKind::text},     {"n", MemberKind::null},
        {"i", MemberKind::integer},      {"neg", MemberKind::integer},    {"zero", MemberKind::integer},
        {"f", MemberKind::floating},     {"e", MemberKind::floating},     {"max", MemberKind::integer},
        {"over", MemberKind::floating},  {"b", MemberKind::boolean},      {"o", MemberKind::object},
        {"a", MemberKind::array},        {"missing", MemberKind::absent}, {"T", MemberKind::absent},
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(memberKind(j, name), kind) << name;

    // Comparing an optional with a plain value also checks presence, because an empty optional
    // equals no value.
    EXPECT_EQ(textOrNull(j, "t"), QString("x"));
    // Empty text must stay distinct from null: a reader that folded "" into nullopt would fail
    // here.
    EXPECT_EQ(textOrNull(j, "empty"), QString(""));
    EXPECT_EQ(textOrNull(j, "n"), std::nullopt);
    EXPECT_EQ(textOrNull(j, "missing"), std::nullopt);
    // Unlike null or absence, a member of another kind is an error and is not converted; the
    // integer 1 does not become the text "1".
    for (const char* name : {"i", "f", "b", "o", "a"})
        EXPECT_THROW(textOrNull(j, name), ProtocolError) << name;

    EXPECT_EQ(integerOrNull(j, "i"), 1);
    EXPECT_EQ(integerOrNull(j, "neg"), -5);
    EXPECT_EQ(integerOrNull(j, "max"), INT64_MAX);
    EXPECT_EQ(integerOrNull(j, "n"), std::nullopt);
    EXPECT_EQ(integerOrNull(j, "missing"), std::nullopt);
    // "f" and "e" are refused although 1.0 and 1e2 are whole numbers, and "over" because it does
    // not fit in 64 signed bits.
    for (const char* name : {"t", "f", "e", "over", "b", "o", "a"})
        EXPECT_THROW(integerOrNull(j, name), ProtocolError) << name;
}

TEST(MemberKinds, OnlyObjectsHaveMembers)
{
    // These are valid documents, so parseJson succeeds and the exceptions expected below come from
    // the readers. Even asking for the kind of "pin" throws here instead of answering absent.
    for (const char* text : {"[]", "null", "\"pin\"", "123456"}) {
        const Json j = parseJson(text);
        EXPECT_THROW(requireObject(j), ProtocolError) << text;
        EXPECT_THROW(textOrNull(j, "pin"), ProtocolError) << text;
        EXPECT_THROW(memberKind(j, "pin"), ProtocolError) << text;
    }
    EXPECT_NO_THROW(requireObject(parseJson("{}")));
}

// --- writing ---------------------------------------------------------------------

TEST(Dump, CompactInInsertionOrderWithStandardEscapes)
{
    // "z" is set before "a" so that an object sorting its members would give a different text. The
    // slash after \x01 also ends the hex escape, and it must come out unescaped.
    Json j = Json::object();
    j["z"] = "1\"2\\3\n\x01/";
    j["a"] = "共享😀";
    j["n"] = nullptr;
    j["i"] = -7;
    EXPECT_EQ(dump(j), QByteArray(R"({"z":"1\"2\\3\n\u0001/","a":"共享😀","n":null,"i":-7})"));
}

TEST(Dump, RefusesTextThatIsNotUtf8)
{
    Json j = Json::object();
    // 0xC3 opens a two-byte sequence that never continues. Storing it is allowed; the refusal
    // comes when the object is written.
    j["a"] = std::string("\xC3");
    EXPECT_THROW(dump(j), ProtocolError);
}

// --- announcement -------------------------------------------------------------------

TEST(Announcement, BuildsIpThenPin)
{
    EXPECT_EQ(buildAnnouncement("192.168.1.5", "123456"), R"({"ip":"192.168.1.5","pin":"123456"})");
    // The round trip uses a PIN without digits, since neither building nor parsing an announcement
    // checks the PIN's form.
    const auto a = parseAnnouncement(buildAnnouncement("10.1.2.3", "******"));
    // Must be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ip, "10.1.2.3");
    EXPECT_EQ(a->pin, "******");
}

TEST(Announcement, AcceptedIgnoredAndMalformedForms)
{
    // accepted means a value is returned, ignored means nullopt without an exception, and
    // malformed means ProtocolError.
    enum Outcome { accepted, ignored, malformed };
    struct Case {
        QByteArray datagram;
        Outcome outcome;
    };
    // The row ending in four NULs needs bytes(): as a bare literal it would be cut at the first
    // NUL, turn into the accepted first row and fail the test.
    const Case cases[] = {
        {R"({"ip":"10.0.0.2","pin":"123456"})", accepted},
        {R"({"pin":"123456","ip":"10.0.0.2"})", accepted},               // order not relied upon
        {R"({"ip":"10.0.0.2","pin":"123456","name":"x","v":[1]})", accepted}, // extra members ignored
        {R"({"ip":"host","pin":""})", accepted},                         // the protocol takes any text
        {R"({"ip":"10.0.0.2"})", ignored},
        {R"({"pin":"123456"})", ignored},
        {R"({"ip":"10.0.0.2","pin":null})", ignored},
        {R"({"ip":null,"pin":"123456"})", ignored},
        {R"({})", ignored},
        {R"({"ip":"10.0.0.2","pin":123456})", malformed},
        {R"({"ip":["10.0.0.2"],"pin":"123456"})", malformed},
        {R"({"ip":null,"pin":123456})", malformed}, // a wrong kind outweighs a missing member
        {R"({"ip":"10.0.0.2","pin":true})", malformed},
        {R"(["10.0.0.2","123456"])", malformed},
        {R"("10.0.0.2")", malformed},
        {"{\"ip\":\"10.0.0.2\",\"pin\":\"12\xFF\"}", malformed},
        {"\xEF\xBB\xBF{\"ip\":\"10.0.0.2\",\"pin\":\"123456\"}", malformed},
        {bytes("{\"ip\":\"10.0.0.2\",\"pin\":\"123456\"}\0\0\0\0"), malformed},
        {"ip=10.0.0.2", malformed},
        {"", malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram.toStdString());
        if (c.outcome == malformed) {
            EXPECT_THROW(parseAnnouncement(c.datagram), ProtocolError);
            continue;
        }
        // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its
        // own, and the value is needed afterwards.
        std::optional<Announcement> a;
        ASSERT_NO_THROW(a = parseAnnouncement(c.datagram));
        EXPECT_EQ(a.has_value(), c.outcome == accepted);
    }
}

// --- exchange ----------------------------------------------------------------------

TEST(Exchange, RequestAndAnswerMembersInOrder)
{
    // Real CR and LF characters here; in the raw literals below, \r\n are backslash sequences, so
    // the comparison shows that line ends travel as JSON escapes.
    const QString sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n";
    EXPECT_EQ(buildExchangeRequest("123456", sdp),
              R"({"pin":"123456","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n"})");
    EXPECT_EQ(buildExchangeAnswer(sdp, "answer"),
              R"({"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n","type":"answer"})");

    // Reads the request back through textOrNull and pinMatches, checking that the escaped line
    // ends are restored unchanged.
    const Json request = parseJson(buildExchangeRequest("123456", sdp));
    EXPECT_EQ(textOrNull(request, "sdp"), sdp);
    EXPECT_TRUE(pinMatches(request, QString("123456")));

    const auto answer = parseExchangeAnswer(parseJson(buildExchangeAnswer(sdp, "answer")));
    EXPECT_EQ(answer.sdp, sdp);
    EXPECT_EQ(answer.type, QString("answer"));
}

TEST(Exchange, AnswerForms)
{
    // Members are found by name, so their order and an unknown "extra" make no difference.
    const auto a = parseExchangeAnswer(parseJson(R"({"type":"answer","extra":1,"sdp":"v=0"})"));
    EXPECT_EQ(a.sdp, QString("v=0"));
    EXPECT_EQ(a.type, QString("answer"));
    // sdp is null and type is absent; both come back as empty optionals, and neither is an error
    // for the parser.
    const auto b = parseExchangeAnswer(parseJson(R"({"sdp":null})"));
    EXPECT_FALSE(b.sdp);
    EXPECT_FALSE(b.type);
    for (const char* text : {R"({"sdp":1,"type":"answer"})", R"({"sdp":"v=0","type":{}})", R"(["v=0"])"})
        EXPECT_THROW(parseExchangeAnswer(parseJson(text)), ProtocolError) << text;
}

// --- candidate ---------------------------------------------------------------------

TEST(Candidate, RequestMembersInOrderWithNulls)
{
    CandidateFields c;
    c.candidate = "candidate:1 1 UDP 2122252543 10.0.0.2 40000 typ host";
    c.sdpMid = "0";
    // Zero is a deliberate choice: it must be written as 0, so a builder that tested the value
    // instead of its presence would wrongly emit null.
    c.sdpMLineIndex = 0;
    EXPECT_EQ(buildCandidateRequest("123456", c),
              R"({"pin":"123456","candidate":"candidate:1 1 UDP 2122252543 10.0.0.2 40000 typ host",)"
              R"("sdpMid":"0","sdpMLineIndex":0})");
    // Unset fields are written as null and not left out, so the request always carries the same
    // four members.
    EXPECT_EQ(buildCandidateRequest("123456", CandidateFields{}),
              R"({"pin":"123456","candidate":null,"sdpMid":null,"sdpMLineIndex":null})");

    const auto back = parseCandidateFields(parseJson(buildCandidateRequest("123456", c)));
    EXPECT_EQ(back.candidate, c.candidate);
    EXPECT_EQ(back.sdpMid, c.sdpMid);
    EXPECT_EQ(back.sdpMLineIndex, 0);
}

TEST(Candidate, MemberKinds)
{
    struct Case {
        const char* body;
        bool ok;
        // Compared only for rows with ok set; the {} in refused rows is a filler.
        std::optional<std::int64_t> index;
    };
    // An index of -1 passes because the parser checks kind and 64-bit range, not whether the index
    // makes sense. 1.0 and 1e0 fail by their written form, and 9223372036854775808 because it is
    // parsed as floating.
    const Case cases[] = {
        {R"({"pin":"1","candidate":"c","sdpMid":"0","sdpMLineIndex":1})", true, 1},
        {R"({"pin":"1","candidate":null,"sdpMid":null,"sdpMLineIndex":null})", true, std::nullopt},
        {R"({"pin":"1"})", true, std::nullopt}, // absent reads as null
        {R"({"sdpMLineIndex":-1})", true, -1},
        {R"({"sdpMLineIndex":1.0})", false, {}},
        {R"({"sdpMLineIndex":1e0})", false, {}},
        {R"({"sdpMLineIndex":0.5})", false, {}},
        {R"({"sdpMLineIndex":"1"})", false, {}},
        {R"({"sdpMLineIndex":9223372036854775808})", false, {}},
        {R"({"sdpMLineIndex":true})", false, {}},
        {R"({"candidate":42})", false, {}},
        {R"({"candidate":["c"]})", false, {}},
        {R"({"sdpMid":0})", false, {}},
        {R"({"sdpMid":false})", false, {}},
        {R"([])", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Parsed outside the EXPECT_THROW, so a refused row proves that parseCandidateFields
        // rejected well-formed JSON.
        const Json j = parseJson(c.body);
        if (!c.ok) {
            EXPECT_THROW(parseCandidateFields(j), ProtocolError);
            continue;
        }
        CandidateFields f;
        ASSERT_NO_THROW(f = parseCandidateFields(j));
        EXPECT_EQ(f.sdpMLineIndex, c.index);
    }
}

// --- PIN ---------------------------------------------------------------------------

TEST(Pin, MatchesOnlyTheExactText)
{
    const std::optional<QString> session = QString("123456");
    struct Case {
        QByteArray body;
        bool match;
    };
    const Case cases[] = {
        {R"({"pin":"123456"})", true},
        {R"({"sdp":"v=0","pin":"123456","x":1})", true},
        {R"({"pin":"\u0031\u0032\u0033\u0034\u0035\u0036"})", true}, // the same characters, escaped
        {R"({"pin":123456})", false},
        {R"({"pin":123456.0})", false},
        {R"({"pin":null})", false},
        {R"({})", false},
        {R"({"PIN":"123456"})", false},
        {R"({"pin":"123456 "})", false},
        {R"({"pin":" 123456"})", false},
        {R"({"pin":"12345"})", false},
        {R"({"pin":"1234567"})", false},
        {R"({"pin":"123457"})", false},
        {R"({"pin":"123456\u0000"})", false},
        {"{\"pin\":\"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\"}", false}, // full-width
        {R"({"pin":["123456"]})", false},
        {R"(["123456"])", false},
        {R"("123456")", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pinMatches(parseJson(c.body), session), c.match) << c.body.toStdString();

    // Without a session PIN nothing matches, an absent or null "pin" included.
    for (const char* body : {R"({"pin":"123456"})", R"({"pin":null})", R"({})", R"({"pin":""})"})
        EXPECT_FALSE(pinMatches(parseJson(body), std::nullopt)) << body;
}

// The rows agree with 100000 + v % 900000 for a 32-bit value v: 899999 gives 999999 and 900000
// wraps to 100000. Since 2^32 is not a multiple of 900000, the top 167296 values, from 4294800000
// on, are drawn again; keeping them would make the lowest PINs slightly more likely.
TEST(Pin, RejectionSamplingMapsTheRandomStream)
{
    struct Case {
        std::vector<std::uint32_t> stream;
        const char* pin;
        // Number of values taken from the stream, which shows whether a redraw happened.
        std::size_t used;
    };
    const Case cases[] = {
        {{0}, "100000", 1},
        {{899999}, "999999", 1},
        {{900000}, "100000", 1},
        {{4294799999u}, "999999", 1},           // the last value kept: 4772 * 900000 - 1
        {{4294800000u, 5}, "100005", 2},        // the first value drawn again
        {{0xFFFFFFFFu, 4294967295u, 7}, "100007", 3},
    };
    for (const auto& c : cases) {
        std::size_t i = 0;
        // at() throws once the stream is used up, so a draw too many ends the test instead of
        // reading past the vector.
        const QString pin = pinFromRandom([&] { return c.stream.at(i++); });
        EXPECT_EQ(pin, c.pin);
        EXPECT_EQ(i, c.used) << c.pin;
    }
}

TEST(Pin, DrawnPinsAreSixDigitsAndUniform)
{
    // Anchored so the whole PIN must be six digits; an unanchored pattern would also match inside
    // a longer string.
    const QRegularExpression form(QRegularExpression::anchoredPattern("[1-9][0-9]{5}"));
    // Gives expected counts of 4000 for each of nine first digits and 3600 for each of ten last
    // digits.
    const int n = 36000;
    std::array<int, 9> first{};
    std::array<int, 10> last{};
    for (int i = 0; i < n; ++i) {
        const QString pin = drawPin();
        ASSERT_TRUE(form.match(pin).hasMatch()) << pin.toStdString();
        const int v = pin.toInt();
        // The range has to be asserted before v is used as an index: 100000 / 100000 - 1 is 0 and
        // 999999 / 100000 - 1 is 8, the two ends of first.
        ASSERT_GE(v, 100000);
        ASSERT_LE(v, 999999);
        ++first[v / 100000 - 1];
        ++last[v % 10];
    }
    // Chi-square against the uniform distribution; the bounds are passed by
    // chance less than once in ten million runs (8 and 9 degrees of freedom).
    auto chi2 = [](const auto& counts, double expected) {
        // Sums the squared deviations relative to the expected count: 4100 hits where 4000 were
        // expected add 100 * 100 / 4000 = 2.5.
        double s = 0;
        for (int c : counts)
            s += (c - expected) * (c - expected) / expected;
        return s;
    };
    EXPECT_LT(chi2(first, n / 9.0), 50.0);
    EXPECT_LT(chi2(last, n / 10.0), 52.0);
}

TEST(Pin, SuccessiveDrawsDiffer)
{
    // Equal PINs for two sessions happen only by chance (1 in 900000 per pair).
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i)
        seen.insert(drawPin());
    // Fifty draws form 1225 pairs, so one repeat turns up in roughly 1 of 735 runs. Allowing 49
    // distinct PINs keeps such a run from failing, while a generator that keeps repeating itself
    // still does.
    EXPECT_GE(seen.size(), 49);
}

// --- addresses ---------------------------------------------------------------------

TEST(SignalingUrl, BuildsFromDottedAddress)
{
    EXPECT_EQ(signalingUrl("192.168.1.20", kExchangePath), "http://192.168.1.20:1986/exchange");
    EXPECT_EQ(signalingUrl("127.0.0.1", kIcePath), "http://127.0.0.1:1986/ice");
    EXPECT_EQ(signalingUrl("0.0.0.0", kIcePath), "http://0.0.0.0:1986/ice");
    EXPECT_EQ(signalingUrl("255.255.255.255", kIcePath), "http://255.255.255.255:1986/ice");
}

TEST(SignalingUrl, RefusesAnythingButDottedIPv4)
{
    // Several of these would change the meaning of the URL if pasted in as they are: text before
    // '@' becomes user information, '#' starts a fragment so that whatever precedes it becomes the
    // host, and a '/' pushes the port into the path. Leading zeros are refused because some
    // address parsers read them as octal. The Arabic-Indic row catches digit tests that accept any
    // Unicode digit.
    for (const char* ip : {"", "example.com", "1.2.3", "1.2.3.4.5", "1.2.3.", ".1.2.3", "256.1.1.1", "1.2.3.1000",
                           "01.2.3.4", "1.2.3.04", "+1.2.3.4", "-1.2.3.4", " 1.2.3.4", "1.2.3.4 ", "1.2.3.4:80",
                           "1.2.3.4/x", "user@1.2.3.4", "evil.com#1.2.3.4", "0x7f.0.0.1", "::1", "[::1]",
                           "\xD9\xA1.\xD9\xA2.\xD9\xA3.\xD9\xA4" /* Arabic-Indic digits */}) {
        EXPECT_FALSE(isDottedIPv4(QString::fromUtf8(ip))) << ip;
        EXPECT_THROW(signalingUrl(QString::fromUtf8(ip), kExchangePath), ProtocolError) << ip;
    }
}

} // namespace

// What a user may type as a sharer's address: an address or a host name,
// ":1986" at most, nothing around it.
TEST(TypedAddress, AnAddressOrAHostNameAndNothingElse)
{
    using Problem = TypedAddress::Problem;
    struct Case {
        QString typed;
        Problem problem;
        QString host; // when accepted
    };
    // Host name limits are 63 characters per label and 253 in all: 63 + 1 + 63 + 1 + 63 + 1 + 61 =
    // 253. With ":1986" this makes 258 characters, which kMaxTypedAddress has to leave room for.
    const QString longest = QString(63, 'a') + '.' + QString(63, 'b') + '.' + QString(63, 'c') + '.' + QString(61, 'd');
    ASSERT_EQ(longest.size(), 253);
    const Case cases[] = {
        {"192.168.1.20", Problem::none, "192.168.1.20"},
        {"  10.0.0.7:1986 ", Problem::none, "10.0.0.7"},
        {"Projector-Room3", Problem::none, "projector-room3"},
        {"meeting.example.lan:1986", Problem::none, "meeting.example.lan"},
        {longest, Problem::none, longest},
        {longest + ":1986", Problem::none, longest},
        // refused
        {"", Problem::empty, {}},
        {"   ", Problem::empty, {}},
        {"1.2.3", Problem::malformed, {}},
        {"1.2.3.4.5", Problem::malformed, {}},
        {"256.1.1.1", Problem::malformed, {}},
        {"01.2.3.4", Problem::malformed, {}},
        {"a.1", Problem::malformed, {}},
        {"-host", Problem::malformed, {}},
        {"host-", Problem::malformed, {}},
        {"ho st", Problem::malformed, {}},
        {"a..b", Problem::malformed, {}},
        {"投屏", Problem::malformed, {}},
        {QString(64, 'a'), Problem::malformed, {}},
        {"x" + longest, Problem::malformed, {}},
        {":1986", Problem::malformed, {}},
        {"::1", Problem::malformed, {}},
        {"http://x/", Problem::notJustAnAddress, {}},
        {"x/path", Problem::notJustAnAddress, {}},
        {"a@b", Problem::notJustAnAddress, {}},
        {"user@10.0.0.7:1986", Problem::notJustAnAddress, {}},
        {"x?y", Problem::notJustAnAddress, {}},
        {"host:80", Problem::otherPort, {}},
        {"10.0.0.7:", Problem::otherPort, {}},
        {"10.0.0.7:01986", Problem::otherPort, {}},
        {QString(kMaxTypedAddress + 1, 'a'), Problem::tooLong, {}},
        {QString(100000, '1'), Problem::tooLong, {}},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters so that the 100000-character row does not flood the log.
        SCOPED_TRACE(c.typed.left(80).toStdString());
        const TypedAddress parsed = parseTypedAddress(c.typed);
        // Cast to int so that a failure prints plain numbers for the two problems.
        EXPECT_EQ(int(parsed.problem), int(c.problem));
        // Checked for refused rows as well: their host must be empty, so no partly parsed name is
        // handed on with a problem.
        EXPECT_EQ(parsed.host, c.host);
    }
}
