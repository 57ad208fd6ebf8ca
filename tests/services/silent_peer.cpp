// silent_peer [--port PORT]: a sharer that never answers. It listens on
// 0.0.0.0:PORT (1986 by default), accepts every connection, reads and
// discards what arrives and never writes a byte. It prints "READY" once
// listening, "ACCEPTED <n>" for each connection and "CLOSED <n>" when the
// other side closes one, and runs until its standard input ends. A helper for
// the viewer's tests, which run it on another host of the sandbox LAN.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    int port = 1986;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0) {
        std::perror("silent_peer: listen");
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);

    std::map<int, int> numbers; // socket -> connection number
    int accepted = 0;
    char buffer[4096];
    for (;;) {
        std::vector<pollfd> fds{{0, POLLIN, 0}, {listener, POLLIN, 0}};
        for (const auto& [fd, n] : numbers)
            fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents) {
            if (::read(0, buffer, sizeof buffer) <= 0)
                break; // standard input ended: the test is done with us
        }
        if (fds[1].revents & POLLIN) {
            const int s = ::accept(listener, nullptr, nullptr);
            if (s >= 0) {
                numbers[s] = ++accepted;
                std::printf("ACCEPTED %d\n", accepted);
                std::fflush(stdout);
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                std::printf("CLOSED %d\n", numbers[fds[i].fd]);
                std::fflush(stdout);
                ::close(fds[i].fd);
                numbers.erase(fds[i].fd);
            }
        }
    }
    for (const auto& [fd, n] : numbers)
        ::close(fd);
    ::close(listener);
    return 0;
}
