#pragma once
// Test support for the server's own tests: a Server listening on a free
// loopback port in a thread of its own, a handler that names itself, and
// the text of gzip data.

#include <zlib.h>

#include <expected>
#include <future>
#include <optional>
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

// The text that the gzip form `data` holds; nullopt when it is no gzip data.
inline std::optional<std::string> gunzip(std::string_view data) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    int status = Z_OK;
    while (status == Z_OK) {
        char chunk[16384];
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) return std::nullopt;
    return out;
}

}  // namespace web::fixture
