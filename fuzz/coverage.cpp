// Coverage for GCC-built code under libFuzzer. GCC instruments basic blocks
// with calls to __sanitizer_cov_trace_pc, which libFuzzer no longer reads; the
// linker sends those calls here instead (--wrap), and each call bumps one of
// libFuzzer's extra counters, indexed by the caller's address.

#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t kCounters = std::size_t{1} << 16;
}

extern "C" {
__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t gSolvikCounters[kCounters];

void __wrap___sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    gSolvikCounters[(pc ^ (pc >> 16)) & (kCounters - 1)]++;
}
}
