#include "lib/web/connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A connection's read buffer is given back when it grew past this size (a
// large body), so idle keep-alive connections stay small.
constexpr std::size_t kIdleBufferLimit = 16 * 1024;
// How much a connection reads at a time while it waits for a request head.
constexpr std::size_t kHeadReadChunk = 4096;
// How much a connection reads at a time while it reads a body.
constexpr std::size_t kBodyReadChunk = 64 * 1024;
// The most one write of an answer hands the socket, as Asio's own loop does.
constexpr std::size_t kSendStep = 64 * 1024;
// The most one sendfile call is asked to send: a count that fits a 32-bit
// size_t, whatever the file's size.
constexpr std::uint64_t kSendfileStep = 1 << 30;
// How much of a refused request is read and dropped before the connection
// closes anyway.
constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;

enum class HeadState { Complete, TooLarge, Closed, TimedOut };
struct HeadRead {
    HeadState state = HeadState::Closed;
    std::size_t length = 0;  // of a Complete head, at the front of the buffer
};

// A time limit on the reads and sends of one connection, cheap to set on
// every request and on every step of a send: arming stores a time, and the timer is moved only when
// the new limit is earlier than the time it waits for. When it waits for a time whose limit was
// moved later meanwhile, it waits again for the new one. When a limit runs out while armed, the
// socket's pending operations are cancelled and expired() turns true. The connection's context runs
// on one thread, so the timer's handler never runs during a read; a handler that a later wait (or
// the end of the connection) left queued does nothing.
class Deadline {
    using Clock = asio::steady_timer::clock_type;

