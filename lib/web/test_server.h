#pragma once
// Test support for the server's own tests: a Server listening on a free
// loopback port in a thread of its own, and a handler that names itself.

#include <expected>
#include <future>
#include <string>
#include <thread>

#include "lib/web/server.h"

namespace web::fixture {

// Every page handler made here writes its name and the method, so that a
// test sees which one answered.
inline Handler named(std::string name) {
    return [name](const Request& req, Response& res) -> HandlerResult {
        res.body = name + " " + req.method;
        return {};
    };
}

// Serves `s` on 127.0.0.1 (a free port) until destroyed.
class Listening {
  public:
    explicit Listening(Server& s) : server_(s) {
        std::promise<std::uint16_t> bound;
        auto port = bound.get_future();
        thread_ = std::thread([this, &bound] {
            result_ =
                server_.listenAndServe("127.0.0.1:0", [&](std::uint16_t p) { bound.set_value(p); });
        });
        port_ = port.get();
    }
    ~Listening() {
        server_.stop();
        thread_.join();
    }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    int port() const { return port_; }
    std::expected<void, std::string> result_;

  private:
    Server& server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace web::fixture
