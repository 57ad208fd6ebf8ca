// Reads the time pattern (see bench/engine/time_pattern.h) off the picture
// that the viewer's window shows, as a camera pointed at the screen would:
// finds the shared desktop inside the window (its mid-grey background), then
// samples the row of blocks every millisecond or two. Each new value read is
// a new frame on screen; its age against the wall clock is the
// glass-to-glass delay (both programs run on this machine, one clock).
//
//   app_bench_reader WINDOW_ID SECONDS [SHARED_WIDTH [AFTER]]
//
// Prints "first <epoch ms>" when the first frame is read (with AFTER, an
// epoch ms: the first frame captured at or after that moment), then at the end
// "frames N fps F p50 A p95 B ... longest L at T" (delays in ms over the
// measured seconds; L the longest time one picture stood on the window, from
// T seconds into the measure).
#include "../engine/time_pattern.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::uint64_t nowMs()
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
}

bool isGrey(unsigned long p)
{
    const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    return std::abs(r - 0x60) < 10 && std::abs(g - 0x60) < 10 && std::abs(b - 0x60) < 10;
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

std::uint32_t pixelAt(XImage* img, int x, int y)
{
    // Straight from a 32-bit image (XGetPixel per pixel takes tens of ms for
    // a whole window, which would blur the moment the picture came).
    if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst)
        return reinterpret_cast<const std::uint32_t*>(img->data + std::ptrdiff_t(y) * img->bytes_per_line)[x];
    return std::uint32_t(XGetPixel(img, x, y));
}

// The bounding box of the shared desktop's grey inside a grab of the whole
// window, or empty.
Rect findPicture(XImage* img, int width, int height)
{
    // Rows and columns with many grey pixels (stray grey pixels of
    // antialiased text elsewhere in the window do not count).
    std::vector<int> rows(size_t(height), 0), cols(size_t(width), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (isGrey(pixelAt(img, x, y))) {
                ++rows[size_t(y)];
                ++cols[size_t(x)];
            }
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y)
        if (rows[size_t(y)] > width / 8) {
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    for (int x = 0; x < width; ++x)
        if (cols[size_t(x)] > height / 8) {
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
        }
    if (x1 - x0 < 100 || y1 - y0 < 50)
        return {};
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// The pattern's bits on row y of an image, sampled at the given columns
// (relative to x0).
std::uint64_t readBits(XImage* img, int x0, int y, const std::vector<int>& columns)
{
    std::uint64_t bits = 0;
    for (int c : columns) {
        const std::uint32_t p = pixelAt(img, x0 + c, y);
        const int luma = (int((p >> 16) & 0xff) + int((p >> 8) & 0xff) + int(p & 0xff)) / 3;
        bits = (bits << 1) | (luma > 128 ? 1 : 0);
    }
    return bits;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: app_bench_reader WINDOW_ID SECONDS [SHARED_WIDTH [AFTER]]\n");
        return 2;
    }
    const Window window = Window(std::strtoul(argv[1], nullptr, 0));
    const int seconds = std::atoi(argv[2]);
    const int sharedWidth = argc > 3 ? std::atoi(argv[3]) : 1920;
    // Pictures captured before this moment are old ones still on screen.
    const std::uint64_t after = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "app_bench_reader: no X display\n");
        return 1;
    }
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, window, &attrs)) {
        std::fprintf(stderr, "app_bench_reader: no such window\n");
        return 1;
    }

    // Wait for the picture (up to 60 s). Watching costs little: one row
    // across the middle of the window every millisecond or so, where the
    // shared desktop's grey shows as soon as the picture is drawn. Then the
    // whole window is grabbed to find the picture and read its pattern. The
    // first frame is dated at the row grab that saw it: the picture was on
    // the window by the time that grab returned.
    Rect pic;
    const auto start = nowMs();
    std::uint64_t first = 0;
    std::vector<int> columns;
    int row = 0;
    const int width = attrs.width, height = attrs.height;
    while (nowMs() - start < 60000) {
        int grey = 0;
        if (XImage* line = XGetImage(d, window, 0, height / 2, unsigned(width), 1, AllPlanes, ZPixmap)) {
            for (int x = 0; x < width; ++x)
                grey += isGrey(pixelAt(line, x, 0)) ? 1 : 0;
            XDestroyImage(line);
        }
        const std::uint64_t seen = nowMs();
        if (grey > width / 4) {
            if (XImage* img = XGetImage(d, window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap)) {
                pic = findPicture(img, width, height);
                if (pic.w > 0) {
                    const double s = double(pic.w) / double(sharedWidth);
                    columns.clear();
                    for (int i = 0; i < timepattern::kBits; ++i)
                        columns.push_back(
                            int((timepattern::kX + i * timepattern::kBlock + timepattern::kBlock / 2) * s));
                    row = pic.y + int((timepattern::kY + timepattern::kBlock / 2) * s);
                    std::uint64_t ms = 0;
                    if (row < height && timepattern::decode(readBits(img, pic.x, row, columns), nowMs(), ms)
                        && ms >= after)
                        first = seen;
                }
                XDestroyImage(img);
                if (first)
                    break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!first) {
        std::fprintf(stderr, "app_bench_reader: no picture with a time pattern\n");
        return 1;
    }
    std::printf("first %llu\n", (unsigned long long)first);
    std::fflush(stdout);

    std::vector<double> delays;
    const std::uint64_t measureStart = nowMs();
    std::uint64_t last = 0, lastSeen = measureStart;
    double longest = 0; // the longest time one picture stood on the window
    double longestAt = 0; // when that picture came, in seconds of the measure
    int frames = 0, misreads = 0;
    const auto end = nowMs() + std::uint64_t(seconds) * 1000;
    while (nowMs() < end) {
        XImage* strip = XGetImage(d, window, pic.x, row, unsigned(pic.w), 1, AllPlanes, ZPixmap);
        const auto now = nowMs();
        if (strip) {
            const std::uint64_t bits = readBits(strip, 0, 0, columns);
            XDestroyImage(strip);
            std::uint64_t ms = 0;
            if (!timepattern::decode(bits, now, ms))
                ++misreads;
            else if (ms != last) {
                last = ms;
                if (double(now - lastSeen) > longest) {
                    longest = double(now - lastSeen);
                    longestAt = double(lastSeen - measureStart) / 1000.0;
                }
                lastSeen = now;
                ++frames;
                delays.push_back(double(std::int64_t(now) - std::int64_t(ms)));
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    if (double(nowMs() - lastSeen) > longest) {
        longest = double(nowMs() - lastSeen);
        longestAt = double(lastSeen - measureStart) / 1000.0;
    }
    std::printf("frames %d fps %.1f p50 %.0f p95 %.0f misreads %d picture %dx%d longest %.0f at %.1f\n", frames,
                double(frames) / double(std::max(1, seconds)), percentile(delays, 0.5), percentile(delays, 0.95),
                misreads, pic.w, pic.h, longest, longestAt);
    return 0;
}
