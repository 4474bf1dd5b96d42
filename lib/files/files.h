#pragma once
// Files read whole and replaced whole, never half-written: the one reader and
// the one writer behind cache.json and config.json, and the holders of the
// descriptors and directory streams that the program owns. Every function
// here is safe to call from many threads at once; two writers of the same file
// each go through a temporary file of their own, and the last rename wins.
// A holder belongs to one thread at a time.

#include <dirent.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace files {

// A file descriptor (a file, a folder, a socket, a pipe's end) that closes
// itself. Move-only: a moved-from holder holds nothing, so no descriptor is
// ever closed twice. -1 holds nothing.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now: 0, or the errno of the close's own failure.
    int close();

  private:
    int fd_;
};

// A directory stream (opendir) that closes itself. Move-only; null holds nothing.
class Dir {
  public:
    explicit Dir(DIR* dir = nullptr) : dir_(dir) {}
    ~Dir();
    Dir(Dir&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
    Dir& operator=(Dir&& other) noexcept;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }

  private:
    DIR* dir_;
};

// ---- Reading -------------------------------------------------------------------

// Why a read failed: the errno, and the text that the user sees, "<operation>
// <name>: <the system's reason>" ("open cache.json: no such file or directory").
struct ReadError {
    int code = 0;
    std::string text;
};

// Opens `path` for reading. The error names the file as `name`: "open <name>: ...".
std::expected<Fd, ReadError> openForReading(const char* path, std::string_view name);

// Everything from the descriptor's position to the end. A regular file is read
// in one call where it does not grow meanwhile. Errors read "read <name>: ...".
std::expected<std::string, ReadError> readAll(const Fd& fd, std::string_view name);

// The whole of the file at `path`: openForReading, then readAll.
std::expected<std::string, ReadError> readFile(const std::filesystem::path& path,
                                               std::string_view name);

// ---- Replacing -----------------------------------------------------------------

// The system calls that the writer makes and a test may want to fail. Each has
// the signature and errno convention of the call it is named after; fsync
// serves both the new file and its folder.
struct Ops {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*rename)(const char* from, const char* to);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*fsync)(int fd);
};

// The real calls.
const Ops& systemOps();

struct ReplaceOptions {
    // The permission bits a new file is created with, before the umask: 0666
    // for a file anyone may read, 0600 for one that holds secrets.
    mode_t newFileMode = 0666;
    // The file as error texts name it ("cache.json", or the path as given).
    std::string_view name;
};

// Replaces the whole content of the file at `path` with `bytes`: writes a
// temporary file in the same folder, syncs it, renames it over the file and
// syncs the folder, so that a reader sees the old bytes or the new ones, never
// a mix, and a power cut after a success loses neither. A symbolic link stays a
// link; the file it leads to is replaced.
//
// A new file gets options.newFileMode reduced by the umask; an existing file
// keeps its permission bits, and its owner when running as root. A file that
// the process may not write is refused, as an open for writing would be. Where
// the folder takes no new file, or the rename or change of owner is refused
// (a single file bind-mounted into a container, another mount, a read-only or
// restrictive file system), the file is rewritten in place instead: truncated
// and written. The temporary file never stays behind; those that a killed
// writer left are removed once ten minutes old.
//
// A failing sync of the new file is the error "sync <name>: <reason>" and
// leaves the old file whole. A failing sync of the folder (the rename is done:
// the file holds the new bytes, whole) is the same error, since the change may
// not outlast a power cut; a folder that cannot be opened, or whose file system
// keeps no folder syncs (EINVAL, EROFS), is not synced and no error.
//
// Errors read "open cache.json: permission denied": the operation (open,
// chown, chmod, write, sync, close, rename), options.name and the system's
// reason. `ops` is the seam for tests; callers leave it out.
std::expected<void, std::string> replaceFile(const std::filesystem::path& path,
                                             std::string_view bytes, const ReplaceOptions& options,
                                             const Ops& ops = systemOps());

// The error text "<operation> <name>: <the system's reason for err>".
std::string fileError(std::string_view operation, std::string_view name, int err);

}  // namespace files