  public:
    explicit Deadline(tcp::socket& socket)
        : state_(std::make_shared<State>(socket.get_executor())) {
        state_->socket = &socket;
    }
    ~Deadline() {
        state_->socket = nullptr;
        state_->timer.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The reads or sends from now on must end within `limit`.
    void arm(std::chrono::milliseconds limit) {
        State& s = *state_;
        s.expired = false;
        s.due = Clock::now() + limit;
        if (!s.waiting || s.due < s.waitingFor) wait(state_);
    }
    // No limit until the next arm (the answer is being made or sent).
    void disarm() { state_->due = Clock::time_point::max(); }
    bool expired() const { return state_->expired; }

  private:
    struct State {
        explicit State(const tcp::socket::executor_type& ex) : timer(ex) {}
        asio::steady_timer timer;
        tcp::socket* socket = nullptr;
        Clock::time_point due = Clock::time_point::max();
        Clock::time_point waitingFor{};
        std::uint64_t generation = 0;
        bool waiting = false;
        bool expired = false;
    };

    static void wait(const std::shared_ptr<State>& state) {
        State& s = *state;
        const std::uint64_t generation = ++s.generation;
        s.waiting = true;
        s.waitingFor = s.due;
        s.timer.expires_at(s.due);
        s.timer.async_wait([state, generation](beast::error_code ec) {
            State& now = *state;
            if (now.generation != generation) return;
            now.waiting = false;
            if (ec || !now.socket || now.due == Clock::time_point::max()) return;
            if (Clock::now() < now.due) {
                wait(state);
                return;
            }
            now.expired = true;
            beast::error_code ignored;
            now.socket->cancel(ignored);
        });
    }

    std::shared_ptr<State> state_;
};

// Waits until `socket` has bytes to read, or until `deadline` runs out (the
// error is then timed_out). Only a connection that has sent nothing yet waits
// this way, so running out is always the idle time-out.
asio::awaitable<beast::error_code> waitReadable(tcp::socket& socket, const Deadline& deadline) {
    if (deadline.expired()) co_return asio::error::timed_out;
    auto [ec] =
        co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (deadline.expired()) co_return asio::error::timed_out;
    co_return ec;
}

// Reads some bytes into `buffers`, or gives up when `deadline` runs out (the
// error is then timed_out). `afterRead` is the test seam of ServerOptions.
asio::awaitable<std::pair<beast::error_code, std::size_t>> readSome(
    tcp::socket& socket, const asio::mutable_buffer& buffers, const Deadline& deadline,
    const std::function<void()>& afterRead) {
    if (deadline.expired()) co_return std::pair{beast::error_code(asio::error::timed_out), 0};
    auto [ec, n] = co_await socket.async_read_some(buffers, asio::as_tuple(asio::use_awaitable));
    if (afterRead) afterRead();
    if (ec && deadline.expired()) co_return std::pair{beast::error_code(asio::error::timed_out), n};
    co_return std::pair{beast::error_code(ec), n};
}

// Reads until `buffer` begins with a whole request head (up to and including
// the empty line). Closed when the peer went away first, or sent no byte
// within `idle`; TimedOut when the head was not complete `head` after its
// first byte. `deadline` is the connection's, and is left disarmed.
asio::awaitable<HeadRead> readHead(tcp::socket& socket, beast::flat_buffer& buffer,
                                   Deadline& deadline, const ServerOptions& options) {
    const auto idle = options.idleTimeout;
    const auto head = options.headTimeout;
    bool started = buffer.size() > 0;
    bool headArmed = false;
    if (!started) deadline.arm(idle);
    bool leadingLineSeen = false;
    for (;;) {
        std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        const HeadScan scan = scanHead(data, leadingLineSeen);
        if (scan.skip > 0) {
            buffer.consume(scan.skip);
            continue;
        }
        if (scan.kind != HeadScan::NeedMore) {
            deadline.disarm();
            if (scan.kind == HeadScan::TooLarge) co_return HeadRead{HeadState::TooLarge};
            co_return HeadRead{HeadState::Complete, scan.length};
        }
        // The head's own limit runs from its first byte; a head that came
        // whole in one read never needs it.
        started = started || buffer.size() > 0;
        if (started && !headArmed) {
            headArmed = true;
            deadline.arm(head);
        }
        // A new connection waits for bytes before it takes memory for them,
        // so that connections that never send cost no buffer. (Waiting costs
        // a system call, which a connection that has its buffer saves.)
        if (buffer.capacity() == 0) {
            auto waitError = co_await waitReadable(socket, deadline);
            if (waitError) co_return HeadRead{HeadState::Closed};
        }
        auto [readError, n] =
            co_await readSome(socket, buffer.prepare(kHeadReadChunk), deadline, options.afterRead);
        if (readError == asio::error::timed_out && started) co_return HeadRead{HeadState::TimedOut};
        if (readError) co_return HeadRead{HeadState::Closed};
        buffer.commit(n);
    }
}

// Sends the head (held back until the body follows) and then the file
// straight from the page cache. The first step, and each after one that
// sent something, must send within `limit`. False when the connection
// failed, a step made no progress within `limit`, or the file shrank below
// the promised length.
asio::awaitable<bool> sendHeadThenFile(tcp::socket& socket, std::string_view head,
                                       const OpenedFile& file, Deadline& deadline,
                                       std::chrono::milliseconds limit) {
    off_t offset = 0;
    const auto size = static_cast<off_t>(file.size);
    bool progressed = true;
    while (!head.empty() || offset < size) {
        if (progressed) deadline.arm(limit);
        progressed = false;
        if (!head.empty()) {
            auto [ec, n] = co_await socket.async_send(asio::buffer(head), MSG_MORE,
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
            head.remove_prefix(n);
            progressed = true;
            continue;
        }
        const auto rest = static_cast<std::uint64_t>(size - offset);
        const ssize_t n = ::sendfile(socket.native_handle(), file.fd, &offset,
                                     static_cast<std::size_t>(std::min(rest, kSendfileStep)));
        if (n > 0) {
            progressed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            auto [ec] = co_await socket.async_wait(tcp::socket::wait_write,
                                                   asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
            continue;
        }
        co_return false;
    }
    co_return true;
}

// Ends a connection after its last answer: the sending side is shut, and
// whatever the peer still sends (the rest of a refused body) is read and
// dropped until it closes, so that closing never resets the connection
// before the peer has read the answer.
// A peer that neither sends nor closes is left after the head's time-out.
asio::awaitable<void> closeGracefully(tcp::socket& socket, Deadline& deadline,
                                      const ServerOptions& options) {
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    deadline.arm(options.headTimeout);
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
        auto [readError, n] =
            co_await readSome(socket, asio::buffer(sink), deadline, options.afterRead);
        if (readError) co_return;
        drained += n;
    }
}

// Ends a connection whose request head or body took too long: one try at
// the 408 answer, without waiting for a client that has shown it does not
// keep up.
void refuseSlowRequest(tcp::socket& socket) {
    Reply r = textReply(408, "Request Timeout");
    std::string bytes = responseHead(r.response, r.response.body.size(), false, false);
    bytes += r.response.body;
    const ssize_t sent =
        ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
}

// The client's address as text; an IPv4 client mapped into IPv6 in its IPv4 form.
std::string peerAddress(const tcp::socket& socket) {
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return {};
    asio::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

std::string_view bufferText(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// One connection's state across its requests.
class Connection {
  public:
    Connection(tcp::socket socket, Responder& responder, const ServerOptions& options)
        : socket_(std::move(socket)),
          responder_(responder),
          options_(options),
          peer_(peerAddress(socket_)),
          deadline_(socket_) {}

    asio::awaitable<void> serve();

  private:
    // What reading one request came to: a request to answer, the answer to
    // one that cannot be read, or nothing (the peer went away or stalled).
    struct Incoming {
        std::optional<ParsedHead> head;
        std::optional<Reply> unreadable;
    };
    asio::awaitable<Incoming> readRequest();
    // What reading a body came to: whole, refused with a status, or neither
    // (the peer went away, or did not send it in time).
    struct BodyEnd {
        bool whole = false;
        int refusal = 0;
        bool timedOut = false;
    };
    // Reads the body that `head` announces into its request.
    asio::awaitable<BodyEnd> readBody(ParsedHead& head);
    asio::awaitable<BodyEnd> readLengthBody(std::string& body, std::size_t length);
    asio::awaitable<BodyEnd> readChunkedBody(std::string& body);
    // One read of body bytes from the socket into `into` (`n` of them),
    // first sending "100 Continue" when the client waits for it, within the
    // body's time limit (which the first such read sets). Whole when the
    // read went well.
    asio::awaitable<BodyEnd> readFurther(const asio::mutable_buffer& into, std::size_t& n);
    // Sends the answer; false when the connection failed or the send made
    // no progress within the send limit.
    asio::awaitable<bool> send(const Reply& reply, bool keepAlive, bool isHead, bool http10);
    asio::awaitable<bool> sendAll(const Reply& reply, bool keepAlive, bool isHead, bool http10);

    tcp::socket socket_;
    Responder& responder_;
    const ServerOptions& options_;
    const std::string peer_;
    beast::flat_buffer buffer_;
    Deadline deadline_;
    bool awaitingContinue_ = false;
    bool bodyArmed_ = false;
};

asio::awaitable<Connection::Incoming> Connection::readRequest() {
    Incoming in;
    const HeadRead read = co_await readHead(socket_, buffer_, deadline_, options_);
    switch (read.state) {
        case HeadState::Closed:
            co_return in;
        case HeadState::TimedOut:
            refuseSlowRequest(socket_);
            co_return in;
        case HeadState::TooLarge:
            in.unreadable = refusal(431);
            co_return in;
        case HeadState::Complete:
            break;
    }
    auto parsed = parseHead(bufferText(buffer_).substr(0, read.length), peer_);
    buffer_.consume(read.length);
    if (!parsed) {
        in.unreadable = std::move(parsed.error());
        co_return in;
    }
    const BodyEnd body = co_await readBody(*parsed);
    if (body.whole) {
        in.head = std::move(*parsed);
    } else if (body.refusal != 0) {
        in.unreadable = refusal(body.refusal);
    } else if (body.timedOut) {
        refuseSlowRequest(socket_);
    }
    co_return in;
}

asio::awaitable<Connection::BodyEnd> Connection::readBody(ParsedHead& head) {
    awaitingContinue_ = head.expectContinue;
    bodyArmed_ = false;
    std::string& body = head.request.body;
    BodyEnd end{.whole = true};
    switch (head.body.kind) {
        case BodyFraming::None:
            break;
        case BodyFraming::Length:
            // parseHead refused lengths past kBodyLimit: the size fits.
            end = co_await readLengthBody(body, static_cast<std::size_t>(head.body.length));
            break;
        case BodyFraming::Chunked:
            end = co_await readChunkedBody(body);
            break;
    }
    // No limit while the answer is made (a blocking handler may take long).
    if (bodyArmed_) deadline_.disarm();
    co_return end;
}

asio::awaitable<Connection::BodyEnd> Connection::readFurther(const asio::mutable_buffer& into,
                                                             std::size_t& n) {
    n = 0;
    // The body's limit runs from the end of the head, which was just read:
    // a body that came with its head never sets it.
    if (!bodyArmed_) {
        bodyArmed_ = true;
        deadline_.arm(options_.bodyTimeout);
    }
    if (awaitingContinue_) {
        awaitingContinue_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, sent] = co_await asio::async_write(socket_, asio::buffer(kContinue),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec) co_return BodyEnd{.timedOut = deadline_.expired()};
    }
    auto [readError, got] = co_await readSome(socket_, into, deadline_, options_.afterRead);
    n = got;
    if (readError) co_return BodyEnd{.timedOut = readError == asio::error::timed_out};
    co_return BodyEnd{.whole = true};
}

// The body is read straight into the request's text, which is given its
// whole length at once: one block, never copied as it grows, whose pages
// only become resident as the bytes come (and which a large body gets from
// the system and gives back whole).
asio::awaitable<Connection::BodyEnd> Connection::readLengthBody(std::string& body,
                                                                std::size_t length) {
    const std::size_t buffered = std::min(length, buffer_.size());
    body.reserve(length);
    body.assign(bufferText(buffer_).substr(0, buffered));
    buffer_.consume(buffered);
    while (body.size() < length) {
        const std::size_t have = body.size();
        body.resize(have + std::min(length - have, kBodyReadChunk));
        std::size_t n = 0;
        const BodyEnd read =
            co_await readFurther(asio::buffer(body.data() + have, body.size() - have), n);
        body.resize(have + n);
        if (!read.whole) co_return read;
    }
    co_return BodyEnd{.whole = true};
}

asio::awaitable<Connection::BodyEnd> Connection::readChunkedBody(std::string& body) {
    ChunkDecoder decoder;
    for (;;) {
        buffer_.consume(decoder.put(bufferText(buffer_), body));
        if (decoder.state() == ChunkDecoder::State::Done) co_return BodyEnd{.whole = true};
        if (decoder.state() == ChunkDecoder::State::Failed) {
            co_return BodyEnd{.refusal = decoder.failure()};
        }
        std::size_t n = 0;
        const BodyEnd read = co_await readFurther(buffer_.prepare(kBodyReadChunk), n);
        buffer_.commit(n);
        if (!read.whole) co_return read;
    }
}

asio::awaitable<bool> Connection::send(const Reply& reply, bool keepAlive, bool isHead,
                                       bool http10) {
    const bool sent = co_await sendAll(reply, keepAlive, isHead, http10);
    deadline_.disarm();
    co_return sent;
}

asio::awaitable<bool> Connection::sendAll(const Reply& reply, bool keepAlive, bool isHead,
                                          bool http10) {
    beast::error_code ec;
    auto onError = asio::redirect_error(asio::use_awaitable, ec);
    // Asio asks this before the first write and after each one, which has
    // then sent something: each gets the send limit anew.
    auto progress = [this](const beast::error_code& error, std::size_t) -> std::size_t {
        if (error) return 0;
        deadline_.arm(options_.sendTimeout);
        return kSendStep;
    };
    const auto& res = reply.response;
    const std::uint64_t size = reply.bytes  ? reply.bytes->size()
                               : reply.file ? reply.file->size
                                            : res.body.size();
    std::string head = responseHead(res, size, keepAlive, http10);
    const bool sendBody = !isHead && !hasNoBody(res.status);
    if (!sendBody || size == 0) {
        co_await asio::async_write(socket_, asio::buffer(head), progress, onError);
    } else if (reply.bytes) {
        std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(*reply.bytes)};
        co_await asio::async_write(socket_, parts, progress, onError);
    } else if (!reply.file) {
        std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(res.body)};
        co_await asio::async_write(socket_, parts, progress, onError);
    } else {
        co_return co_await sendHeadThenFile(socket_, head, *reply.file, deadline_,
                                            options_.sendTimeout);
    }
    co_return !ec;
}

asio::awaitable<void> Connection::serve() {
    for (;;) {
        Incoming in = co_await readRequest();
        if (!in.head && !in.unreadable) co_return;
        Reply reply;
        bool keepAlive = false;
        bool isHead = false;
        bool http10 = false;
        if (in.unreadable) {
            reply = std::move(*in.unreadable);
        } else {
            keepAlive = in.head->keepAlive;
            http10 = in.head->http10;
            isHead = in.head->request.method == "HEAD";
            reply = co_await responder_.respond(in.head->request);
        }
        finishResponse(reply.response);
        if (!co_await send(reply, keepAlive, isHead, http10)) co_return;
        if (!keepAlive) {
            co_await closeGracefully(socket_, deadline_, options_);
            co_return;
        }
        if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferLimit) buffer_.shrink_to_fit();
    }
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, Responder& responder,
                                      const ServerOptions& options) {
    // Whatever is thrown while this connection is served ends it alone: its
    // socket closes with it, and the I/O thread goes on.
    try {
        Connection connection(std::move(socket), responder, options);
        co_await connection.serve();
    } catch (...) {
        reportFailure("connection", std::current_exception());
    }
}

void runIoContext(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            reportFailure("I/O thread", std::current_exception());
        }
    }
}

void reportFailure(std::string_view what, const std::exception_ptr& e) {
    std::string reason = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        reason = ex.what();
    } catch (...) {
    }
    std::fprintf(stderr, "web: %.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
                 reason.c_str());
    std::fflush(stderr);
}

}  // namespace web
