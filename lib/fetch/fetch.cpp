#include "lib/fetch/fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/fetch/proxy.h"
#include "lib/text/text.h"

namespace fetch {
namespace {

using Steady = std::chrono::steady_clock;

// Bytes curl reads from the socket at a time: large pieces keep the callback
// overhead small on big history bodies.
constexpr long kReceiveBuffer = 256 * 1024;
// Idle connections older than this are not reused.
constexpr long kMaxIdleSeconds = 90;
// The one content coding offered; curl decodes it (and any other it knows
// that a server sends unasked) itself.
constexpr const char* kAcceptEncoding = "gzip";

// The process-wide pool: one share handle for connections, DNS answers and
// TLS sessions, guarded by one mutex per kind of shared data.
class Pool {
  public:
    Pool() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("curl_global_init failed");
        }
        share_ = curl_share_init();
        if (share_ == nullptr) throw std::runtime_error("curl_share_init failed");
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // The pool lives as long as the process: easy handles on other threads
    // may still hold it while static objects are destroyed.
    CURLSH* share() const { return share_; }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->mutexFor(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->mutexFor(data).unlock();
    }
    std::mutex& mutexFor(curl_lock_data data) {
        auto i = static_cast<std::size_t>(data);
        return mutexes_[i < mutexes_.size() ? i : 0];
    }
    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> mutexes_;
};

Pool& pool() {
    static Pool* p = new Pool();  // never destroyed, see Pool::share
    return *p;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

struct Target {
    std::string url;     // as given, or as resolved from a Location
    std::string scheme;  // lower case
    std::string host;    // lower case, IPv6 in brackets
    std::string port;    // explicit or the scheme's default
};

std::optional<Target> describe(CURLU* u, std::string url) {
    Target t;
    t.url = std::move(url);
    t.scheme = text::asciiLower(urlPart(u, CURLUPART_SCHEME));
    t.host = text::asciiLower(urlPart(u, CURLUPART_HOST));
    t.port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return t;
}

// Whether a host (as describe() gives it) is an IP literal, which has no
// subdomains: "192.168.1.5", "[::1]".
bool isIpLiteral(const std::string& host) {
    if (host.starts_with('[')) return true;
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// The rule of the public mayCarryCredentials, on addresses already parsed.
bool carriesCredentials(const Target& initial, const Target& dest) {
    if (initial.port != dest.port) return false;
    if (dest.host == initial.host) return true;
    // "x.192.168.1.5" is a name of anyone's choosing, not a part of the address.
    if (isIpLiteral(initial.host)) return false;
    if (dest.host.find_first_of(":%[") != std::string::npos) return false;  // IPv6 literal
    return dest.host.size() > initial.host.size() && dest.host.ends_with("." + initial.host);
}

// Whether a header name or value can go out as it is: a CR or LF would end
// the line and start a header of the text's choosing, a NUL would cut it.
bool isSafeHeaderText(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string sizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return std::string(s.substr(b, e - b));
}

// Everything one hop's callbacks share.
struct Exchange {
    const Options* options = nullptr;
    const HeadHandler* onHead = nullptr;
    const BodyHandler* onBody = nullptr;
    Head head;
    bool headDone = false;
    std::optional<std::string> location;  // set when this hop is a redirect to follow
    bool refused = false;                 // onHead declined the body
    bool tooLarge = false;
    bool tlsTimedOut = false;
    std::optional<std::string> bodyError;
    std::uint64_t bodyBytes = 0;
    CURL* easy = nullptr;
    // Sockets this exchange opened (descriptor and inode, since a closed
    // descriptor's number may be reused), and when one was first seen
    // connected: the start of the TLS handshake.
    std::vector<std::pair<curl_socket_t, ino_t>> sockets;
    std::optional<Steady::time_point> connectedAt;

    void resetHop(const std::string& url) {
        head = Head{};
        head.url = url;
        headDone = false;
        location.reset();
        sockets.clear();
        connectedAt.reset();
    }

    // Ends the header block of the final response: a redirect to follow, a
    // body to refuse, or a body to take.
    bool finishHead() {
        headDone = true;
        if (isRedirect(head.status)) {
            for (const auto& [name, value] : head.headers) {
                if (text::equalsIgnoreCase(name, "Location")) {
                    location = value;
                    return false;
                }
            }
        }
        if (*onHead && !(*onHead)(head)) {
            refused = true;
            return false;
        }
        return true;
    }

    static size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
        auto* x = static_cast<Exchange*>(user);
        std::string_view line(data, size * count);
        if (x->headDone || line.empty()) return line.size();  // trailers after the body
        if (line.starts_with("HTTP/")) {
            // A status line, also of an interim (1xx) answer: a new head.
            x->head.headers.clear();
            std::size_t sp = line.find(' ');
            std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp);
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n'))
                rest.remove_suffix(1);
            // The reason phrase is the peer's text: it reaches logs and pages.
            x->head.statusText = text::escapeControls(rest);
            long code = 0;
            curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
            x->head.status = static_cast<int>(code);
            return line.size();
        }
        if (line == "\r\n" || line == "\n") {
            if (x->head.status >= 100 && x->head.status < 200) return line.size();
            return x->finishHead() ? line.size() : 0;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !x->head.headers.empty()) {
            x->head.headers.back().second += " " + trim(line);
            return line.size();
        }
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            x->head.headers.emplace_back(std::string(line.substr(0, colon)),
                                         trim(line.substr(colon + 1)));
        }
        return line.size();
    }

