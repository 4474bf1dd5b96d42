#pragma once
// One client connection: its read deadlines, the reads of each request head
// and body, the sending of each answer, keep-alive and closing. What to
// answer it asks of a Responder; the HTTP rules it follows are the wire's.

#include <boost/asio.hpp>
#include <exception>
#include <string_view>

#include "lib/web/http.h"
#include "lib/web/server.h"
#include "lib/web/wire.h"

namespace web {

// What a connection asks of the server for each request it has read.
class Responder {
  public:
    // The answer to `request`, before finishResponse. It may move from
    // `request`.
    virtual boost::asio::awaitable<Reply> respond(Request& request) = 0;

  protected:
    ~Responder() = default;
};

// Serves the requests that come on `socket`, one after another, until the
// peer closes, a time-out of `options` runs out, or an answer ends the
// connection. Runs on the socket's executor; `responder` and `options` must
// outlive it.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             Responder& responder, const ServerOptions& options);

// Runs `context` on the calling thread until it is stopped. An exception
// that a completion handler lets out of run() is reported ("web: I/O thread
// failed: ...") and the context runs on: one failing operation must not end
// the thread and every connection on it.
void runIoContext(boost::asio::io_context& context);

// Writes the one line for work that ended with an exception, "web: <what>
// failed: <reason>", to standard error.
void reportFailure(std::string_view what, const std::exception_ptr& e);

}  // namespace web
