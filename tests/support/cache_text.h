#pragma once
// Test support: the text of cache.json entries, as the refresh writes them.

#include <string>

namespace testsupport {

// One entry: {"date":..,"green_energy_percentage":..,"polled_smart_energy_summation":..},
// the numbers written as given.
inline std::string cacheEntry(const std::string& date, const std::string& green,
                              const std::string& use) {
    return R"({"date":")" + date + R"(","green_energy_percentage":)" + green +
           R"(,"polled_smart_energy_summation":)" + use + "}";
}

}  // namespace testsupport
