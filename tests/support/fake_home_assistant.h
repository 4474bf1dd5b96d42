#pragma once
// Test support: the real fake-home-assistant binary on a free loopback port,
// with a request log of its own. Not thread-safe: one test owns it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

class FakeHomeAssistant {
  public:
    // Starts it with the token it accepts, the two sensors' entity ids and any
    // further arguments (e.g. {"--fault", "slow:3000"}); port() is 0 when it
    // did not start.
    FakeHomeAssistant(std::string token, std::string fossil, std::string meter,
                      std::vector<std::string> extraArgs = {});
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Every request received so far, one JSON line each.
    std::string requestLog() const;
    // How many requests have named `entity` so far.
    int requestsFor(std::string_view entity) const;

  private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// {"--fault", f} for each fault, written as fake-home-assistant takes it.
std::vector<std::string> faultArgs(const std::vector<std::string>& faults);

}  // namespace testsupport
