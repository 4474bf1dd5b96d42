/*
 * Turns a theme folder into two ready-made HTTP answers. loadAppShell reads the theme's manifest
 * into a JSON tree, or takes a built-in one instead, puts the dashboard's name at the front and
 * writes the tree back as text; the worker script is passed on as read. Faults with either file
 * become lines in AppShell::problems and do not stop the load. addAppShellRoutes then copies the
 * texts into handlers, so a request touches neither the disk nor the AppShell, and a file changed
 * after loading does not alter the answers.
 */
#include "src/app_shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <utility>

#include "lib/files/files.h"
#include "lib/json/json.h"

namespace solvik {
namespace {

// The whole file; nullopt when it does not exist; the error text otherwise.
std::expected<std::optional<std::string>, std::string> readThemeFile(
    const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Copied at once, because building the path string or the message may overwrite errno.
        const int err = errno;
        if (err == ENOENT) return std::nullopt;
        return std::unexpected(files::fileError("open", path.string(), err));
    }
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal came before any byte was read: the same read is tried again and the text so
            // far is kept.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(files::fileError("read", path.string(), err));
        }
        // Only 0 means the end; a short read just goes round again. An empty file therefore gives
        // an empty string, not nullopt.
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

void appendJson(std::string& out, const json::Value& v) {
    switch (v.kind) {
        case json::Kind::Null:
            out += "null";
            return;
        case json::Kind::Bool:
            out += v.boolean ? "true" : "false";
            return;
        case json::Kind::Number:
            // The stored text goes out without a trip through a double, so no digits are lost or
            // reformatted here.
            out += v.text;
            return;
        case json::Kind::String:
            json::appendString(out, v.text);
            return;
        case json::Kind::Array: {
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                appendJson(out, v.items[i]);
            }
            out += ']';
            return;
        }
        case json::Kind::Object: {
            out += '{';
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                if (i) out += ',';
                json::appendString(out, v.members[i].name);
                out += ':';
                appendJson(out, v.members[i].value);
            }
            out += '}';
            return;
        }
    }
}

json::Value text(std::string_view s) {
    json::Value v;
    v.kind = json::Kind::String;
    v.text = s;
    return v;
}

// What a browser needs to install the dashboard, for a theme that says nothing.
json::Value leastManifest() {
    json::Value m;
    m.kind = json::Kind::Object;
    m.members.push_back({"start_url", text("./")});
    m.members.push_back({"scope", text("./")});
    m.members.push_back({"display", text("standalone")});
    return m;
}

// The theme's manifest object; the least manifest (and a problem) when the
// file is there but unusable.
json::Value themeManifest(const std::filesystem::path& themeDir,
                          std::vector<std::string>& problems) {
    const std::filesystem::path path = themeDir / kThemeManifestFile;
    auto read = readThemeFile(path);
    if (!read) {
        problems.push_back("app shell: " + read.error());
        return leastManifest();
    }
    // Two layers: `!read` is a fault, `!*read` a file that does not exist, `**read` the text. A
    // missing file is normal and adds no problem line.
    if (!*read) return leastManifest();
    auto parsed = json::parse(**read);
    if (!parsed) {
        problems.push_back("app shell: " + path.string() + ": " + parsed.error());
        return leastManifest();
    }
    if (parsed->kind != json::Kind::Object) {
        problems.push_back("app shell: " + path.string() + ": the manifest is a JSON " +
                           std::string(json::kindName(parsed->kind)) + ", not an object");
        return leastManifest();
    }
    return std::move(*parsed);
}

}  // namespace

AppShell loadAppShell(const std::filesystem::path& themeDir, std::string_view dashboardName) {
    AppShell shell;
    json::Value manifest = themeManifest(themeDir, shell.problems);
    // The household's name comes first and only once, whatever the theme wrote.
    std::erase_if(manifest.members,
                  [](const json::Member& m) { return m.name == "name" || m.name == "short_name"; });
    const std::string_view name = dashboardName.empty() ? kDefaultAppName : dashboardName;
    // Runs after the erase, which would otherwise remove these two as well. With an empty
    // dashboardName, a theme file of {} becomes {"name":"Solvik","short_name":"Solvik"}.
    manifest.members.insert(manifest.members.begin(),
                            {{"name", text(name)}, {"short_name", text(name)}});
    appendJson(shell.manifest, manifest);

    const std::filesystem::path workerPath = themeDir / kThemeServiceWorkerFile;
    if (auto worker = readThemeFile(workerPath); !worker) {
        shell.problems.push_back("app shell: " + worker.error());
    } else {
        // A missing worker lands here too, as nullopt, and addAppShellRoutes then registers no
        // route for it.
        shell.serviceWorker = std::move(*worker);
    }
    return shell;
}

namespace {

web::Handler fixedAnswer(const char* contentType, std::string body) {
    // The handler owns its body but holds only a pointer to the content type, which must outlive
    // it, as a string literal does.
    return [contentType, body = std::move(body)](const web::Request&, web::Response& res) {
        res.status = 200;
        res.setHeader("Content-Type", contentType);
        res.setHeader("Cache-Control", "no-cache");
        res.setHeader("X-Content-Type-Options", "nosniff");
        res.body = body;
        return web::HandlerResult{};
    };
}

}  // namespace

void addAppShellRoutes(web::Server& server, const AppShell& shell) {
    server.route({web::Method::Get}, "/manifest.webmanifest",
                 fixedAnswer("application/manifest+json", shell.manifest));
    if (shell.serviceWorker) {
        server.route({web::Method::Get}, "/sw.js",
                     fixedAnswer("text/javascript; charset=utf-8", *shell.serviceWorker));
    }
}

}  // namespace solvik