    static size_t onData(char* data, size_t size, size_t count, void* user) {
        auto* x = static_cast<Exchange*>(user);
        size_t n = size * count;
        if (!x->headDone && !x->finishHead()) return 0;
        if (x->location || x->refused) return 0;
        if (n > x->options->maxBodyBytes - std::min(x->bodyBytes, x->options->maxBodyBytes)) {
            x->tooLarge = true;
            return 0;
        }
        x->bodyBytes += n;
        if (*x->onBody) {
            auto r = (*x->onBody)(std::string_view(data, n));
            if (!r) {
                x->bodyError = std::move(r.error());
                return 0;
            }
        }
        return n;
    }

    static int onSocket(void* user, curl_socket_t fd, curlsocktype) {
        auto* x = static_cast<Exchange*>(user);
        struct stat st {};
        if (fstat(fd, &st) == 0) x->sockets.emplace_back(fd, st.st_ino);
        return CURL_SOCKOPT_OK;
    }

    bool tcpConnected() const {
        for (auto [fd, ino] : sockets) {
            struct stat st {};
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            if (fstat(fd, &st) == 0 && st.st_ino == ino &&
                getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
                return true;
            }
        }
        return false;
    }

    // curl has no limit of its own for the TLS handshake alone: measure from
    // the moment a socket of ours is connected until the request goes out
    // (curl's connect time is only known once the handshake is done). curl
    // calls this about once a second while it waits, which bounds how late
    // the limit may strike.
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* x = static_cast<Exchange*>(user);
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(x->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer != 0 || x->sockets.empty()) return 0;  // sent, or a reused connection
        auto now = Steady::now();
        if (!x->connectedAt) {
            if (x->tcpConnected()) x->connectedAt = now;
            return 0;
        }
        if (now - *x->connectedAt >= x->options->tlsHandshakeTimeout) {
            x->tlsTimedOut = true;
            return 1;
        }
        return 0;
    }
};

// Sets what stays the same on every hop of one exchange: the pool, HTTP/1.1
// GETs with our own redirect handling, certificate checks, the content
// codings, keep-alive and buffer sizes, and the callbacks into `x`.
void configure(CURL* h, Exchange& x, char* errors, CURLSH* share) {
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as given, "/../" included
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE,
                     static_cast<long>(x.options->keepAliveInterval.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL,
                     static_cast<long>(x.options->keepAliveInterval.count()));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &Exchange::onSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &x);
    if (!x.options->userAgent.empty()) {
        curl_easy_setopt(h, CURLOPT_USERAGENT, x.options->userAgent.c_str());
    }
}

