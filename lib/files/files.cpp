#include "lib/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <random>

#include "lib/text/text.h"

namespace files {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int Fd::close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
}

Dir::~Dir() {
    if (dir_) ::closedir(dir_);
}

Dir& Dir::operator=(Dir&& other) noexcept {
    if (this != &other) {
        if (dir_) ::closedir(dir_);
        dir_ = other.dir_;
        other.dir_ = nullptr;
    }
    return *this;
}

const Ops& systemOps() {
    static constexpr Ops kSystem = {
        [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
        ::rename,
        ::fchown,
        ::fsync,
    };
    return kSystem;
}

std::string fileError(std::string_view operation, std::string_view name, int err) {
    std::string out(operation);
    out += ' ';
    out += name;
    out += ": ";
    out += text::systemReason(err);
    return out;
}

std::expected<Fd, ReadError> openForReading(const char* path, std::string_view name) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(ReadError{errno, fileError("open", name, errno)});
    return fd;
}

std::expected<std::string, ReadError> readAll(const Fd& fd, std::string_view name) {
    // A regular file's read comes back short only at its end: asking for one
    // byte more than its size reads it whole and shows the end in one call.
    // Other files (a pipe, a terminal) end only where a read gives nothing.
    constexpr std::size_t kChunk = 16384;
    struct stat st {};
    const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    std::size_t ask = regular ? static_cast<std::size_t>(st.st_size) + 1 : kChunk;
    std::string text;
    while (true) {
        const std::size_t had = text.size();
        text.resize(had + ask);
        const ssize_t n = ::read(fd.get(), text.data() + had, ask);
        if (n < 0) {
            text.resize(had);
            if (errno == EINTR) continue;
            return std::unexpected(ReadError{errno, fileError("read", name, errno)});
        }
        const auto got = static_cast<std::size_t>(n);
        text.resize(had + got);
        if (got == 0 || (regular && got < ask)) return text;
        ask = kChunk;
    }
}

std::expected<std::string, ReadError> readFile(const std::filesystem::path& path,
                                               std::string_view name) {
    auto fd = openForReading(path.c_str(), name);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return readAll(*fd, name);
}

namespace {

namespace fs = std::filesystem;
using Result = std::expected<void, std::string>;

// The errors after which the file is rewritten in place rather than replaced:
// the rename cannot be done (a bind-mounted single file: EBUSY; another
// mount: EXDEV), or the folder takes no new file, the file system refuses the
// rename or the change of owner, while the file itself may still be writable
// (EACCES, EPERM, EROFS).
constexpr std::array kInPlaceErrors = {EBUSY, EXDEV, EACCES, EPERM, EROFS};

bool writeInPlaceAfter(int err) {
    for (int e : kInPlaceErrors) {
        if (e == err) return true;
    }
    return false;
}

// A write takes milliseconds: a temporary file this old belongs to a writer
// that died before its rename (kill -9, a power cut).
constexpr std::chrono::seconds kStaleTemporaryAge = std::chrono::minutes(10);

// Symbolic links followed before the path counts as a loop (as the kernel's own limit).
constexpr int kMaxLinks = 40;

// How many free temporary names to try before giving up.
constexpr int kNameAttempts = 100;

// Writes all of `bytes`; 0 or the errno of the failure.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Writes, syncs and closes `fd`.
Result finishFile(Fd& fd, std::string_view bytes, std::string_view name, const Ops& ops) {
    if (int err = writeAll(fd.get(), bytes)) return std::unexpected(fileError("write", name, err));
    if (ops.fsync(fd.get()) != 0) return std::unexpected(fileError("sync", name, errno));
    if (int err = fd.close()) return std::unexpected(fileError("close", name, err));
    return {};
}

// The old way: truncate the file and write the bytes into it. Readers may see
// it empty or cut short for a moment.
Result rewriteInPlace(const fs::path& target, std::string_view bytes, const ReplaceOptions& options,
                      const Ops& ops) {
    Fd fd(ops.open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.newFileMode));
    if (fd.get() < 0) return std::unexpected(fileError("open", options.name, errno));
    return finishFile(fd, bytes, options.name, ops);
}

