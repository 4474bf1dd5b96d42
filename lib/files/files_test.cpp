// The file writer behind cache.json and config.json, under both callers'
// policies, with the system calls a test can make fail.
#include "lib/files/files.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace files {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// The call that the fake system fails, and with which errno.
enum class Step { None, CreateTemporary, Rename, Chown, SyncFile, SyncFolder };
Step gFailStep = Step::None;
int gFailErrno = 0;

const Ops kFailingOps = {
    [](const char* path, int flags, mode_t mode) {
        // Only the temporary file is created exclusively.
        if (gFailStep == Step::CreateTemporary && (flags & O_EXCL)) {
            errno = gFailErrno;
            return -1;
        }
        return ::open(path, flags, mode);
    },
    [](const char* from, const char* to) {
        if (gFailStep == Step::Rename) {
            errno = gFailErrno;
            return -1;
        }
        return ::rename(from, to);
    },
    [](int fd, uid_t owner, gid_t group) {
        if (gFailStep == Step::Chown) {
            errno = gFailErrno;
            return -1;
        }
        return ::fchown(fd, owner, group);
    },
    [](int fd) {
        struct stat st {};
        const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        if (gFailStep == (folder ? Step::SyncFolder : Step::SyncFile)) {
            errno = gFailErrno;
            return -1;
        }
        return ::fsync(fd);
    },
};

// The two callers: cache.json for anyone to read, named by its plain name;
// config.json for its owner only, named by the path as given.
struct Policy {
    const char* caller;
    mode_t newFileMode;
    bool nameIsPath;
};
constexpr Policy kCache = {"cache", 0666, false};
constexpr Policy kConfig = {"config", 0600, true};

class ReplaceFile : public ::testing::Test {
  protected:
    void SetUp() override { oldUmask_ = umask(022); }
    void TearDown() override {
        umask(oldUmask_);
        gFailStep = Step::None;
    }

    fs::path file() const { return dir.path() / "data.json"; }
    std::string name(const Policy& p) const { return p.nameIsPath ? file().string() : "data.json"; }
    std::expected<void, std::string> replace(const Policy& p, std::string_view bytes,
                                             const fs::path& path) {
        const std::string n = name(p);
        return replaceFile(path, bytes, {p.newFileMode, n}, kFailingOps);
    }
    std::expected<void, std::string> replace(const Policy& p, std::string_view bytes) {
        return replace(p, bytes, file());
    }
    // Replaces data.json with "new" while the fake system fails `step` with `err`.
    std::expected<void, std::string> replaceFailing(const Policy& p, Step step, int err) {
        gFailStep = step;
        gFailErrno = err;
        auto r = replace(p, "new");
        gFailStep = Step::None;
        return r;
    }
    // A case's expected result: "ok", or "<operation> :<reason>" with the
    // name that the policy gives the file put in before the colon.
    std::string want(const Policy& p, std::string text) const {
        if (auto colon = text.find(" :"); colon != std::string::npos) {
            text.replace(colon, 2, " " + name(p) + ": ");
        }
        return text;
    }
    struct stat stat(const fs::path& p) const {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st;
    }
    // Everything in the folder, sorted: temporary files show up here.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;

  private:
    mode_t oldUmask_ = 0;
};

std::string resultText(const std::expected<void, std::string>& r) {
    return r ? "ok" : r.error();
}

TEST_F(ReplaceFile, NewFileGetsTheCallersModeLessTheUmask) {
    for (const Policy& p : {kCache, kConfig}) {
        SCOPED_TRACE(p.caller);
        fs::remove(file());
        ASSERT_EQ(resultText(replace(p, "new")), "ok");
        EXPECT_EQ(dir.read("data.json"), "new");
        EXPECT_EQ(stat(file()).st_mode & 07777, p.newFileMode & ~mode_t{022});
        EXPECT_EQ(entries(), std::vector<std::string>{"data.json"});
    }
}

