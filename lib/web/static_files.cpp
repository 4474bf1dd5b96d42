#include "lib/web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/text/text.h"
#include "lib/web/encoding.h"
#include "lib/web/http_date.h"
#include "lib/web/mime.h"

namespace web {
namespace {

// Files up to this size are read whole and served from memory in one write
// with the head; larger ones are sent from their descriptor (sendfile), which
// copies less.
constexpr std::uint64_t kInMemoryFileLimit = 8 * 1024;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A descriptor closed on every way out of open().
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// The real path of an open descriptor, as the kernel resolved it.
std::optional<std::string> realPathOf(int fd, const std::string& fallback) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link, buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<std::size_t>(n));
    char* resolved = ::realpath(fallback.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Reads up to `size` bytes from the start of `fd` into `out`; false on a
// read error. `size` is a std::size_t: what is read must fit in a string on
// 32-bit platforms too, where a file's size may not.
bool readAll(int fd, std::string& out, std::size_t size) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return true;
}

// Whether normalizePath would return `path` unchanged: it starts with "/",
// and no segment is empty (but the last), "." or "..". Request paths nearly
// always are; they then skip the segment list.
bool isNormalPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    std::size_t start = 1;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string_view seg = path.substr(start, end == path.npos ? path.npos : end - start);
        if (seg == "." || seg == "..") return false;
        if (end == path.npos) return true;
        if (seg.empty()) return false;
        start = end + 1;
    }
}

std::string_view extensionOf(std::string_view path) {
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

}  // namespace

std::string percentDecode(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string normalizePath(std::string_view path) {
    if (isNormalPath(path)) return std::string(path);
    std::vector<std::string_view> segments;
    bool trailingSlash = false;
    std::size_t i = 0;
    while (i <= path.size()) {
        auto end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        auto seg = path.substr(i, end - i);
        bool last = end == path.size();
        if (seg.empty()) {
            trailingSlash = last && !segments.empty() && i > 0;
        } else if (seg == ".") {
            trailingSlash = last;
        } else if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
            trailingSlash = last;
        } else {
            segments.push_back(seg);
            trailingSlash = false;
        }
        i = end + 1;
    }
    std::string out;
    for (auto seg : segments) {
        out += '/';
        out += seg;
    }
    if (out.empty() || trailingSlash) out += '/';
    return out;
}

std::optional<std::string> staticRelativePath(std::string_view requestPath,
                                              std::size_t prefixLength) {
    std::string decoded = percentDecode(requestPath);
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    std::string rest = isNormalPath(decoded) ? std::move(decoded) : normalizePath(decoded);
    // The prefix is cut off in place: one string for the whole way.
    rest.erase(0, std::min(prefixLength, rest.size()));
    // Cutting a fixed number of characters can leave a ".." at the front (as
    // in "/assets/../abcdef../x"): normalise once more so the path stays
    // below the folder.
    if (!isNormalPath(rest)) rest = normalizePath(rest);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    return rest;
}

std::string readWhole(const OpenedFile& file) {
    if (file.content) return *file.content;
    std::string out;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, out.max_size()));
    if (!readAll(file.fd, out, size)) out.clear();
    return out;
}

OpenedFile::~OpenedFile() {
    if (fd >= 0) ::close(fd);
}

StaticFiles::StaticFiles(std::string_view prefix, std::filesystem::path folder,
                         std::chrono::milliseconds reuseTime)
    : prefix_(prefix), folder_(std::move(folder)), reuseTime_(reuseTime) {
    prefix_ = text::asciiLower(prefix_);
}