long millis(std::chrono::milliseconds d) {
    return static_cast<long>(std::max<long long>(1, d.count()));
}

// Sets what changes from one hop to the next: the address, the headers, the
// proxy and the time left of the exchange's limit.
void configureHop(CURL* h, const Target& target, curl_slist* headers,
                  std::chrono::milliseconds left, const Options& options) {
    const std::string proxy = proxyFor(target.scheme, target.host, target.port);
    curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // curl copies the text: `proxy` need not outlive the call.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(left));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(std::min(left, options.connectTimeout)));
}

// A transport failure's text. Both parts may hold what a peer sent (a
// Location, a reason in curl's words): control bytes are escaped, so that the
// text is one clean line wherever it is logged or shown.
std::string failure(const std::string& url, std::string_view cause) {
    return "Get \"" + text::escapeControls(url) + "\": " + text::escapeControls(cause);
}

// The address to fetch, parsed; the error of a URL that cannot be.
std::expected<Url, std::string> parseUrl(const std::string& url) {
    Url parsed(curl_url());
    if (!parsed) throw std::bad_alloc();
    if (CURLUcode rc =
            curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return std::unexpected("parse \"" + text::escapeControls(url) +
                               "\": " + curl_url_strerror(rc));
    }
    return parsed;
}

// Headers whose text would break the request's lines are refused before
// anything is sent.
std::expected<void, std::string> checkHeaders(const std::string& url,
                                              const std::vector<Header>& headers) {
    for (const auto& [name, value] : headers) {
        if (!isSafeHeaderText(name)) {
            return std::unexpected(failure(url, "invalid header field name \"" + name + "\""));
        }
        if (!isSafeHeaderText(value)) {
            return std::unexpected(failure(url, "invalid header field value for \"" + name + "\""));
        }
    }
    return {};
}

// One hop's request headers: the caller's, Authorization only with
// `credentials`; and no Accept unless the caller gives one (curl's own "*/*"
// is left out: the request's headers are the caller's and Host, User-Agent
// and Accept-Encoding).
List hopHeaders(const std::vector<Header>& headers, bool credentials) {
    List list;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) throw std::bad_alloc();
        (void)list.release();
        list.reset(next);
    };
    bool accept = false;
    for (const auto& [name, value] : headers) {
        if (!credentials && text::equalsIgnoreCase(name, "Authorization")) continue;
        accept |= text::equalsIgnoreCase(name, "Accept");
        // "Name:" alone would remove a header of curl's; "Name;" sends it empty.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!accept) append("Accept:");
    return list;
}

// What the end of one hop means: the final head or the exchange's error; or
// nullopt, a redirect to follow (x.location).
std::optional<std::expected<Head, std::string>> hopOutcome(Exchange& x, CURLcode rc,
                                                           const char* errors, const Target& target,
                                                           Steady::time_point deadline) {
    const Options& options = *x.options;
    if (x.bodyError) return std::unexpected(std::move(*x.bodyError));
    if (x.tooLarge) {
        return std::unexpected(
            failure(target.url, "response body larger than " + sizeText(options.maxBodyBytes)));
    }
    if (x.tlsTimedOut) return std::unexpected(failure(target.url, "TLS handshake timeout"));
    if (x.location && !x.refused) return std::nullopt;
    if (!x.refused && rc == CURLE_OPERATION_TIMEDOUT) {
        if (Steady::now() + std::chrono::milliseconds(5) >= deadline) {
            return std::unexpected(
                failure(target.url, "timeout after " + formatDuration(options.totalTimeout)));
        }
        return std::unexpected(
            failure(target.url, "connect timeout after " + formatDuration(options.connectTimeout)));
    }
    if (!x.refused && rc != CURLE_OK) {
        std::string cause = errors[0] != '\0' ? std::string(errors) : curl_easy_strerror(rc);
        return std::unexpected(failure(target.url, cause));
    }
    x.head.url = target.url;
    return x.head;
}

