/*
 * Gives tests temporary folders, child processes and free ports. ChildProcess sends its program's
 * output to files in a folder of its own, which the waitFor methods poll. running() reaps the
 * child and keeps its exit status in status_; the other methods go through it, so no signal is
 * sent to a process id that has already been reaped. The fork helpers near the end run a function
 * instead of a program and bring its text back through a pipe.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lib/files/files.h"

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

namespace {
fs::path envPath(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return fs::path(v && *v ? v : fallback);
}

// A file that cannot be opened gives an empty string, so waitFor() can poll before the child has
// created its log.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

fs::path buildDir() {
    return envPath("SOLVIK_BUILD_DIR", "build");
}
fs::path sourceDir() {
    return envPath("SOLVIK_SOURCE_DIR", ".");
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "solvik-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overloads report failures through ec instead of throwing, which would end the
    // program if it happened in a destructor.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The walk above visits only what is inside the folder, so the folder itself needs its own
    // call.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void TempDir::write(const fs::path& name, std::string_view text) const {
    fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::optional<std::string> TempDir::read(const fs::path& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Prepares environment, arguments and paths before the fork, so the child only has to make system
// calls. envp and argv point into envStrings and argStrings, which must not change once those
// pointers are taken.
ChildProcess::ChildProcess(ProcessOptions options) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // Names in options.env are dropped from the inherited environment. Those with a value are
        // added back below; those without one stay unset for the child.
        if (!options.env.contains(name)) envStrings.push_back(entry);
    }
    for (const auto& [name, value] : options.env) {
        if (value) envStrings.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // Made absolute here because the child changes its folder before the exec, where a relative
    // path would no longer lead to the program.
    std::string binary = fs::absolute(options.binary).string();
    std::vector<std::string> argStrings{binary};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    // A cross build's tests start the build's own programs through its emulator
    // ("qemu-arm-static -L /"), also where another program starts them (prlimit).
    if (const char* emulator = std::getenv("SOLVIK_TEST_EMULATOR"); emulator && *emulator) {
        // The closing slash keeps a neighbour such as "build2" from matching "build".
        const std::string ours = fs::absolute(buildDir()).string() + "/";
        auto at = std::ranges::find_if(argStrings, [&](const std::string& a) {
            return a.starts_with(ours) && fs::is_regular_file(a) && ::access(a.c_str(), X_OK) == 0;
        });
        std::istringstream words(emulator);
        if (at != argStrings.end())
            argStrings.insert(at, std::istream_iterator<std::string>(words), {});
        // With the emulator "qemu-arm-static -L /", the arguments "/b/app --port 0" become
        // "qemu-arm-static -L / /b/app --port 0". execve does not search PATH, so the new first
        // word is looked up here. If prlimit comes first, the words go in after it and binary
        // stays as it was.
        if (binary != argStrings.front()) binary = programOnPath(argStrings.front()).string();
    }
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::string out = (logs_.path() / "stdout").string();
    std::string err = (logs_.path() / "stderr").string();
    std::string cwd = options.workingDir.empty() ? "." : options.workingDir.string();

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The program gets these as 0, 1 and 2 only: the originals close at the exec.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int n = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // _exit leaves without running the exit handlers or flushing the stdio buffers copied from
        // the parent.
        if (o < 0 || e < 0 || n < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        // dup2 does not copy the close-on-exec flag, so 0, 1 and 2 stay open in the program.
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        // Waiting after the kill reaps the child, so it leaves no zombie behind.
        waitExit(std::chrono::seconds(10));
    }
}

std::string ChildProcess::stdoutText() const {
    return slurp(logs_.path() / "stdout");
}
std::string ChildProcess::stderrText() const {
    return slurp(logs_.path() / "stderr");
}

bool ChildProcess::waitFor(const fs::path& file, std::string_view text,
                           std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (slurp(file).find(text) != std::string::npos) return true;
        if (!running() || std::chrono::steady_clock::now() > deadline) {
            // Reads once more, because the child may have written the text after the first look
            // and then exited.
            return slurp(file).find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ChildProcess::waitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
    return waitFor(logs_.path() / "stdout", text, timeout);
}

bool ChildProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
    return waitFor(logs_.path() / "stderr", text, timeout);
}

bool ChildProcess::running() {
    if (status_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
        // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else {
        // waitpid failed, so the real status is unknown; -1 still marks the child as ended.
        status_ = -1;
    }
    return false;
}

// nullopt means that the child is still running at the deadline; it is not killed here.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

void ChildProcess::kill(int signal) {
    if (running()) ::kill(pid_, signal);
}

namespace {
// Binds `address`:port (port 0: any) and gives the port bound, or 0.
int bindPort(uint32_t address, int port) {
    const files::Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int bound = 0;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Reading the address back is what reveals the port when the system picked it.
        socklen_t len = sizeof addr;
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        bound = ntohs(addr.sin_port);
    }
    return bound;
}
}  // namespace

int freePort() {
    // Taken from below the range that the system hands out as source ports:
    // a port of that range may go to another test's outgoing connection
    // before the server binds it ("address already in use").
    constexpr int kLowest = 10000;
    int ephemeralLow = 32768;
    // Only the first number, the low end of the range, is read. If the file cannot be opened,
    // 32768 stays.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    static std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 100 && ephemeralLow > kLowest; ++attempt) {
        int port = std::uniform_int_distribution<int>(kLowest, ephemeralLow - 1)(random);
        // Every address: the servers under test listen on all of them.
        if (bindPort(INADDR_ANY, port) == port) return port;
    }
    // Reached after 100 failed tries, or when the range starts so low that there is nothing below
    // it to draw from.
    return bindPort(INADDR_LOOPBACK, 0);
}

std::filesystem::path programOnPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        // An absolute name replaces the folder when joined, so it is checked as it stands. An
        // empty result means that no entry matched.
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    }
    return {};
}

std::string inChildProcess(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    files::Fd readEnd(fds[0]);
    files::Fd writeEnd(fds[1]);
    pid_t pid = ::fork();
    if (pid == 0) {
        readEnd.close();
        std::string text = body();
        ssize_t n = ::write(writeEnd.get(), text.data(), text.size());
        ::_exit(n < 0 ? 3 : 0);
    }
    // While the parent held a write end, the read below would never see the end of the stream.
    // Reading comes before waitpid, so a child whose answer overfills the pipe is not left
    // blocked.
    writeEnd.close();
    auto got = files::readAll(readEnd, "the child's answer");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return std::move(*got);
}

std::string asNobody(const std::function<std::string()>& body) {
    return inChildProcess([&] {
        // The group goes first, since the process may no longer change it once it has given up
        // root. This happens in the child, so the test itself keeps its user. Without root, body
        // runs as the current user.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        return body();
    });
}

}  // namespace testsupport
