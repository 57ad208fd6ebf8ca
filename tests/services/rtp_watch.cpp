// rtp_watch: a media server's subscriber for the publishing tests, run on a
// sandbox host. Receives the H.264 stream the server forwards by RTP to
// UDP <port>, decodes it and prints, for every decoded frame,
//   frame <n> <width>x<height> <r> <g> <b>
// with the mean colour of a 32x32 block at the picture's centre and the
// moment it was decoded (ms since the epoch) after it. Ends when standard
// input closes.
//
//   rtp_watch count <port>...
// is a light subscriber of the benchmarks: it decodes nothing, counts the
// frames (packets with the RTP marker bit) and bytes that arrive on each
// port, and prints "count <frames> <bytes>" (all ports together) every second.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <vector>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

long long epochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int count(int argc, char** argv)
{
    std::vector<pollfd> fds;
    for (int i = 2; i < argc; ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::atoi(argv[i]));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("bind");
            return 1;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    fds.push_back({STDIN_FILENO, POLLIN, 0});
    std::puts("LISTENING");
    std::fflush(stdout);
    unsigned long long frames = 0, bytes = 0;
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    unsigned char buf[2048];
    for (;;) {
        poll(fds.data(), fds.size(), 100);
        if (fds.back().revents) {
            if (read(STDIN_FILENO, buf, sizeof buf) <= 0)
                return 0;
        }
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            for (;;) {
                const ssize_t n = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                bytes += size_t(n);
                if (n >= 12 && (buf[1] & 0x80))
                    ++frames;
            }
        }
        if (std::chrono::steady_clock::now() >= next) {
            next += std::chrono::seconds(1);
            std::printf("count %llu %llu\n", frames, bytes);
            std::fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "count")
        return count(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: rtp_watch <port>\n");
        return 2;
    }
    gst_init(&argc, &argv);
    const std::string description = std::string("udpsrc port=") + argv[1]
        + " caps=\"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000\" buffer-size=4194304"
          " ! rtpjitterbuffer latency=200 ! rtph264depay ! h264parse ! avdec_h264 ! videoconvert"
          " ! video/x-raw,format=RGB ! appsink name=sink sync=false max-buffers=4 drop=true";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        std::fprintf(stderr, "rtp_watch: %s\n", error ? error->message : "no pipeline");
        return 1;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::puts("LISTENING");
    std::fflush(stdout);
    std::thread input([] {
        char buf[64];
        while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
        std::_Exit(0);
    });
    input.detach();
    for (unsigned long n = 1;; ++n) {
        GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
        if (!sample)
            break;
        GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        int width = 0, height = 0;
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (width >= 32 && height >= 32 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const int stride = (width * 3 + 3) & ~3;
            unsigned long sum[3] = {0, 0, 0};
            for (int y = height / 2 - 16; y < height / 2 + 16; ++y)
                for (int x = width / 2 - 16; x < width / 2 + 16; ++x)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += map.data[y * stride + x * 3 + c];
            gst_buffer_unmap(buffer, &map);
            std::printf("frame %lu %dx%d %lu %lu %lu %lld\n", n, width, height, sum[0] / 1024, sum[1] / 1024,
                        sum[2] / 1024, epochMs());
            std::fflush(stdout);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return 0;
}
