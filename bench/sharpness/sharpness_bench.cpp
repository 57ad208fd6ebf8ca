// How sharp text reaches a viewer, per quality: a card of 11 px text in
// colours on coloured grounds is put on the sharer's screen, scrolls for two
// seconds and then stands; one second after the last change the viewer's
// decoded picture is compared with the screen (SSIM of the luma over 8x8
// windows; a smaller picture is first scaled to the screen's size, as a
// viewer's window would show it), and the rate the sharer sent is told, while
// the card moved and over that last second. The share is set up as the
// product sets it up for the quality; sharer and viewer are peer connections
// of this process. Run by bench/sharpness-bench on a sandbox host with a
// virtual desktop:
//   sharpness_bench [--quality sharp|smooth|saver]   (none: no quality chosen)
#include "app/command_line.h"
#include "local_session.h"
#include "services/screen_server.h"
#include "text_card_x11.h"

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstdio>

using namespace lumen;
using testsupport::runTask;
using testsupport::spin;
using testsupport::waitUntil;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// Bands of text, each its own text colour on its own ground, scrolled up by
// `offset` pixels.
QImage textCard(int offset)
{
    static const std::pair<QRgb, QRgb> colours[] = {
        {0x1a3a8a, 0xfff4c0}, {0xc02020, 0xffffff}, {0xffffff, 0x1f7a7a},
        {0x107010, 0xf0d0f0}, {0x202020, 0xd8d8d8}, {0xffe060, 0x20307a},
    };
    static const char* const lines[] = {
        "for (int i = 0; i < rows; ++i) total += price[i] * 1.07; // net 2026-12-18",
        "Q3 revenue  12,480.50   +4.2 %   Berlin  Osaka  Lyon   ok",
        "if (!session || session->state() == State::closed) return std::nullopt;",
        "The quick brown fox jumps over the lazy dog. 0123456789 @#%&*",
        "SELECT name, sum(amount) FROM orders WHERE year = 2026 GROUP BY name;",
        "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod",
    };
    constexpr int kBand = 90, kLine = 14;
    QImage card(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&card);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(11);
    p.setFont(font);
    for (int y = -(offset % (kBand * 6)) - kBand * 6; y < kHeight; y += kBand) {
        const int band = ((y + offset) / kBand % 6 + 6) % 6;
        p.fillRect(0, y, kWidth, kBand, QColor::fromRgb(colours[band].second));
        p.setPen(QColor::fromRgb(colours[band].first));
        for (int l = 0; l < kBand / kLine; ++l)
            for (int x = 8; x < kWidth; x += 560)
                p.drawText(x, y + 12 + l * kLine, QString::fromLatin1(lines[(band + l) % 6]));
    }
    return card;
}

bool show(const QImage& card)
{
    return putOnRoot(reinterpret_cast<const std::uint32_t*>(card.constBits()), card.width(), card.height());
}

std::vector<double> luma(const QImage& image)
{
    std::vector<double> y(std::size_t(image.width()) * image.height());
    for (int r = 0; r < image.height(); ++r) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(r));
        for (int c = 0; c < image.width(); ++c)
            y[std::size_t(r) * image.width() + c] =
                0.299 * qRed(line[c]) + 0.587 * qGreen(line[c]) + 0.114 * qBlue(line[c]);
    }
    return y;
}

// The mean SSIM of two pictures of one size over 8x8 windows, 4 apart:
// over all windows, and over those where the first picture is not flat
// (the text and its edges).
struct Similarity {
    double all = 0, detail = 0;
};

Similarity ssim(const QImage& a, const QImage& b)
{
    const auto x = luma(a.convertToFormat(QImage::Format_RGB32));
    const auto y = luma(b.convertToFormat(QImage::Format_RGB32));
    const int w = a.width(), h = a.height();
    constexpr double c1 = 6.5025, c2 = 58.5225; // (0.01 * 255)^2, (0.03 * 255)^2
    double sum = 0, detailSum = 0;
    int windows = 0, detailWindows = 0;
    for (int r = 0; r + 8 <= h; r += 4) {
        for (int c = 0; c + 8 <= w; c += 4) {
            double mx = 0, my = 0, xx = 0, yy = 0, xy = 0;
            for (int i = 0; i < 8; ++i) {
                for (int j = 0; j < 8; ++j) {
                    const double u = x[std::size_t(r + i) * w + c + j], v = y[std::size_t(r + i) * w + c + j];
                    mx += u;
                    my += v;
                    xx += u * u;
                    yy += v * v;
                    xy += u * v;
                }
            }
            mx /= 64;
            my /= 64;
            const double vx = xx / 64 - mx * mx, vy = yy / 64 - my * my, cov = xy / 64 - mx * my;
            const double s = ((2 * mx * my + c1) * (2 * cov + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2));
            sum += s;
            ++windows;
            if (vx > 1.0) {
                detailSum += s;
                ++detailWindows;
            }
        }
    }
    Similarity out;
    out.all = windows ? sum / windows : 0;
    out.detail = detailWindows ? detailSum / detailWindows : 0;
    return out;
}

