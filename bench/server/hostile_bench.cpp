// bench_server_hostile: the sharer's memory under hostile traffic from
// another host. Run by hand on host 1 of a sandbox LAN with a virtual desktop:
//
//   lan-sandbox --name L up 3; desktop up 1920x1080   (DISPLAY=:N)
//   lan-sandbox --name L exec 1 env LUMEN_LAN_HOST=1 LAN_SANDBOX=L
//     LAN_SANDBOX_TOOL=.../lan-sandbox DISPLAY=:N build/bench/server/bench_server_hostile
//
// It starts a share session, then has host 2 run each attack in turn (the
// same program in its "attack" mode) while it samples its own resident
// memory every 50 ms, and host 3 post one exchange with the right PIN in the
// middle of each attack. Prints one line per attack: resident memory before,
// at its peak and 2 s after, and the legitimate exchange's status.
//
// Attacks: one 256 MiB body; 64 MiB of headers that never end; 1,000
// connections that each send one byte of a request a second for 15 s.
#include "utils/log.h"
#include "http_probe.h"
#include "lan_env.h"
#include "protocol/protocol.h"
#include "services/screen_server.h"
#include "support/async_test.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace lumen;
using namespace testsupport;

namespace {

double rssMb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

int connectTo(const char* ip)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(protocol::kSignalingPort);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes `total` bytes made by `piece` until done or the server stops
// taking them; returns the bytes it took.
long long pour(int fd, long long total, const QByteArray& piece)
{
    long long sent = 0;
    while (sent < total) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 15000) <= 0 || (p.revents & (POLLERR | POLLHUP)))
            break;
        const ssize_t n = ::send(fd, piece.constData(), size_t(std::min<long long>(piece.size(), total - sent)),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        sent += n;
    }
    return sent;
}

int attack(const QString& kind, const QString& ipText)
{
    const QByteArray ip = ipText.toLatin1();
    if (kind == "body") {
        const long long size = 256LL * 1024 * 1024;
        const int fd = connectTo(ip);
        const QByteArray head = "POST /exchange HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                                QByteArray::number(size) + "\r\n\r\n";
        ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL);
        const long long sent = pour(fd, size, QByteArray(1 << 20, 'a'));
        std::printf("attack body: %lld of %lld body bytes taken\n", sent, size);
        ::close(fd);
    } else if (kind == "headers") {
        const long long size = 64LL * 1024 * 1024;
        const int fd = connectTo(ip);
        ::send(fd, "POST /exchange HTTP/1.1\r\n", 25, MSG_NOSIGNAL);
        QByteArray line = "X-Filler: " + QByteArray(1000, 'h') + "\r\n";
        QByteArray piece;
        while (piece.size() < (1 << 20))
            piece += line;
        const long long sent = pour(fd, size, piece);
        std::printf("attack headers: %lld of %lld header bytes taken\n", sent, size);
        ::close(fd);
    } else if (kind == "slow") {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        std::vector<int> fds;
        for (int i = 0; i < 1000; ++i)
            fds.push_back(connectTo(ip));
        const char* start = "POST /exchange HTTP/1.1\r\nX-Slow: ";
        for (int fd : fds)
            if (fd >= 0)
                ::send(fd, start, std::strlen(start), MSG_NOSIGNAL | MSG_DONTWAIT);
        int open = 0;
        for (int second = 0; second < 15; ++second) {
            ::sleep(1);
            open = 0;
            for (int& fd : fds) {
                if (fd < 0)
                    continue;
                if (::send(fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                    ::close(fd);
                    fd = -1;
                    continue;
                }
                ++open;
            }
        }
        std::printf("attack slow: %d of 1000 connections still open after 15 s\n", open);
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 3 && QByteArray(argv[1]) == "attack") {
        QCoreApplication app(argc, argv);
        return attack(QString::fromLatin1(argv[2]), QString::fromLatin1(argv[3]));
    }
    QApplication app(argc, argv);
    installLogHandler();
    if (lanHost().isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "run on a sandbox LAN host with DISPLAY set (see the header)\n");
        return 2;
    }
    const QString ip = lanHostIp(1);
    const QString self = QCoreApplication::applicationFilePath();

    ScreenServer server;
    runTask(server.start());
    spin(2000);
    const QByteArray pin = server.pin->toUtf8();
    for (const QString& kind : {QStringLiteral("body"), QStringLiteral("headers"), QStringLiteral("slow")}) {
        spin(1000);
        const double before = rssMb();
        double peak = before;
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak, rssMb()); });
        sampler.start(50);
        QElapsedTimer wall;
        wall.start();
        RemoteRun attacker(2, self, {"attack", kind, ip});
        spin(3000);
        // A viewer's exchange in the middle of the attack (its offer is not
        // a real one: 500 means it was heard and got past the PIN).
        RemoteRun legit(3, QStringLiteral(LUMEN_LAN_PEER),
                        {"post", "http://" + ip + ":1986/exchange", "{\"pin\":\"" + pin + "\",\"sdp\":\"x\"}", "1"});
        legit.waitFinished(30000);
        attacker.waitFinished(120000);
        const double seconds = wall.elapsed() / 1000.0;
        spin(2000);
        sampler.stop();
        const double after = rssMb();
        std::printf("%-8s RSS before %.1f MB, peak %.1f MB (+%.1f MB), 2 s after %.1f MB; attack %.1f s; "
                    "legitimate exchange during it: %s | %s\n",
                    qPrintable(kind), before, peak, peak - before, after, seconds,
                    qPrintable(legit.lines().join(' ')), qPrintable(attacker.lines().join(' ')));
        std::fflush(stdout);
    }
    runTask(server.stop());
    return 0;
}
