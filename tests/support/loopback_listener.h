#pragma once
// A listening TCP socket on 127.0.0.1 with a port the system picks, for the
// tests' own stand-in peers. Header-only, so that unit tests of any library
// can use it without linking the test support library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace testsupport {

struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
};

// Opens, binds and listens with `backlog`; fd is -1 when the system refused.
inline LoopbackListener listenOnLoopback(int backlog) {
    LoopbackListener l;
    l.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (l.fd < 0) return l;
    int one = 1;
    setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(l.fd, backlog);
    socklen_t len = sizeof addr;
    getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    l.port = ntohs(addr.sin_port);
    return l;
}

}  // namespace testsupport