// Every way the replacement can go: the renamed new file, the rewrite in place
// where the system refuses a step, or the error that names the file. A rewrite
// in place shows in the inode, which a rename changes.
TEST_F(ReplaceFile, FallsBackToWritingInPlaceOnlyWhereTheSystemRefusesTheReplacement) {
    struct Case {
        const char* name;
        bool exists;
        Step step;
        int err;
        const char* want;  // "ok" or the error after "<operation> <name>: "
        bool inPlace;
    };
    const bool root = ::geteuid() == 0;
    std::vector<Case> cases = {
        {"replaced by rename", true, Step::None, 0, "ok", false},
        {"created by rename", false, Step::None, 0, "ok", false},
        {"bind-mounted file", true, Step::Rename, EBUSY, "ok", true},
        {"file on another mount", true, Step::Rename, EXDEV, "ok", true},
        {"rename not permitted", true, Step::Rename, EPERM, "ok", true},
        {"rename denied", true, Step::Rename, EACCES, "ok", true},
        {"rename on a read-only mount", true, Step::Rename, EROFS, "ok", true},
        {"rename not permitted, no file yet", false, Step::Rename, EPERM, "ok", true},
        {"folder not writable", true, Step::CreateTemporary, EACCES, "ok", true},
        {"folder refuses new files", true, Step::CreateTemporary, EPERM, "ok", true},
        {"folder on a read-only mount", true, Step::CreateTemporary, EROFS, "ok", true},
        {"no temporary on a bind mount", true, Step::CreateTemporary, EBUSY, "ok", true},
        {"no temporary across mounts", true, Step::CreateTemporary, EXDEV, "ok", true},
        {"disk full", true, Step::CreateTemporary, ENOSPC, "open :no space left on device", false},
        {"too many open files", false, Step::CreateTemporary, EMFILE, "open :too many open files",
         false},
        {"rename fails otherwise", true, Step::Rename, EIO, "rename :input/output error", false},
    };
    if (root) {
        cases.push_back({"owner not kept", true, Step::Chown, EPERM, "ok", true});
        cases.push_back(
            {"owner refused", true, Step::Chown, EINVAL, "chown :invalid argument", false});
    }
    for (const Policy& p : {kCache, kConfig}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.caller) + ": " + c.name);
            fs::remove(file());
            ino_t inode = 0;
            if (c.exists) {
                dir.write("data.json", "a much longer old text than the new one");
                ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
                inode = stat(file()).st_ino;
            }
            auto r = replaceFailing(p, c.step, c.err);
            EXPECT_EQ(resultText(r), want(p, c.want));
            EXPECT_EQ(entries(), c.exists || r ? std::vector<std::string>{"data.json"}
                                               : std::vector<std::string>{});
            if (!r) {
                if (c.exists) {
                    EXPECT_EQ(dir.read("data.json"), "a much longer old text than the new one");
                }
                continue;
            }
            EXPECT_EQ(dir.read("data.json"), "new");
            const struct stat st = stat(file());
            EXPECT_EQ(st.st_mode & 07777, c.exists ? 0640u : p.newFileMode & ~mode_t{022});
            if (c.exists) {
                EXPECT_EQ(st.st_ino == inode, c.inPlace);
            }
        }
    }
}

// The new file is synced before the rename and the folder after it: a sync
// that fails is the error. Before the rename the old file stays whole; after
// it the file holds the new text whole, and only its durability is in doubt.
TEST_F(ReplaceFile, ASyncThatFailsIsTheErrorAndLeavesOneWholeText) {
    struct Case {
        const char* name;
        Step step;
        int err;
        const char* want;  // "ok" or the error after "<operation> <name>: "
        const char* text;  // what data.json holds afterwards
    };
    const Case cases[] = {
        {"new file not synced", Step::SyncFile, EIO, "sync :input/output error", "old"},
        {"new file on a full disk", Step::SyncFile, ENOSPC, "sync :no space left on device", "old"},
        {"folder not synced", Step::SyncFolder, EIO, "sync :input/output error", "new"},
        {"file system without folder syncs", Step::SyncFolder, EINVAL, "ok", "new"},
        {"read-only folder sync", Step::SyncFolder, EROFS, "ok", "new"},
    };
    for (const Policy& p : {kCache, kConfig}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.caller) + ": " + c.name);
            dir.write("data.json", "old");
            auto r = replaceFailing(p, c.step, c.err);
            EXPECT_EQ(resultText(r), want(p, c.want));
            EXPECT_EQ(dir.read("data.json"), c.text);
            EXPECT_EQ(entries(), std::vector<std::string>{"data.json"});
        }
    }
}

