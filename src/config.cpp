/*
 * Turns config.json into a Config and back, and holds the administration helpers: password
 * hashing, the cookie value, the base URL's form and the owner-only file write. Loading runs from
 * loadConfig through loadConfigFile to parseConfig, where readObject walks the value tree and
 * hands the known members to their readers. Defaults stand in for a missing or empty file. Threads
 * share two things: the semaphore that bounds concurrent password hashing and the mutex around
 * config writes.
 */
#include "src/config.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <semaphore>
#include <stdexcept>

#include "lib/files/files.h"
#include "lib/json/json.h"

namespace solvik {
namespace {

using Result = std::expected<void, std::string>;

// Decodes the members of `obj` that match `fields` in document order; `read`
// takes the field's index, the value and the field's path for error texts.
template <std::size_t N, typename F>
Result readObject(const json::Value& obj, const std::array<std::string_view, N>& fields,
                  std::string_view where, F&& read) {
    // null counts as an object without members: the target keeps the values it had. Any other kind
    // that is not an object is a type error.
    if (obj.kind == json::Kind::Null) return {};
    if (obj.kind != json::Kind::Object)
        return std::unexpected(json::typeError(obj, where, "object"));
    for (const auto& m : obj.members) {
        int i = json::fieldIndex(m.name, fields);
        if (i < 0) continue;
        // Inner paths join with a dot, "dashboard" and "name" giving "dashboard.name"; at the top
        // level `where` is empty and the dot is left out.
        std::string path = where.empty() ? std::string(fields[static_cast<std::size_t>(i)])
                                         : std::string(where) + "." +
                                               std::string(fields[static_cast<std::size_t>(i)]);
        // The first fault ends the walk with the members before it already stored, so the caller
        // must drop the target on an error.
        if (auto r = read(i, m.value, path); !r) return r;
    }
    return {};
}

// The index is the name's place in kFields, so the array and the switch must keep the same order;
// default takes the last place, 3.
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
    // Built aside and moved into links after the last element is read, so that a fault in one
    // element leaves the old list whole. A null element stays a blank Link.
    std::vector<Link> list(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (auto r = readLink(v.items[i], list[i], where + "[" + std::to_string(i) + "]"); !r) {
            return r;
        }
    }
    links = std::move(list);
    return {};
}

// Absent and empty lists differ: "null" for the first, "[]" for the second, the forms that
// readLinks turns back into the same two states.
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

// parseConfig does not start from these values: a file without "header_links" gets no Admin or
// Docs link from here.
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
    // The readers below get an index into these arrays, so each order must match the branches that
    // use it: base_url is 0 and api_key 1, for instance.
    static constexpr std::array<std::string_view, 4> kSections = {"home_assistant", "sensors",
                                                                  "administrator", "dashboard"};
    static constexpr std::array<std::string_view, 2> kHa = {"base_url", "api_key"};
    static constexpr std::array<std::string_view, 2> kSensors = {"polled_smart_energy_summation",
                                                                 "fossil_percentage"};
    static constexpr std::array<std::string_view, 2> kAdmin = {"username", "password_hash"};
    static constexpr std::array<std::string_view, 4> kDashboard = {"name", "theme", "footer_links",
                                                                   "header_links"};
    if (doc->kind == json::Kind::Null) return c;
    // Checked here and not left to readObject, which is called with an empty path: this way the
    // error can name config.json.
    if (doc->kind != json::Kind::Object) {
        return std::unexpected(json::typeError(*doc, "config.json", "object"));
    }
    // Two levels of readObject: the outer call picks the section, the inner one its fields, and
    // both write into c by reference. A failure passes up through both as the returned Result, and
    // c is then dropped.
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
    auto text = files::readFile(path, path);
    if (!text) {
        // Just a missing file gives the defaults; one that exists but cannot be read is an error,
        // so that its settings are not silently replaced. The flag is true for defaults and false
        // for a parsed file.
        if (text.error().code == ENOENT) return LoadedConfig{defaultConfig(), true};
        return std::unexpected(std::move(text.error().text));
    }
    // A file of zero bytes counts as missing. One with only white space is not empty and goes to
    // the parser.
    if (text->empty()) return LoadedConfig{defaultConfig(), true};
    auto c = parseConfig(*text);
    if (!c) return std::unexpected(c.error());
    return LoadedConfig{std::move(*c), false};
}

std::expected<LoadedConfig, std::string> loadConfig() {
    return loadConfigFile("config.json");
}

// Writes the member names that parseConfig reads, in a fixed order and without white space between
// tokens. The text holds api_key and password_hash in full, so it needs the same care as the file.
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