std::shared_ptr<const std::string> StaticFiles::gzipFor(const std::string& relative,
                                                        const OpenedFile& file, int fd,
                                                        const Version& version) {
    if (file.size < kMinCompressedSize || file.size > kMaxCompressedSize ||
        !isCompressibleType(file.contentType)) {
        return nullptr;
    }
    {
        std::shared_lock lock(mutex_);
        if (auto it = compressed_.find(relative); it != compressed_.end()) {
            if (it->second.version == version) return it->second.gzip;
        }
    }
    std::string whole;
    const std::string* text = file.content.get();
    if (!text) {
        // At most kMaxCompressedSize: the size fits a std::size_t.
        if (!readAll(fd, whole, static_cast<std::size_t>(file.size))) return nullptr;
        text = &whole;
    }
    std::shared_ptr<const std::string> gzip;
    // Worth a second form only when it saves a tenth at least.
    if (auto made = gzipText(*text); made && made->size() < text->size() - text->size() / 10) {
        gzip = std::make_shared<const std::string>(std::move(*made));
    }
    std::unique_lock lock(mutex_);
    if (compressed_.size() < kMaxReusedFiles || compressed_.contains(relative)) {
        compressed_[relative] = Compressed{version, gzip};
    }
    return gzip;
}

std::shared_ptr<const OpenedFile> StaticFiles::open(const std::string& relative) {
    const std::string folder = folder_.string();
    std::string path = folder + relative;
    constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a FIFO must not block
    Fd fd{::open(path.c_str(), kOpenFlags)};
    if (fd.fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return nullptr;
    if (S_ISDIR(st.st_mode)) {
        Fd index{::openat(fd.fd, "index.html", kOpenFlags)};
        if (index.fd < 0 || ::fstat(index.fd, &st) != 0) return nullptr;
        std::swap(fd.fd, index.fd);
        path += "/index.html";
    }
    if (!S_ISREG(st.st_mode)) return nullptr;

    // Symbolic links are followed only while they stay inside the folder.
    char* root = ::realpath(folder.c_str(), nullptr);
    if (!root) return nullptr;
    std::string rootPath(root);
    std::free(root);
    auto real = realPathOf(fd.fd, path);
    if (rootPath.back() != '/') rootPath += '/';
    if (!real || !real->starts_with(rootPath)) return nullptr;

    auto file = std::make_shared<OpenedFile>();
    file->mtime = st.st_mtim.tv_sec;
    file->lastModified = formatHttpDate(file->mtime);
    file->size = static_cast<std::uint64_t>(st.st_size);
    file->openedAt = std::chrono::steady_clock::now();
    std::string head;
    if (file->size <= kInMemoryFileLimit) {
        auto content = std::make_shared<std::string>();
        // At most kInMemoryFileLimit: the size fits a std::size_t.
        if (!readAll(fd.fd, *content, static_cast<std::size_t>(file->size))) return nullptr;
        file->size = content->size();
        head = content->substr(0, kSniffLength);
        file->content = std::move(content);
    } else {
        if (!readAll(fd.fd, head, kSniffLength)) return nullptr;
        file->fd = fd.release();
    }
    file->contentType = contentTypeForExtension(extensionOf(path));
    if (file->contentType.empty()) file->contentType = sniffContentType(head);
    const Version version{
        static_cast<std::uint64_t>(st.st_dev),         static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::uint64_t>(st.st_size),        static_cast<std::int64_t>(st.st_mtim.tv_sec),
        static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
        static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
    file->gzip = gzipFor(relative, *file, file->fd, version);
    return file;
}

std::optional<StaticAnswer> StaticFiles::serve(std::string_view requestPath,
                                               std::optional<std::string_view> ifModifiedSince) {
    auto relative = staticRelativePath(requestPath, prefix_.size());
    if (!relative) return StaticAnswer{.status = 400};

    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<const OpenedFile> file;
    {
        std::shared_lock lock(mutex_);
        if (auto it = opened_.find(*relative); it != opened_.end()) {
            if (now - it->second->openedAt < reuseTime_) file = it->second;
        }
    }
    if (!file) {
        file = open(*relative);
        if (!file) return std::nullopt;
        std::unique_lock lock(mutex_);
        if (opened_.size() < kMaxReusedFiles || opened_.contains(*relative)) {
            opened_[*relative] = file;
        }
    }

    if (ifModifiedSince) {
        if (auto since = parseHttpDate(*ifModifiedSince); since && *since >= file->mtime) {
            return StaticAnswer{.status = 304, .file = std::move(file)};
        }
    }
    return StaticAnswer{.status = 200, .file = std::move(file)};
}

void StaticFiles::sweep() {
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    std::erase_if(opened_,
                  [&](const auto& entry) { return now - entry.second->openedAt >= reuseTime_; });
}

}  // namespace web