TEST_F(ReplaceFile, ExistingFileKeepsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
    for (const Policy& p : {kCache, kConfig}) {
        SCOPED_TRACE(p.caller);
        dir.write("data.json", "old");
        ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(file().c_str(), 06750), 0);
        ASSERT_EQ(resultText(replace(p, "new")), "ok");
        const struct stat st = stat(file());
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        // Set-id bits survive the change of owner.
        EXPECT_EQ(st.st_mode & 07777, 06750u);
    }
}

TEST_F(ReplaceFile, ASymbolicLinkStaysAndItsTargetIsReplaced) {
    struct Case {
        const char* name;
        const char* link;    // where data.json points
        const char* target;  // the file that must receive the text, relative to the folder
    };
    const Case cases[] = {
        {"relative link", "sub/real.json", "sub/real.json"},
        {"link to a link", "second.json", "sub/real.json"},
        {"dangling link", "sub/later.json", "sub/later.json"},
    };
    for (const Policy& p : {kCache, kConfig}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.caller) + ": " + c.name);
            fs::remove_all(dir.path() / "sub");
            fs::remove(file());
            fs::remove(dir.path() / "second.json");
            dir.write("sub/real.json", "old");
            fs::create_symlink("sub/real.json", dir.path() / "second.json");
            fs::create_symlink(c.link, file());
            ASSERT_EQ(resultText(replace(p, "new")), "ok");
            EXPECT_TRUE(fs::is_symlink(file()));
            EXPECT_EQ(dir.read(c.target), "new");
            // The temporary file went to the target's folder and is gone.
            for (const auto& e : fs::directory_iterator(dir.path() / "sub")) {
                EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
            }
        }
    }
}

TEST_F(ReplaceFile, FailuresNameTheFileAndLeaveItAsItWas) {
    for (const Policy& p : {kCache, kConfig}) {
        SCOPED_TRACE(p.caller);
        const std::string n = name(p);

        fs::create_directory(file());
        EXPECT_EQ(resultText(replace(p, "x")), "rename " + n + ": is a directory");
        EXPECT_EQ(entries(), std::vector<std::string>{"data.json"});
        fs::remove(file());

        EXPECT_EQ(resultText(replace(p, "x", dir.path() / "no/such/folder/data.json")),
                  "open " + n + ": no such file or directory");

        fs::create_symlink("data.json", file());
        EXPECT_EQ(resultText(replace(p, "x")), "open " + n + ": too many levels of symbolic links");
        fs::remove(file());
    }
}

TEST_F(ReplaceFile, RefusesAFileItMayNotWrite) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    for (const Policy& p : {kCache, kConfig}) {
        SCOPED_TRACE(p.caller);
        dir.write("data.json", "old");
        ASSERT_EQ(::chmod(file().c_str(), 0444), 0);
        EXPECT_EQ(testsupport::asNobody([&] { return resultText(replace(p, "new")); }),
                  "open " + name(p) + ": permission denied");
        EXPECT_EQ(dir.read("data.json"), "old");
        EXPECT_EQ(entries(), std::vector<std::string>{"data.json"});
        fs::remove(file());
    }
}

// The rewrite in place where the system itself refuses the replacement: a
// folder that takes no new file from the process, and a file bind-mounted
// over another (a container's single-file volume), which no rename may
// replace (EBUSY).
TEST_F(ReplaceFile, RewritesInPlaceWhereTheRealSystemRefusesTheReplacement) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const Policy& p : {kCache, kConfig}) {
        SCOPED_TRACE(p.caller);
        dir.write("data.json", "old");
        ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
        EXPECT_EQ(testsupport::asNobody([&] { return resultText(replace(p, "new")); }), "ok");
        EXPECT_EQ(dir.read("data.json"), "new");
        EXPECT_EQ(entries(), std::vector<std::string>{"data.json"});

        dir.write("outside/data.json", "old");
        const std::string got = testsupport::inChildProcess([&] {
            // A mount namespace of the child's own: nothing leaks out.
            const std::string source = dir.path() / "outside/data.json";
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(source.c_str(), file().c_str(), nullptr, MS_BIND, nullptr) != 0) {
                return std::string("skip");
            }
            return resultText(replace(p, "bound"));
        });
        if (got == "skip") GTEST_SKIP() << "no mount namespace here";
        EXPECT_EQ(got, "ok");
        // The write went through the mount into the file behind it.
        EXPECT_EQ(dir.read("outside/data.json"), "bound");
        EXPECT_EQ(dir.read("data.json"), "new");
        EXPECT_EQ(entries(), (std::vector<std::string>{"data.json", "outside"}));
        fs::remove_all(dir.path() / "outside");
    }
}

