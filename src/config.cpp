// GCC 12 reports false "maybe-uninitialized" warnings inside <regex>'s own
// code (std::function moves in its automaton); it must come first so that the
// headers it pulls in are read with the warning off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "src/config.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "lib/json/json.h"

namespace solvik {
namespace {

using Result = std::expected<void, std::string>;

// The system's reason as error texts show it: "no such file or directory".
std::string reason(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Decodes the members of `obj` that match `fields` in document order; `read`
// takes the field's index, the value and the field's path for error texts.
template <std::size_t N, typename F>
Result readObject(const json::Value& obj, const std::array<std::string_view, N>& fields,
                  std::string_view where, F&& read) {
    if (obj.kind == json::Kind::Null) return {};
    if (obj.kind != json::Kind::Object)
        return std::unexpected(json::typeError(obj, where, "object"));
    for (const auto& m : obj.members) {
        int i = json::fieldIndex(m.name, fields);
        if (i < 0) continue;
        std::string path = where.empty() ? std::string(fields[static_cast<std::size_t>(i)])
                                         : std::string(where) + "." +
                                               std::string(fields[static_cast<std::size_t>(i)]);
        if (auto r = read(i, m.value, path); !r) return r;
    }
    return {};
}

Result readLink(const json::Value& v, Link& link, std::string_view where) {
    static constexpr std::array<std::string_view, 4> kFields = {"label", "destination", "new_tab",
                                                                "primary"};
    return readObject(v, kFields, where, [&](int i, const json::Value& f, const std::string& p) {
        switch (i) {
            case 0:
                return json::readString(f, link.Label, p);
            case 1:
                return json::readString(f, link.Destination, p);
            case 2:
                return json::readBool(f, link.NewTab, p);
            default:
                return json::readBool(f, link.Primary, p);
        }
    });
}

// null makes the list absent; an array replaces it element by element.
Result readLinks(const json::Value& v, LinkList& links, const std::string& where) {
    if (v.kind == json::Kind::Null) {
        links.reset();
        return {};
    }
    if (v.kind != json::Kind::Array) return std::unexpected(json::typeError(v, where, "array"));
    std::vector<Link> list(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (auto r = readLink(v.items[i], list[i], where + "[" + std::to_string(i) + "]"); !r) {
            return r;
        }
    }
    links = std::move(list);
    return {};
}

void appendLinks(std::string& out, const LinkList& links) {
    if (!links) {
        out += "null";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < links->size(); ++i) {
        const Link& l = (*links)[i];
        if (i) out += ',';
        out += "{\"label\":";
        json::appendString(out, l.Label);
        out += ",\"destination\":";
        json::appendString(out, l.Destination);
        out += ",\"new_tab\":";
        out += l.NewTab ? "true" : "false";
        out += ",\"primary\":";
        out += l.Primary ? "true" : "false";
        out += '}';
    }
    out += ']';
}

}  // namespace

Config defaultConfig() {
    Config c;
    c.Dashboard.Name = "Solvik";
    c.Dashboard.Theme = "default";
    c.Dashboard.HeaderLinks = std::vector<Link>{
        {"Admin", "/admin", false, false},
        {"Docs", kDocsPath, true, true},
    };
    return c;
}

std::expected<Config, std::string> parseConfig(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    Config c;
    static constexpr std::array<std::string_view, 4> kSections = {"home_assistant", "sensors",
                                                                  "administrator", "dashboard"};
    static constexpr std::array<std::string_view, 2> kHa = {"base_url", "api_key"};
    static constexpr std::array<std::string_view, 2> kSensors = {"polled_smart_energy_summation",
                                                                 "fossil_percentage"};
    static constexpr std::array<std::string_view, 2> kAdmin = {"username", "password_hash"};
    static constexpr std::array<std::string_view, 4> kDashboard = {"name", "theme", "footer_links",
                                                                   "header_links"};
    if (doc->kind == json::Kind::Null) return c;
    if (doc->kind != json::Kind::Object) {
        return std::unexpected(json::typeError(*doc, "config.json", "object"));
    }
    auto r =
        readObject(*doc, kSections, "", [&](int s, const json::Value& v, const std::string& p) {
            switch (s) {
                case 0:
                    return readObject(
                        v, kHa, p, [&](int i, const json::Value& f, const std::string& q) {
                            return json::readString(
                                f, i == 0 ? c.HomeAssistant.BaseURL : c.HomeAssistant.ApiKey, q);
                        });
                case 1:
                    return readObject(
                        v, kSensors, p, [&](int i, const json::Value& f, const std::string& q) {
                            return json::readString(f,
                                                    i == 0 ? c.Sensors.PolledSmartEnergySummation
                                                           : c.Sensors.FossilPercentage,
                                                    q);
                        });
                case 2:
                    return readObject(
                        v, kAdmin, p, [&](int i, const json::Value& f, const std::string& q) {
                            return json::readString(
                                f, i == 0 ? c.Administrator.Username : c.Administrator.PasswordHash,
                                q);
                        });
                default:
                    return readObject(v, kDashboard, p,
                                      [&](int i, const json::Value& f, const std::string& q) {
                                          switch (i) {
                                              case 0:
                                                  return json::readString(f, c.Dashboard.Name, q);
                                              case 1:
                                                  return json::readString(f, c.Dashboard.Theme, q);
                                              case 2:
                                                  return readLinks(f, c.Dashboard.FooterLinks, q);
                                              default:
                                                  return readLinks(f, c.Dashboard.HeaderLinks, q);
                                          }
                                      });
            }
        });
    if (!r) return std::unexpected(r.error());
    return c;
}

std::expected<LoadedConfig, std::string> loadConfigFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return LoadedConfig{defaultConfig(), true};
        return std::unexpected("open " + path + ": " + reason(err));
    }
    std::string text;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected("read " + path + ": " + reason(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.empty()) return LoadedConfig{defaultConfig(), true};
    auto c = parseConfig(text);
    if (!c) return std::unexpected(c.error());
    return LoadedConfig{std::move(*c), false};
}

std::expected<LoadedConfig, std::string> loadConfig() {
    return loadConfigFile("config.json");
}

std::string configToJson(const Config& c) {
    std::string out;
    out += "{\"home_assistant\":{\"base_url\":";
    json::appendString(out, c.HomeAssistant.BaseURL);
    out += ",\"api_key\":";
    json::appendString(out, c.HomeAssistant.ApiKey);
    out += "},\"sensors\":{\"polled_smart_energy_summation\":";
    json::appendString(out, c.Sensors.PolledSmartEnergySummation);
    out += ",\"fossil_percentage\":";
    json::appendString(out, c.Sensors.FossilPercentage);
    out += "},\"administrator\":{\"username\":";
    json::appendString(out, c.Administrator.Username);
    out += ",\"password_hash\":";
    json::appendString(out, c.Administrator.PasswordHash);
    out += "},\"dashboard\":{\"name\":";
    json::appendString(out, c.Dashboard.Name);
    out += ",\"theme\":";
    json::appendString(out, c.Dashboard.Theme);
    out += ",\"footer_links\":";
    appendLinks(out, c.Dashboard.FooterLinks);
    out += ",\"header_links\":";
    appendLinks(out, c.Dashboard.HeaderLinks);
    out += "}}";
    return out;
}

// --- Administration ------------------------------------------------------------

std::string hash(std::string_view toHash) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(toHash.data(), toHash.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        // Only an OpenSSL without SHA-256 (a broken installation) gets here.
        throw std::runtime_error("SHA-256 is not available");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// std::regex matches recursively, one stack frame per character: a longer text
// could exhaust a thread's stack. Real base addresses are far shorter.
constexpr std::size_t kMaxBaseURLLength = 2048;

}  // namespace

std::expected<std::string, std::string> formatURL(std::string_view url) {
    std::string result(url);
    if (!result.starts_with("http://") && !result.starts_with("https://")) {
        result.insert(0, "http://");
    }
    if (result.ends_with('/')) result.pop_back();
    static const std::unexpected<std::string> kBadlyFormatted(
        "HomeAssistant base URL is badly formatted");
    if (result.size() > kMaxBaseURLLength) return kBadlyFormatted;
    // A negated class matches line breaks as well, as the check requires.
    static const std::regex kSchemeAndHost("https?://[^/]*");
    if (!std::regex_replace(result, kSchemeAndHost, "").empty()) return kBadlyFormatted;
    return result;
}

namespace {

// Serialises every config.json write of this process.
std::mutex gConfigWriteMutex;

// An open file descriptor, closed on destruction.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error that close() gives.
    int release() {
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

  private:
    int fd_;
};

// A temporary file that is removed on destruction unless it was renamed.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

