// udp_send [--to ADDRESS] [--port PORT] [--gap MS] HEX...: sends each
// payload, given as hexadecimal bytes, as one UDP datagram (broadcast
// allowed), in order, with a pause of MS milliseconds (20 by default) between
// them. A helper for the discovery tests, which run it
// on another host of the sandbox LAN.
//
// udp_send [--to ADDRESS] [--port PORT] --flood SECONDS [--rate N] [--ips N]:
// sends datagrams as fast as it can (at most N a second when --rate is
// given) for SECONDS: one in two is malformed (junk bytes, JSON that is not
// an object, members of the wrong kind), the others are well-formed
// announcements whose "ip" is one of N distinct dotted addresses (none when
// --ips is 0). Prints "FLOODING" when it begins and "SENT <count>" at the end.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <random>
#include <vector>

static bool fromHex(const std::string& hex, std::vector<unsigned char>& out)
{
    if (hex.size() % 2)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end)
            return false;
        out.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

// One datagram of the flood: malformed for even n, an announcement of one
// of `ips` addresses for odd n (malformed too when ips is 0).
static std::string floodDatagram(unsigned long n, int ips, std::mt19937& rng)
{
    if (n % 2 == 1 && ips > 0) {
        const unsigned a = static_cast<unsigned>(rng() % static_cast<unsigned>(ips));
        return "{\"ip\":\"10." + std::to_string(100 + (a >> 16) % 100) + "." + std::to_string((a >> 8) & 255) + "."
               + std::to_string(a & 255) + "\",\"pin\":\"123456\"}";
    }
    switch ((n / 2) % 5) {
    case 0: {
        std::string junk(16 + rng() % 200, '\0');
        for (char& c : junk)
            c = static_cast<char>(rng());
        return junk;
    }
    case 1:
        return "[1,2,3]";
    case 2:
        return "{\"ip\":12,\"pin\":\"123456\"}";
    case 3:
        return "{\"ip\":\"10.1.2.3\",\"pin\":123456}";
    default:
        return "{\"ip\":\"not an address\",\"pin\":\"123456\"}";
    }
}

static int flood(int fd, const sockaddr_in& dst, double seconds, long rate, int ips)
{
    using clock = std::chrono::steady_clock;
    std::mt19937 rng(12345);
    const auto start = clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    unsigned long sent = 0;
    std::printf("FLOODING\n");
    std::fflush(stdout);
    for (auto now = start; now < end; now = clock::now()) {
        if (rate > 0) {
            const double due = std::chrono::duration<double>(now - start).count() * static_cast<double>(rate);
            if (static_cast<double>(sent) >= due) {
                ::usleep(200);
                continue;
            }
        }
        for (int burst = 0; burst < 64; ++burst) {
            const std::string d = floodDatagram(sent, ips, rng);
            if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) >= 0)
                ++sent;
        }
    }
    std::printf("SENT %lu\n", sent);
    return 0;
}

int main(int argc, char** argv)
{
    std::string to = "255.255.255.255";
    int port = 8888;
    double floodSeconds = 0;
    long rate = 0;
    int ips = 1000;
    int gapMs = 20;
    std::vector<std::vector<unsigned char>> payloads;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--to" && i + 1 < argc)
            to = argv[++i];
        else if (a == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (a == "--flood" && i + 1 < argc)
            floodSeconds = std::atof(argv[++i]);
        else if (a == "--rate" && i + 1 < argc)
            rate = std::atol(argv[++i]);
        else if (a == "--gap" && i + 1 < argc)
            gapMs = std::atoi(argv[++i]);
        else if (a == "--ips" && i + 1 < argc)
            ips = std::atoi(argv[++i]);
        else {
            std::vector<unsigned char> p;
            if (a != "-" && !fromHex(a, p)) {
                std::fprintf(stderr, "udp_send: bad hex payload %s\n", a.c_str());
                return 2;
            }
            payloads.push_back(std::move(p)); // "-" is the empty datagram
        }
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, to.c_str(), &dst.sin_addr) != 1) {
        std::fprintf(stderr, "udp_send: bad address %s\n", to.c_str());
        return 2;
    }
    if (floodSeconds > 0) {
        const int code = flood(fd, dst, floodSeconds, rate, ips);
        ::close(fd);
        return code;
    }
    for (const auto& p : payloads) {
        if (::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0) {
            std::perror("udp_send: sendto");
            return 1;
        }
        if (gapMs > 0)
            ::usleep(static_cast<useconds_t>(gapMs) * 1000);
    }
    ::close(fd);
    return 0;
}
