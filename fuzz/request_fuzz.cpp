// Whole requests from raw bytes through the server over loopback: whatever
// arrives, the server answers with an HTTP/1.1 status line or closes, and
// keeps serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/web/server.h"

namespace {

std::atomic<int> gPort{0};

void startServer() {
    // Never destroyed: its threads serve until the process ends.
    static web::Server& server = *new web::Server;
    auto dir = std::filesystem::temp_directory_path() / "solvik-request-fuzz-assets";
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "app.css") << "body{}";
    // Large enough to have a gzip form.
    std::ofstream big(dir / "site.css");
    for (int i = 0; i < 200; ++i) big << ".c" << i << "{margin:0}\n";
    std::ofstream(dir / "sub" / "index.html") << "<p>x</p>";
    server.staticFiles("/assets", dir);
    server.route({web::Method::Get}, "/", [](const web::Request& req, web::Response& res) {
        res.body = std::string(req.target);
        return web::HandlerResult{};
    });
    server.route(
        web::kAllMethods, "/admin",
        [](const web::Request& req, web::Response& res) -> web::HandlerResult {
            if (req.body.size() % 2) return std::unexpected(std::string("odd body"));
            res.body = req.body;
            return {};
        },
        web::RouteOptions{.blocking = true});
    std::thread([] {
        // libFuzzer's time limit rings SIGALRM; it is meant for the fuzzing
        // thread, not the server's threads (which inherit this mask).
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        auto r = server.listenAndServe("127.0.0.1:0", [](std::uint16_t p) { gPort = p; });
        (void)r;
        std::abort();  // serving must never end
    }).detach();
    while (gPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startServer();
    return 0;
}

// A connection to the server from a source address of its own. Hundreds of
// thousands of short connections would otherwise use up the local ports while
// closed ones wait out their time; a refused attempt for such local reasons
// tries the next address.
namespace {

int gLastError = 0;  // of the last failed connection attempt

int connectToServer() {
    static std::uint32_t next = 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(gPort.load()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int tries = 0; tries < 50; ++tries) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000000u | (2 + (next++ % 0xFFF000u)));
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            return fd;
        }
        gLastError = errno;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(tries));
    }
    return -1;
}

// Inputs skipped because no connection could be made; a server that stops
// accepting for good shows as a long run of them.
int gSkippedInARow = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = connectToServer();
    if (fd < 0) {
        if (++gSkippedInARow == 100) {  // the server no longer accepts
            std::fprintf(stderr, "no connection: %s\n", std::strerror(gLastError));
            std::abort();
        }
        return 0;
    }
    gSkippedInARow = 0;
    (void)!send(fd, data, size, MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    std::string got;
    char buf[65536];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 5000);
        if (ready < 0 && errno == EINTR) continue;  // libFuzzer's alarm
        if (ready <= 0) {                           // an answer or a close, within seconds
            std::fprintf(stderr, "no answer within 5 s\n");
            std::abort();
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    if (!got.empty() && got.rfind("HTTP/1.", 0) != 0) {
        std::fprintf(stderr, "not an HTTP answer: %.80s\n", got.c_str());
        std::abort();
    }
    return 0;
}