  private:
    std::string path_;
};

Result writeAll(int fd, std::string_view bytes, const std::string& name) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("write " + name + ": " + reason(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Rewrites the file where it is, for places that refuse a rename onto it (a
// single file bind-mounted into a container) or a new file beside it.
Result rewriteInPlace(const std::string& target, std::string_view bytes, const std::string& name) {
    FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected("open " + name + ": " + reason(errno));
    if (auto r = writeAll(fd.get(), bytes, name); !r) return r;
    if (::fsync(fd.get()) != 0) return std::unexpected("sync " + name + ": " + reason(errno));
    if (fd.release() != 0) return std::unexpected("close " + name + ": " + reason(errno));
    return {};
}

// A write takes milliseconds: a temporary file this old belongs to a writer
// that died before its rename (kill -9, a power cut).
constexpr std::chrono::seconds kStaleTemporaryAge = std::chrono::minutes(10);

// Removes the temporary files that dead writers of `target` left in `folder`,
// so that crashes do not pile them up. Best effort.
void removeStaleTemporaries(const std::string& folder, const std::string& target) {
    namespace fs = std::filesystem;
    const std::string prefix = "." + fs::path(target).filename().string() + ".tmp-";
    const std::time_t now = std::time(nullptr);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        struct stat st {};
        if (!p.filename().string().starts_with(prefix) || ::lstat(p.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode) || now - st.st_mtime < kStaleTemporaryAge.count()) {
            continue;
        }
        ::unlink(p.c_str());
    }
}

void syncFolder(const std::string& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());  // best effort: the rename is done either way
}

}  // namespace

std::expected<void, std::string> writeConfigFile(const std::string& path, std::string_view bytes) {
    namespace fs = std::filesystem;
    std::lock_guard lock(gConfigWriteMutex);

    // A symbolic link stays a link: its target is replaced.
    std::string target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(path, ec);
        if (!ec) target = resolved.string();
    }
    bool exists = ::stat(target.c_str(), &st) == 0;
    // A file the process may not write stays as it is, as a rewrite in place would.
    if (exists && !S_ISDIR(st.st_mode) && ::access(target.c_str(), W_OK) != 0) {
        return std::unexpected("open " + path + ": " + reason(errno));
    }