std::int64_t bytesSent(const rtc::PeerConnectionPtr& pc)
{
    for (const auto& r : runTask(pc->getStats()))
        if (r.type == QLatin1String("outbound-rtp") && r.values.value("kind", std::string()) == "video")
            return r.values.value("bytesSent", std::int64_t(0));
    return 0;
}

double mbps(std::int64_t bytes, qint64 ms) { return ms > 0 ? double(bytes) * 8 / 1000.0 / double(ms) : 0; }

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    std::optional<ShareQuality> quality;
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == QLatin1String("--quality"))
        quality = qualityFromOptionName(args[2]);
    if ((args.size() != 1 && !quality) || args.size() == 2) {
        std::fprintf(stderr, "usage: sharpness_bench [--quality sharp|smooth|saver]\n");
        return 2;
    }
    const QString label = quality ? qualityOptionName(*quality) : QStringLiteral("none");
    try {
        if (!show(textCard(0))) {
            std::fprintf(stderr, "sharpness_bench: no X display\n");
            return 1;
        }
        const auto sources = runTask(rtc::getDesktopSources({QStringLiteral("screen")}));
        if (sources.empty() || sources.front().size != QSize(kWidth, kHeight)) {
            std::fprintf(stderr, "sharpness_bench: needs a %dx%d screen\n", kWidth, kHeight);
            return 1;
        }
        auto stream = runTask(rtc::getDisplayMedia(desktopConstraints(sources.front().id, quality)));
        const ShareEncoding prepared = runTask(prepareForSending(stream, quality));
        auto sharer = rtctest::sharerOf(stream);
        for (const auto& sender : runTask(sharer->getSenders())) {
            auto parameters = sender->getParameters();
            parameters.encodings = {prepared.encoding};
            runTask(sender->setParameters(parameters));
        }
        rtctest::Viewer viewer(sharer);
        if (!viewer.shown) {
            std::fprintf(stderr, "sharpness_bench: the viewer shows nothing\n");
            return 1;
        }
        // The card scrolls for two seconds, then stands.
        QElapsedTimer clock;
        clock.start();
        const std::int64_t moving = bytesSent(sharer);
        int offset = 0;
        QImage truth; // what the screen shows
        while (clock.elapsed() < 2000) {
            truth = textCard(offset += 3);
            show(truth);
            spin(33);
        }
        const qint64 stopped = clock.elapsed();
        const std::int64_t standing = bytesSent(sharer);
        spin(1000);
        const qint64 measured = clock.elapsed();
        const std::int64_t end = bytesSent(sharer);
        QImage seen = viewer.renderer.currentFrame();
        if (seen.isNull()) {
            std::fprintf(stderr, "sharpness_bench: no picture to compare\n");
            return 1;
        }
        const QSize sent = seen.size();
        if (seen.size() != truth.size())
            seen = seen.scaled(truth.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const Similarity similarity = ssim(truth, seen);
        std::printf("sharpness quality=%s: SSIM %.4f (%.4f over the text) 1 s after the last change (%dx%d sent, "
                    "%s fps cap), %.2f Mbit/s while the card scrolled, %.2f Mbit/s in the second after%s\n",
                    label.toUtf8().constData(), similarity.all, similarity.detail, sent.width(), sent.height(),
                    QByteArray::number(prepared.encoding.maxFramerate.value_or(0)).constData(),
                    mbps(standing - moving, stopped), mbps(end - standing, measured - stopped),
                    prepared.fallback ? (" (60 fps fell back: " + prepared.fallback->toStdString() + ")").c_str() : "");
        std::fflush(stdout);
        viewer.close();
        runTask(sharer->close());
        for (const auto& t : stream->getTracks())
            t->stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sharpness_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