// A temporary file beside the target, removed unless released.
class TempFile {
  public:
    TempFile() = default;
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates a new file named `prefix` and a unique suffix in `folder`; 0 or the errno.
    int create(const fs::path& folder, const std::string& prefix, mode_t mode, const Ops& ops) {
        // Names are tried until one is free: a crashed run may have left one
        // behind, and in a container every run has the same process id.
        static std::atomic<unsigned> counter{0};
        thread_local std::mt19937 random{std::random_device{}()};
        int err = EEXIST;
        for (int attempt = 0; attempt < kNameAttempts && err == EEXIST; ++attempt) {
            fs::path p =
                folder / (prefix + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                          "-" + std::to_string(random() % 1000000));
            Fd fd(ops.open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            if (fd.get() >= 0) {
                path_ = std::move(p);
                fd_ = std::move(fd);
                return 0;
            }
            err = errno;
        }
        return err;
    }
    Fd& fd() { return fd_; }
    const fs::path& path() const { return path_; }
    // After a successful rename the file is the target: nothing to remove.
    void release() { path_.clear(); }

  private:
    fs::path path_;
    Fd fd_;
};

// Removes the temporary files that dead writers left in `folder`, so that
// crashes do not pile them up. Best effort: the folder may not be ours.
void removeStaleTemporaries(const fs::path& folder, const std::string& prefix) {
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

// Makes the rename in `folder` outlast a power cut: 0 or the errno of the sync.
// A folder that the process may not open, or a file system that syncs no
// folders, is left as it is: there is nothing more that the writer can do.
int syncFolder(const fs::path& folder, const Ops& ops) {
    Fd dir(ops.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir || ops.fsync(dir.get()) == 0) return 0;
    const int err = errno;
    return err == EINVAL || err == EROFS ? 0 : err;
}

// The file that `path` leads to through any symbolic links (which may not
// exist yet); 0 or ELOOP.
int resolveLinks(fs::path& path) {
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
        std::error_code ec;
        fs::path to = fs::read_symlink(path, ec);
        if (ec) return 0;  // gone meanwhile: the path is then used as it is
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
    return ELOOP;
}

}  // namespace

std::expected<void, std::string> replaceFile(const fs::path& path, std::string_view bytes,
                                             const ReplaceOptions& options, const Ops& ops) {
    auto fail = [&](std::string_view operation, int err) {
        return std::unexpected(fileError(operation, options.name, err));
    };
    // Renaming onto a symbolic link would replace the link, not the file it names.
    fs::path target = path;
    if (int err = resolveLinks(target)) return fail("open", err);
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    // A file the process may not write stays as it is, as an open for writing would leave it.
    if (exists && !S_ISDIR(old.st_mode) &&
        ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        return fail("open", errno);
    }

    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string prefix = "." + target.filename().string() + ".tmp-";
    removeStaleTemporaries(folder, prefix);
    TempFile temp;
    if (int err = temp.create(folder, prefix, options.newFileMode, ops)) {
        if (writeInPlaceAfter(err)) return rewriteInPlace(target, bytes, options, ops);
        return fail("open", err);
    }
    if (exists) {
        // The owner first: changing it clears set-id bits that chmod then restores.
        if (::geteuid() == 0 && ops.fchown(temp.fd().get(), old.st_uid, old.st_gid) != 0) {
            int err = errno;
            if (writeInPlaceAfter(err)) return rewriteInPlace(target, bytes, options, ops);
            return fail("chown", err);
        }
        if (::fchmod(temp.fd().get(), old.st_mode & 07777) != 0) return fail("chmod", errno);
    }
    if (auto r = finishFile(temp.fd(), bytes, options.name, ops); !r) return r;
    if (ops.rename(temp.path().c_str(), target.c_str()) != 0) {
        int err = errno;
        if (writeInPlaceAfter(err)) return rewriteInPlace(target, bytes, options, ops);
        return fail("rename", err);
    }
    temp.release();
    if (int err = syncFolder(folder, ops)) return fail("sync", err);
    return {};
}

}  // namespace files
