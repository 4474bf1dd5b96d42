// float-check: runs lib/numbers over every 32-bit float and checks that each
// text reads back as the same float, uses the layout its magnitude calls for,
// and carries the fewest significant digits (no shorter digit string reads
// back as the float; among strings of that length, the nearest one is taken).
//
// Usage: float-check [--threads N] [--stride K]
// --stride K checks every K-th bit pattern only (a quick run). Exit status 0
// when every check passed, 1 otherwise.

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/numbers/numbers.h"

namespace {

// Bit patterns handed to a worker at a time: small enough to balance the
// threads, large enough that the shared counter is rarely touched.
constexpr std::uint64_t kChunk = 1 << 20;
constexpr std::uint64_t kPatterns = std::uint64_t{1} << 32;
// Failures printed in full; the rest are only counted.
constexpr int kFailuresShown = 20;
constexpr std::size_t kBufferSize = 64;

std::mutex outputMutex;
std::atomic<std::uint64_t> failures{0};

void fail(std::uint32_t bits, float f, std::string_view what, std::string_view text) {
    if (failures.fetch_add(1) >= kFailuresShown) return;
    std::lock_guard lock(outputMutex);
    std::printf("FAIL 0x%08x (%.9g): %.*s: \"%.*s\"\n", static_cast<unsigned>(bits),
                static_cast<double>(f), static_cast<int>(what.size()), what.data(),
                static_cast<int>(text.size()), text.data());
}

bool readsBack(std::string_view text, float f) {
    float g = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), g);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    std::uint32_t a, b;
    std::memcpy(&a, &f, sizeof a);
    std::memcpy(&b, &g, sizeof b);
    return a == b;
}

// The significant digits of a decimal text (sign, point, exponent and the
// zeros ahead of the first and after the last non-zero digit left out).
std::string significantDigits(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c == 'e') break;
        if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

// The power of ten of the first significant digit of a finite non-zero float,
// from its exact value (scientific form of its shortest digits may round up
// across a power of ten, so take it from the digits we print).
int exponentOf(std::string_view scientific) {
    auto e = scientific.find('e');
    int v = 0;
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'),
                    scientific.data() + scientific.size(), v);
    return v;
}

// The shortest digits as the standard library gives them, in scientific form.
std::string reference(float f, int precision = -1) {
    char buf[kBufferSize];
    auto r = precision < 0 ? std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific)
                           : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific,
                                           precision);
    return std::string(buf, r.ptr);
}

// True when a decimal with `digits` significant digits (from a correctly
// rounded scientific text at that precision) or either neighbour on its
// last-digit grid reads back as f.
bool anyNeighbourReadsBack(float f, const std::string& rounded) {
    std::string mantissa;
    for (char c : rounded) {
        if (c == 'e') break;
        if (c >= '0' && c <= '9') mantissa += c;
    }
    const int exponent = exponentOf(rounded) - static_cast<int>(mantissa.size() - 1);
    std::uint64_t m = std::strtoull(mantissa.c_str(), nullptr, 10);
    const char* sign = f < 0 ? "-" : "";
    for (std::uint64_t candidate : {m - 1, m, m + 1}) {
        if (candidate == 0) continue;
        std::string text = sign + std::to_string(candidate) + "e" + std::to_string(exponent);
        if (readsBack(text, f)) return true;
    }
    return false;
}

bool hasExponent(std::string_view text) {
    return text.find('e') != std::string_view::npos;
}

void checkOne(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) {
        const char* name = std::isnan(f) ? "NaN" : (f < 0 ? "-Inf" : "+Inf");
        auto json = numbers::jsonForm(f);
        if (json || json.error() != std::string("json: unsupported value: ") + name) {
            fail(bits, f, "jsonForm of a non-finite value", json ? *json : json.error());
        }
        if (numbers::shortForm(f) != name) fail(bits, f, "shortForm", numbers::shortForm(f));
        if (numbers::plainForm(f) != name) fail(bits, f, "plainForm", numbers::plainForm(f));
        return;
    }

    auto json = numbers::jsonForm(f);
    if (!json) {
        fail(bits, f, "jsonForm failed", json.error());
        return;
    }
    const std::string& jsonText = *json;
    const std::string shortText = numbers::shortForm(f);
    const std::string plainText = numbers::plainForm(f);
    for (const std::string* t : {&jsonText, &shortText, &plainText}) {
        if (!readsBack(*t, f)) fail(bits, f, "does not read back", *t);
    }
    if (f == 0) {
        const char* want = std::signbit(f) ? "-0" : "0";
        if (*json != want || shortText != want || plainText != want) {
            fail(bits, f, "zero", *json + " " + shortText + " " + plainText);
        }
        return;
    }

    const std::string ref = reference(f);
    const std::string digits = significantDigits(ref);
    for (const std::string* t : {&jsonText, &shortText, &plainText}) {
        if (significantDigits(*t) != digits) fail(bits, f, "digits differ from to_chars", *t);
    }

    // Layout.
    const float a = std::fabs(f);
    const bool jsonExponent = a < 1e-6f || a >= 1e21f;
    if (hasExponent(*json) != jsonExponent) fail(bits, f, "jsonForm layout", *json);
    if (jsonExponent) {
        auto e = json->find('e');
        if ((*json)[e + 2] == '0') fail(bits, f, "jsonForm exponent has a leading zero", *json);
    }
    const int power = exponentOf(ref);
    const bool shortExponent = power < -4 || power > 5;
    if (hasExponent(shortText) != shortExponent) fail(bits, f, "shortForm layout", shortText);
    if (shortExponent && shortText.size() - shortText.find('e') < 4) {
        fail(bits, f, "shortForm exponent shorter than two digits", shortText);
    }
    if (hasExponent(plainText)) fail(bits, f, "plainForm has an exponent", plainText);

    // Minimality, independent of the shortest-digit search: no decimal with
    // one digit fewer reads back as f.
    const int n = static_cast<int>(digits.size());
    if (n > 1 && anyNeighbourReadsBack(f, reference(f, n - 2))) {
        fail(bits, f, "a shorter digit string reads back", *json);
    }
    // Nearest: when the correctly rounded n-digit decimal reads back, it is the one.
    const std::string rounded = reference(f, n - 1);
    if (readsBack(rounded, f) && significantDigits(rounded) != digits) {
        fail(bits, f, "not the nearest of the shortest strings", *json);
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::uint64_t stride = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--threads") == 0) {
            threads = static_cast<unsigned>(std::max(1L, std::strtol(argv[i + 1], nullptr, 10)));
        } else if (std::strcmp(argv[i], "--stride") == 0) {
            stride = std::max(1ULL, std::strtoull(argv[i + 1], nullptr, 10));
        }
    }

    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> checked{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::uint64_t count = 0;
            for (;;) {
                const std::uint64_t begin = next.fetch_add(kChunk);
                if (begin >= kPatterns) break;
                const std::uint64_t end = std::min(begin + kChunk, kPatterns);
                // The first multiple of stride at or after begin.
                for (std::uint64_t b = (begin + stride - 1) / stride * stride; b < end;
                     b += stride) {
                    checkOne(static_cast<std::uint32_t>(b));
                    ++count;
                }
            }
            checked += count;
        });
    }
    for (auto& w : workers) w.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("float-check: %llu bit patterns, %u threads, %.1f s, %llu failures\n",
                static_cast<unsigned long long>(checked.load()), threads, seconds,
                static_cast<unsigned long long>(failures.load()));
    return failures == 0 ? 0 : 1;
}
