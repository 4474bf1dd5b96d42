#pragma once
// The static file route: how a request path names a file below the folder,
// the reuse list of opened files, and If-Modified-Since. Safe to share
// between threads.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

// Replaces every "%XY" (two hex digits) with its byte; any other "%" stays.
std::string percentDecode(std::string_view text);

// Collapses repeated "/", drops "." segments and resolves ".." (never above
// the root). The result starts with "/" and ends in "/" when the input ended
// in "/" or in a dot segment.
std::string normalizePath(std::string_view path);

// The path below the static folder that a request path names, for a route
// prefix of `prefixLength` characters: decoded, normalised, the prefix cut
// off, a leading "/" and no trailing "/" ("" names the folder itself). It
// never holds a ".." segment. nullopt when the decoded path holds a zero byte.
std::optional<std::string> staticRelativePath(std::string_view requestPath,
                                              std::size_t prefixLength);

// One opened file as the reuse list keeps it. Immutable once made.
struct OpenedFile {
    std::string contentType;
    std::string lastModified;  // HTTP date of `mtime`
    std::time_t mtime = 0;     // whole seconds
    std::uint64_t size = 0;
    // The whole content for small files; null for larger ones, which are
    // sent from `fd` (up to `size` bytes).
    std::shared_ptr<const std::string> content;
    int fd = -1;
    // The gzip form of the content, for a text type (isCompressibleType)
    // from kMinCompressedSize to kMaxCompressedSize bytes that gzip makes
    // smaller; null otherwise. Made once for each version of the file.
    std::shared_ptr<const std::string> gzip;
    std::chrono::steady_clock::time_point openedAt;

    OpenedFile() = default;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();
};

// The whole content of `file`, from memory or from its descriptor; what
// could be read of it when a read fails, at most what a string can hold.
std::string readWhole(const OpenedFile& file);

struct StaticAnswer {
    int status = 200;                        // 200, 304, or 400 for a zero byte
    std::shared_ptr<const OpenedFile> file;  // for 200 and 304
};

// How long an opened file is reused before it is opened again.
inline constexpr std::chrono::seconds kFileReuseTime{10};

class StaticFiles {
  public:
    // Serves files below `folder` for paths that begin with `prefix`,
    // reusing each opened file for `reuseTime` (tests make it short).
    StaticFiles(std::string_view prefix, std::filesystem::path folder,
                std::chrono::milliseconds reuseTime = kFileReuseTime);

    // The prefix in lower case, as routing compares it.
    const std::string& prefix() const { return prefix_; }

    // The answer for a request path, or nullopt when there is nothing to
    // serve (no such file, a directory without index.html, a file outside the
    // folder, anything that cannot be opened).
    std::optional<StaticAnswer> serve(std::string_view requestPath,
                                      std::optional<std::string_view> ifModifiedSince);

    // Forgets opened files whose reuse time has run out.
    void sweep();

  private:
    // The version of a file that a gzip form was made from: any write,
    // rename onto it or change of its times makes another.
    struct Version {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
        bool operator==(const Version&) const = default;
    };
    struct Compressed {
        Version version;
        std::shared_ptr<const std::string> gzip;
    };

    std::shared_ptr<const OpenedFile> open(const std::string& relative);
    // The gzip form of `file` (opened as `fd`, of `version`) when it should
    // have one: from the list below when that version was compressed
    // before, else made now and kept there.
    std::shared_ptr<const std::string> gzipFor(const std::string& relative, const OpenedFile& file,
                                               int fd, const Version& version);

    std::string prefix_;
    std::filesystem::path folder_;
    std::chrono::milliseconds reuseTime_;
    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const OpenedFile>> opened_;
    // The gzip forms made, by path below the folder: they outlive the
    // reuse of an opened file, so that a file is compressed once for each
    // version, not each time it is opened again. At most kMaxReusedFiles.
    std::unordered_map<std::string, Compressed> compressed_;
};
// The most files kept for reuse at once (each may hold a descriptor); past
// it files are opened for each request.
inline constexpr std::size_t kMaxReusedFiles = 256;
// How often the reuse list is swept.
inline constexpr std::chrono::seconds kFileSweepInterval{5};

}  // namespace web