// Resolves a redirect's Location against `current` (which then holds the new
// address) and returns the new address; past options.maxRedirects, or for a
// Location that cannot be read, the error.
std::expected<std::string, std::string> followRedirect(Url& current, const std::string& location,
                                                       const Target& from, int redirects,
                                                       const Options& options) {
    Url next(curl_url_dup(current.get()));
    if (!next) throw std::bad_alloc();
    if (CURLUcode uc =
            curl_url_set(next.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
        uc != CURLUE_OK) {
        return std::unexpected(failure(from.url, "failed to parse Location header \"" + location +
                                                     "\": " + curl_url_strerror(uc)));
    }
    std::string nextUrl = urlPart(next.get(), CURLUPART_URL);
    if (redirects + 1 > options.maxRedirects) {
        return std::unexpected(failure(
            nextUrl, "stopped after " + std::to_string(options.maxRedirects) + " redirects"));
    }
    current = std::move(next);
    return nextUrl;
}

}  // namespace

bool mayCarryCredentials(std::string_view fromUrl, std::string_view toUrl) {
    std::optional<Target> targets[2];
    std::string_view urls[2] = {fromUrl, toUrl};
    for (int i = 0; i < 2; ++i) {
        Url u(curl_url());
        if (!u) throw std::bad_alloc();
        std::string text(urls[i]);
        if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK) {
            return false;
        }
        targets[i] = describe(u.get(), std::move(text));
    }
    return carriesCredentials(*targets[0], *targets[1]);
}

std::string formatDuration(std::chrono::milliseconds d) {
    long long ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string s = std::to_string(ms / 1000) + ".";
    char frac[4];
    std::snprintf(frac, sizeof frac, "%03lld", ms % 1000);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + f + "s";
}

std::expected<Head, std::string> get(std::string_view urlText, const std::vector<Header>& headers,
                                     const HeadHandler& onHead, const BodyHandler& onBody,
                                     const Options& options) {
    Pool& shared = pool();
    const std::string url(urlText);
    auto parsed = parseUrl(url);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (auto safe = checkHeaders(url, headers); !safe) return std::unexpected(safe.error());

    Easy easy(curl_easy_init());
    if (!easy) throw std::bad_alloc();
    char errors[CURL_ERROR_SIZE];
    Exchange x;
    x.options = &options;
    x.onHead = &onHead;
    x.onBody = &onBody;
    x.easy = easy.get();
    configure(easy.get(), x, errors, shared.share());

    Url current = std::move(*parsed);
    const Target initial = *describe(current.get(), url);
    Target target = initial;
    const Steady::time_point deadline = Steady::now() + options.totalTimeout;
    for (int redirects = 0;; ++redirects) {
        if (target.scheme != "http" && target.scheme != "https") {
            return std::unexpected(
                failure(target.url, "unsupported protocol scheme \"" + target.scheme + "\""));
        }
        const bool credentials = redirects == 0 || carriesCredentials(initial, target);
        List list = hopHeaders(headers, credentials);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        if (left.count() <= 0) {
            return std::unexpected(
                failure(target.url, "timeout after " + formatDuration(options.totalTimeout)));
        }
        configureHop(easy.get(), target, list.get(), left, options);
        errors[0] = '\0';
        x.resetHop(target.url);
        const CURLcode rc = curl_easy_perform(easy.get());
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, nullptr);

        if (auto outcome = hopOutcome(x, rc, errors, target, deadline)) return std::move(*outcome);
        auto next = followRedirect(current, *x.location, target, redirects, options);
        if (!next) return std::unexpected(std::move(next.error()));
        target = *describe(current.get(), std::move(*next));
    }
}

}  // namespace fetch