TEST_F(ReplaceFile, RemovesTemporariesThatDeadWritersLeft) {
    dir.write(".data.json.tmp-1-0-1", "stale");
    dir.write(".data.json.tmp-2-0-2", "a writer still at work");
    dir.write(".other.json.tmp-3-0-3", "another file's");
    const std::time_t old = std::time(nullptr) - 11 * 60;
    for (const char* n : {".data.json.tmp-1-0-1", ".other.json.tmp-3-0-3"}) {
        const struct timespec times[2] = {{old, 0}, {old, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / n).c_str(), times, 0), 0);
    }
    ASSERT_EQ(resultText(replace(kCache, "new")), "ok");
    EXPECT_EQ(entries(), (std::vector<std::string>{".data.json.tmp-2-0-2", ".other.json.tmp-3-0-3",
                                                   "data.json"}));
}

// The one reader: the whole file, or the error that names it, whatever kind of
// file it is and however many reads it takes.
TEST(ReadFile, ReadsTheWholeFileOrNamesWhatFailed) {
    TempDir dir;
    const std::string big(100'000, 'x');
    dir.write("small", "{\"a\":1}");
    dir.write("empty", "");
    dir.write("big", big);
    fs::create_directory(dir.path() / "folder");
    struct Case {
        const char* file;
        std::string want;  // the text, or the error
    };
    const Case cases[] = {
        {"small", "{\"a\":1}"},
        {"empty", ""},
        {"big", big},
        {"missing", "open data.json: no such file or directory"},
        {"folder", "read data.json: is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = readFile(dir.path() / c.file, "data.json");
        EXPECT_EQ(r ? *r : r.error().text, c.want);
    }
    auto missing = readFile(dir.path() / "missing", "data.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(ReadFile, ReadsAPipeUntilItEnds) {
    // A pipe has no size: a short read is what its writer had written so far,
    // and the text ends only where a read gives nothing.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    ASSERT_EQ(::write(writeEnd.get(), "first ", 6), 6);
    std::expected<std::string, ReadError> got;
    std::thread reader([&] { got = readAll(readEnd, "pipe"); });
    // Once the reader has taken the first part, the rest follows.
    for (int waiting = 1; waiting > 0; std::this_thread::yield()) {
        ASSERT_EQ(::ioctl(readEnd.get(), FIONREAD, &waiting), 0);
    }
    ASSERT_EQ(::write(writeEnd.get(), "and the rest", 12), 12);
    writeEnd.close();
    reader.join();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "first and the rest");
}

// Closed: the descriptor number is free again.
bool isClosed(int fd) {
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

TEST(Holders, CloseOnceWhenTheLastOwnerGoes) {
    static_assert(!std::is_copy_constructible_v<Fd> && !std::is_copy_assignable_v<Fd>);
    static_assert(!std::is_copy_constructible_v<Dir> && !std::is_copy_assignable_v<Dir>);
    int raw = -1;
    {
        Fd outer;
        {
            Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            raw = fd.get();
            ASSERT_GE(raw, 0);
            outer = std::move(fd);
        }
        EXPECT_FALSE(isClosed(raw));
        EXPECT_EQ(outer.get(), raw);
    }
    EXPECT_TRUE(isClosed(raw));

    TempDir dir;
    {
        Dir outer;
        {
            Dir d(::opendir(dir.path().c_str()));
            ASSERT_TRUE(d);
            raw = ::dirfd(d.get());
            outer = std::move(d);
        }
        EXPECT_FALSE(isClosed(raw));
        EXPECT_NE(::readdir(outer.get()), nullptr);
    }
    EXPECT_TRUE(isClosed(raw));
}

}  // namespace
}  // namespace files
