#pragma once
// The daily cache: the records that cache.json holds, their exact written
// form, how the file is replaced, and readCache. Everything here is a plain
// function of its arguments and the file system: safe to call from many
// threads at once; readers never see a half-written file (see writeCacheFile).
//
// `folder` parameters name the folder that holds cache.json; empty means the
// working directory. Error texts always name the file "cache.json".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvik {

// The cache's fixed file name, beside config.json.
inline constexpr const char* kCacheFileName = "cache.json";

// One day of cached data.
struct CacheEntry {
    // Two-digit day, "/", two-digit month, in the local zone: "09/04".
    std::string Date;
    // The day's average non-fossil share, in percent.
    float GreenEnergyPercentage = 0;
    // The day's consumption, in the meter sensor's unit.
    float PolledSmartEnergySummation = 0;
    bool operator==(const CacheEntry&) const = default;
};

// Oldest day first, the current (unfinished) day last.
using CacheFile = std::vector<CacheEntry>;

// ---- The file's text ------------------------------------------------------

// The exact text of cache.json: "null" for no entries, otherwise
// [{"date":"09/04","green_energy_percentage":62.5,"polled_smart_energy_summation":9.8},...]
// with no white space and no newline. A NaN or infinite number is the error
// "json: unsupported value: NaN" ("+Inf", "-Inf") and no text at all.
std::expected<std::string, std::string> cacheToJson(const CacheFile& cache);

// Decodes cache.json's text. "null" and "[]" give no entries, a null element
// an empty entry; member names match exactly first, else without regard to
// case; a later duplicate wins; "date" must be a string, the numbers numbers
// within the 32-bit range. A lone surrogate escape reads as U+FFFD; members
// that no field takes may hold any valid JSON, huge exponents and nesting up
// to json::kMaxDepth included. Any fault gives the error and no entries at all.
std::expected<CacheFile, std::string> parseCache(std::string_view text);

// The same decoding through the JSON reader's value tree: the reference that
// parseCache's fast path must agree with, and the source of its error texts.
std::expected<CacheFile, std::string> parseCacheTree(std::string_view text);

// parseCache's fast path: the entries straight from the JSON parser's events,
// without a value tree, or nullopt where it declines. It declines every text
// that parseCacheTree rejects, and may decline valid ones too (nesting deeper
// than 64 levels, for one); whatever it returns, parseCacheTree returns the
// same entries, bit for bit. parseCache uses it first and falls back to
// parseCacheTree; it is public so that tests and the fuzz target can hold it
// to that agreement.
std::optional<CacheFile> parseCacheDirect(std::string_view text);

// ---- The file -----------------------------------------------------------------

// Replaces the whole content of cache.json with `text` through
// files::replaceFile: a temporary file in the same folder, synced and renamed
// onto cache.json, so that a reader sees the old text or the new one, never a
// mix. A new file gets 0666 reduced by the umask; an existing file's
// permission bits (and owner, when running as root) carry over; a symbolic
// link stays and the file it names is replaced. Where the rename is refused
// (cache.json is a bind-mounted file) or no file can be created in the folder,
// cache.json is rewritten in place. The temporary file never stays behind.
// Errors read "open cache.json: permission denied": the operation, the file
// name and the system's reason.
std::expected<void, std::string> writeCacheFile(std::string_view text,
                                                const std::filesystem::path& folder = {});

// cacheToJson, then writeCacheFile; the first error of either.
std::expected<void, std::string> writeCache(const CacheFile& cache,
                                            const std::filesystem::path& folder = {});

// Reads cache.json afresh: the entries, or the read error ("open cache.json:
// no such file or directory") or the decoding error of parseCache. Never
// prints, never retries.
std::expected<CacheFile, std::string> readCache(const std::filesystem::path& folder = {});

}  // namespace solvik
