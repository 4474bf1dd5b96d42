#pragma once
// Test support: the process's time zone set for one scope. While it lives,
// TZ is `zone` (unset for nullptr); afterwards the earlier value is back. Not
// thread-safe: change the zone only while no other thread reads local times.

#include <cstdlib>
#include <optional>
#include <string>

#include "lib/clock/clock.h"

namespace testsupport {

class ScopedZone {
  public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        set(zone);
    }
    ~ScopedZone() { set(old_ ? old_->c_str() : nullptr); }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

  private:
    static void set(const char* zone) {
        if (zone) {
            setenv("TZ", zone, 1);
        } else {
            unsetenv("TZ");
        }
        clocks::reloadZone();
    }
    std::optional<std::string> old_;
};

}  // namespace testsupport
