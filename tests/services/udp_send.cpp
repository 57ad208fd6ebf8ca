// udp_send [--to ADDRESS] [--port PORT] HEX...: sends each payload, given as
// hexadecimal bytes, as one UDP datagram (broadcast allowed), in order, with
// a short pause between them. A helper for the discovery tests, which run it
// on another host of the sandbox LAN.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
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

int main(int argc, char** argv)
{
    std::string to = "255.255.255.255";
    int port = 8888;
    std::vector<std::vector<unsigned char>> payloads;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--to" && i + 1 < argc)
            to = argv[++i];
        else if (a == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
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
    for (const auto& p : payloads) {
        if (::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0) {
            std::perror("udp_send: sendto");
            return 1;
        }
        ::usleep(20000);
    }
    ::close(fd);
    return 0;
}