namespace {

std::string lowerHex(const unsigned char* bytes, std::size_t length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        // The high half comes first and a byte gives two digits even when small: 0x0A becomes
        // "0a".
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

// The hashing slots of the process.
std::counting_semaphore<kConcurrentHashings> gHashings(kConcurrentHashings);

// libsodium, set up once for the whole process; false when it cannot run.
bool sodiumReady() {
    // C++ runs this initialisation once even when several threads arrive together. sodium_init
    // returns 0 on success, 1 when already set up and -1 on failure, hence >= 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

// SHA-256 has 32 bytes, so the result is 64 lower-case hex digits. No salt goes in: equal input
// gives equal text, which verifyPassword relies on for stored values of this form.
std::string hash(std::string_view toHash) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(toHash.data(), toHash.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        // Only an OpenSSL without SHA-256 (a broken installation) gets here.
        throw std::runtime_error("SHA-256 is not available");
    }
    return lowerHex(digest, length);
}

// Blocks until a slot is free, then runs `work` on the caller's thread. `work` must not call this
// function again: it would wait for a second slot while holding one, and once all slots were held
// that way nobody could go on.
void withHashingSlot(const std::function<void()>& work) {
    gHashings.acquire();
    // Gives the slot back even when `work` throws. It stands after acquire, so that it releases
    // nothing that was not taken.
    struct Release {
        ~Release() { gHashings.release(); }
    } release;
    work();
}

// libsodium draws a new random salt for each call and keeps it in the text with the cost settings.
// Hashing one password twice therefore gives two texts: compare with verifyPassword, not by
// equality.
std::expected<std::string, std::string> hashPassword(std::string_view password) {
    if (!sodiumReady()) return std::unexpected("Argon2id: libsodium cannot start");
    char out[crypto_pwhash_STRBYTES];
    int rc = -1;
    withHashingSlot([&] {
        rc = crypto_pwhash_str(out, password.data(), password.size(), kPasswordPasses,
                               kPasswordMemory);
    });
    if (rc != 0) return std::unexpected("Argon2id: out of memory");
    return std::string(out);
}

bool verifyPassword(std::string_view stored, std::string_view password) {
    // A stored value without the "$argon2" prefix is compared as the lower-case hex SHA-256 of the
    // password. An empty one matches no password, as its length 0 differs from 64.
    if (!stored.starts_with("$argon2")) return constantTimeEquals(hash(password), stored);
    // false can therefore also mean that libsodium did not start, not just that the password is
    // wrong.
    if (!sodiumReady()) return false;
    const std::string terminated(stored);  // libsodium reads up to the NUL
    int rc = -1;
    withHashingSlot([&] {
        rc = crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size());
    });
    return rc == 0;
}

// The stored hash is the key and the username the message, so a change of either gives another
// value. Nothing is kept between calls: the same pair gives the same 64 hex digits again.
std::string passwordCookie(std::string_view storedHash, std::string_view username) {
    static constexpr unsigned char kNoKey[1] = {0};
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty view may hold a null pointer; kNoKey gives HMAC a valid address to go with length
    // 0.
    const void* key = storedHash.empty() ? kNoKey : static_cast<const void*>(storedHash.data());
    if (HMAC(EVP_sha256(), key, static_cast<int>(storedHash.size()),
             reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac,
             &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA-256 is not available");
    }
    return lowerHex(mac, length);
}

// For equal lengths the time taken does not depend on where the first difference lies, as it could
// with ==. Unequal lengths return at once.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Empty views may hold null pointers, so they are settled before CRYPTO_memcmp is reached.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<std::string, std::string> formatURL(std::string_view url) {
    std::string result(url);
    if (!result.starts_with("http://") && !result.starts_with("https://")) {
        result.insert(0, "http://");
    }
    if (result.ends_with('/')) result.pop_back();
    static const std::unexpected<std::string> kBadlyFormatted(
        "HomeAssistant base URL is badly formatted");
    // Removing every "https?://[^/]*" must leave nothing. A match runs up to
    // the next "/" (line breaks included), where no further match can start:
    // so the text is one scheme at its start and then no "/" at all. (Text
    // that lost the last "/" of its scheme, "http:/", has no whole scheme: the
    // scan then starts at 0 and meets the scheme's own "/".)
    const std::size_t scheme = result.starts_with("https://")  ? 8
                               : result.starts_with("http://") ? 7
                                                               : 0;
    if (result.find('/', scheme) != std::string::npos) return kBadlyFormatted;
    return result;
}

namespace {

// Serialises every config.json write of this process.
std::mutex gConfigWriteMutex;

// Takes the group's and others' bits from the file at `path` (through a
// link), if it has any: 0644 becomes 0600. A missing file, or one that is not
// the process's to change, is left as it is.
void restrictToOwner(const std::string& path) {
    struct stat st {};
    // Folders and devices are passed over. The mask 0600 also drops the owner's execute bit, so
    // 0755 becomes 0600, while 0700 has no bit in 077 and stays as it is.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        (void)::chmod(path.c_str(), st.st_mode & 0600);
    }
}

}  // namespace

// `ops` reaches replaceFile but not restrictToOwner, which calls stat and chmod directly.
std::expected<void, std::string> writeConfigFile(const std::string& path, std::string_view bytes,
                                                 const files::Ops& ops) {
    // Held from the first mode change to the last, so that two threads cannot mix their steps. It
    // does not hold back other processes.
    std::lock_guard lock(gConfigWriteMutex);
    // It holds the access token and the password hash: the file is its
    // owner's only, a new one and an old one alike. The old file loses the
    // other bits first, so that the new text is never readable by others
    // (the replacement carries the mode over); and again after, for a file
    // that was someone else's and is the process's own now.
    restrictToOwner(path);
    auto written = files::replaceFile(path, bytes, {.newFileMode = 0600, .name = path}, ops);
    if (written) restrictToOwner(path);
    return written;
}

}  // namespace solvik