    fs::path targetPath(target);
    std::string folder = targetPath.parent_path().string();
    if (folder.empty()) folder = ".";
    removeStaleTemporaries(folder, target);
    std::string pattern =
        (fs::path(folder) / ("." + targetPath.filename().string() + ".tmp-XXXXXX")).string();
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        int err = errno;
        if (exists && (err == EACCES || err == EPERM || err == EROFS)) {
            return rewriteInPlace(target, bytes, path);
        }
        return std::unexpected("open " + path + ": " + reason(err));
    }
    TemporaryFile temporary(pattern);

    // mkostemp creates the file 0600, the mode a new config.json gets.
    if (exists) {
        if (::fchmod(fd.get(), st.st_mode & 07777) != 0) {
            return std::unexpected("chmod " + path + ": " + reason(errno));
        }
        if (::geteuid() == 0) {
            (void)!::fchown(fd.get(), st.st_uid, st.st_gid);  // keep the owner when we can
        }
    }
    if (auto r = writeAll(fd.get(), bytes, path); !r) return r;
    if (::fsync(fd.get()) != 0) return std::unexpected("sync " + path + ": " + reason(errno));
    if (fd.release() != 0) return std::unexpected("close " + path + ": " + reason(errno));

    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        int err = errno;
        if (exists && (err == EBUSY || err == EXDEV)) return rewriteInPlace(target, bytes, path);
        return std::unexpected("rename " + path + ": " + reason(err));
    }
    temporary.keep();
    syncFolder(folder);
    return {};
}

}  // namespace solvik
