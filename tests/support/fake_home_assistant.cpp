/*
 * Runs the fake-home-assistant program as a child process and answers questions about the requests
 * it logged. The constructor starts it in a temporary folder and takes the port from its standard
 * output. The log queries read requests.log in that folder afresh on each call, so they reflect
 * what has been written up to then.
 */
#include "tests/support/fake_home_assistant.h"

#include <cstdlib>

namespace testsupport {

FakeHomeAssistant::FakeHomeAssistant(std::string token, std::string fossil, std::string meter,
                                     std::vector<std::string> extraArgs) {
    std::vector<std::string> args = {"--port",   "0",
                                     "--token",  std::move(token),
                                     "--fossil", std::move(fossil),
                                     "--meter",  std::move(meter),
                                     "--log",    (dir_.path() / "requests.log").string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<ChildProcess>(
        ProcessOptions{buildDir() / "fake-home-assistant", args, dir_.path(), {}});
    if (!process_->waitForStdout("listening on 127.0.0.1:")) return;
    std::string out = process_->stdoutText();
    port_ = std::atoi(out.c_str() + out.find("127.0.0.1:") + 10);
}

std::string FakeHomeAssistant::requestLog() const {
    return dir_.read("requests.log").value_or("");
}

int FakeHomeAssistant::requestsFor(std::string_view entity) const {
    std::string text = requestLog();
    int n = 0;
    for (std::size_t at = 0; (at = text.find(entity, at)) != std::string::npos; ++n) {
        // Skips to the end of the line after a hit, so an entity named twice in one request counts
        // once.
        at = text.find('\n', at);
        if (at == std::string::npos) break;
    }
    return n;
}

std::vector<std::string> faultArgs(const std::vector<std::string>& faults) {
    std::vector<std::string> args;
    for (const auto& f : faults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    return args;
}

}  // namespace testsupport
