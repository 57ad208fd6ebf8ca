// The picture keeps coming over links that lose packets or carry less than
// the encoder's ceiling: the sharer on sandbox host 1 impairs what its host
// sends (scripts/impair-link.sh: an nftables rule drops that share of its
// UDP datagrams, tc's token bucket caps the rate), and its desktop shows a
// picture that needs far more than any cap (a solid block beside noise that
// changes every frame, drawn straight onto the X root window). The viewer on
// host 2 must keep showing new pictures whose solid block has its colour (no
// grey or smeared picture left on the window), and the sharer's link
// estimate must end below a cap.
#include "session.h"

#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <vector>

using namespace lumen;
using namespace rtctest;
using testsupport::runTask;
using testsupport::spin;

namespace {

constexpr std::uint32_t kSolid = 0x3366cc;

// The desktop's picture, new every frame while it lives.
class NoisyPicture {
public:
    NoisyPicture()
    {
        QObject::connect(&_timer, &QTimer::timeout, [] { paintDesktopNoise(kSolid); });
        _timer.start(33);
    }

private:
    QTimer _timer;
};

// Impairs what this host sends until destroyed; or, given a host, what
// reaches that host (its port on the LAN's bridge).
class Impairment {
public:
    Impairment() = default;
    explicit Impairment(int host)
        : _prefix({QStringLiteral("netns"), QStringLiteral("exec"), qEnvironmentVariable("LAN_SANDBOX") + "-lan",
                   kScript, QStringLiteral("--dev"), qEnvironmentVariable("LAN_SANDBOX") + "v" + QString::number(host)})
    {
    }
    void set(const QStringList& args)
    {
        QProcess p;
        if (_prefix.isEmpty())
            p.start(kScript, args);
        else
            p.start(QStringLiteral("ip"), _prefix + args);
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    ~Impairment()
    {
        if (_prefix.isEmpty())
            QProcess::execute(kScript, {QStringLiteral("--clear")});
        else
            QProcess::execute(QStringLiteral("ip"), _prefix + QStringList {QStringLiteral("--clear")});
    }

private:
    static inline const QString kScript = QStringLiteral(LUMEN_SOURCE_DIR "/scripts/impair-link.sh");
    QStringList _prefix;
};

struct Link {
    const char* name;
    QStringList impairment;    // once the viewer shows the picture
    QStringList midImpairment; // after that, for a while, then lifted
    std::int64_t capBps = 0;   // the estimate ends below this; 0: no cap
};

void PrintTo(const Link& l, std::ostream* os) { *os << l.name; }

class ImpairedLink : public ::testing::TestWithParam<Link> {};

// The rate the sharer's encoder is given now (the link estimate, less the
// repair's share, when the link is what limits).
std::int64_t encoderRate(SharerSession& s) { return std::int64_t(s.outbound().value("targetBitrate", 0.0)); }

// The viewer's picture after `ms`: new pictures came, and the solid block
// has its colour (no grey or smeared picture left on the window). Returns
// the encoder's median rate over the second half of the time: the estimate
// saws around a link's rate, above it only for moments (one reading says
// little, and a mean is pulled by the peaks).
double expectPictureKeepsComing(SharerSession& s, int ms, const char* when)
{
    const Json before = s.viewerReport();
    std::vector<double> rates;
    for (int waited = 0; waited < ms; waited += 250) {
        spin(250);
        if (waited >= ms / 2)
            rates.push_back(double(encoderRate(s)));
    }
    const Json after = s.viewerReport();
    EXPECT_GE(after.value("frames", 0) - before.value("frames", 0), 10) << when;
    const QColor seen = QColor::fromRgb(after.value("corner", 0u));
    const QColor want = QColor::fromRgb(kSolid);
    EXPECT_NEAR(seen.red(), want.red(), 24) << when << ": " << after.dump();
    EXPECT_NEAR(seen.green(), want.green(), 24) << when;
    EXPECT_NEAR(seen.blue(), want.blue(), 24) << when;
    if (rates.empty())
        return 0;
    std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
    return rates[rates.size() / 2];
}

// The desktop's screen.
rtc::StreamPtr desktopStream()
{
    auto sources = runTask(rtc::getDesktopSources({QStringLiteral("screen")}));
    if (sources.empty())
        return nullptr;
    return runTask(rtc::getDisplayMedia(desktopConstraints(sources.front().id)));
}

} // namespace

TEST_P(ImpairedLink, PictureKeepsComing)
{
    if (!haveLan() || qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs the sandbox LAN and a virtual desktop";
    const Link& link = GetParam();
    paintDesktop(0x000000);
    NoisyPicture picture;
    spin(300);
    auto stream = desktopStream();
    ASSERT_TRUE(stream);

    Impairment impairment;
    SharerSession s(stream);
    ASSERT_TRUE(s.ready) << "the viewer showed no frames";
    if (!link.impairment.isEmpty()) {
        impairment.set(link.impairment);
        expectPictureKeepsComing(s, 6000, "impaired");
        const double rate = expectPictureKeepsComing(s, 6000, "still impaired");
        if (link.capBps > 0) {
            EXPECT_LT(rate, double(link.capBps));
        }
    }
    if (!link.midImpairment.isEmpty()) {
        impairment.set(link.midImpairment);
        EXPECT_LT(expectPictureKeepsComing(s, 8000, "while capped"), double(link.capBps)) << "while capped";
        impairment.set({QStringLiteral("--clear")});
        expectPictureKeepsComing(s, 6000, "after the cap was lifted");
    }
    s.finish();
    stream->getVideoTracks().front()->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Links, ImpairedLink,
    ::testing::Values(Link {"loss2", {QStringLiteral("--loss"), QStringLiteral("2")}, {}},
                      Link {"loss5", {QStringLiteral("--loss"), QStringLiteral("5")}, {}},
                      Link {"cap4", {QStringLiteral("--rate"), QStringLiteral("4mbit")}, {}, 4'000'000},
                      Link {"capComesAndGoes", {}, {QStringLiteral("--rate"), QStringLiteral("3mbit")}, 3'000'000}),
    [](const ::testing::TestParamInfo<Link>& info) { return std::string(info.param.name); });

// Two viewers of one picture, the second behind a narrow link: the first
// keeps the full rate (the second does not drag it down), the second is sent
// an encoding of its own at a rate its link carries, and both keep showing
// the picture.
TEST(WeakViewer, GetsAnEncodingOfItsOwn)
{
    if (!haveLan() || qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs the sandbox LAN and a virtual desktop";
    constexpr std::int64_t kCap = 1'000'000;
    paintDesktop(0x000000);
    NoisyPicture picture;
    spin(300);
    auto stream = desktopStream();
    ASSERT_TRUE(stream);
    Impairment narrow(3);
    narrow.set({QStringLiteral("--rate"), QStringLiteral("1mbit")});

    SharerSession fast(stream);
    ASSERT_TRUE(fast.ready) << "the first viewer showed no frames";
    SharerSession slow(stream, {}, nullptr, 3);
    ASSERT_TRUE(slow.ready) << "the second viewer showed no frames";
    expectPictureKeepsComing(slow, 6000, "weak viewer, settling");
    // What the weak viewer is sent stays near what its link carries (a
    // little above it for moments, as the estimate searches upwards); served
    // from the first encoding, it would be sent the clean viewer's rate,
    // several times the cap. (The estimate itself may float up to half as
    // much again as what flows, when the picture does not spend it all.)
    const Json sentBefore = slow.outbound();
    expectPictureKeepsComing(slow, 6000, "weak viewer");
    const Json sentAfter = slow.outbound();
    const double seconds = (sentAfter.value("timestamp", 0.0) - sentBefore.value("timestamp", 0.0)) / 1000.0;
    ASSERT_GT(seconds, 5.0);
    const double sentBps =
        double(sentAfter.value("bytesSent", std::int64_t(0)) - sentBefore.value("bytesSent", std::int64_t(0))) * 8 /
        seconds;
    EXPECT_LT(sentBps, 1.25 * double(kCap)) << sentAfter.dump();
    EXPECT_GT(sentBps, 0.25 * double(kCap)) << sentAfter.dump();
    // A screen keeps its size on the narrow link and sends fewer frames,
    // each with enough bits to keep text sharp: fewer over those seconds (a
    // single second's figure follows the estimate, which rises above what
    // flows for moments).
    const Json weak = slow.outbound();
    EXPECT_EQ(weak.value("frameWidth", 0), fast.outbound().value("frameWidth", -1)) << weak.dump();
    EXPECT_EQ(slow.viewerReport().value("width", 0), fast.viewerReport().value("width", -1));
    const double sentFps =
        double(sentAfter.value("framesSent", std::int64_t(0)) - sentBefore.value("framesSent", std::int64_t(0))) /
        seconds;
    EXPECT_LE(sentFps, 20.0) << sentAfter.dump();
    EXPECT_GE(sentFps, 5.0) << sentAfter.dump();
    EXPECT_GT(expectPictureKeepsComing(fast, 4000, "clean viewer"), 3.0 * double(kCap));
    slow.finish();
    fast.finish();
    stream->getVideoTracks().front()->stop();
}
