#pragma once
// Test support: start one of our binaries as a child process and watch it.
// Not thread-safe: one test thread owns a ChildProcess.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The folder that holds build/solvik and the tools (from SOLVIK_BUILD_DIR, set by CTest).
std::filesystem::path buildDir();
// The repository root (from SOLVIK_SOURCE_DIR, set by CTest).
std::filesystem::path sourceDir();

// A fresh, empty folder that is removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Writes `text` to `name` (relative to the folder), creating parent folders.
    void write(const std::filesystem::path& name, std::string_view text) const;
    // Reads `name`; nullopt when it cannot be read.
    std::optional<std::string> read(const std::filesystem::path& name) const;

  private:
    std::filesystem::path path_;
};

struct ProcessOptions {
    std::filesystem::path binary;
    std::vector<std::string> args;
    std::filesystem::path workingDir;
    // Variables set (or, with nullopt, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
};

// A running child whose standard output and error go to files. The destructor
// kills it (SIGKILL) if it still runs.
class ChildProcess {
  public:
    explicit ChildProcess(ProcessOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    std::string stdoutText() const;
    std::string stderrText() const;
    // Waits until standard output holds `text` (true), or the process ended or
    // `timeout` passed (false).
    bool waitForStdout(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool waitForStderr(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the process to end; its exit status, or 128 + signal number;
    // nullopt when it still runs after `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running();
    void kill(int signal = 9);

  private:
    bool waitFor(const std::filesystem::path& file, std::string_view text,
                 std::chrono::milliseconds timeout);
    int pid_ = -1;
    std::optional<int> status_;
    TempDir logs_;
};

// Runs `body` in a child process (what it changes, a mount namespace or the
// user, stays there) and hands back the text it returns, or "child failed"
// when the child could not run it or write.
std::string inChildProcess(const std::function<std::string()>& body);

// inChildProcess as the unprivileged user "nobody" (root passes every
// permission check); "child failed" also when the child could not switch users.
std::string asNobody(const std::function<std::string()>& body);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// The program `name` as found on PATH (an executable file), or an empty path:
// for tests that use a system tool when it is installed.
std::filesystem::path programOnPath(std::string_view name);

}  // namespace testsupport
