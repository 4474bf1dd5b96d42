// load-refresh: replaces cache.json back to back through the refresh's own
// code path, for bench/load.sh: the dashboard must answer every request while
// the file is replaced under it.
//
//   load-refresh <folder> <runs>
//
// Reads <folder>/config.json, runs updateCache <runs> times one after the
// other on <folder>/cache.json (against the Home Assistant that the settings
// name), and prints one machine-readable line:
//   REFRESH runs=... failed=... seconds=... ms_per_run=... peak_rss_kb=...
// followed by the first failure's line, if any. Exit status 1 when a run failed.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/config.h"
#include "src/refresh.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: load-refresh <folder> <runs>\n");
        return 2;
    }
    const std::string folder = argv[1];
    const long runs = std::strtol(argv[2], nullptr, 10);
    auto loaded = solvik::loadConfigFile(folder + "/config.json");
    if (!loaded) {
        std::fprintf(stderr, "load-refresh: %s\n", loaded.error().c_str());
        return 2;
    }

    // A run reports failure only by its one line: count the lines.
    std::FILE* log = std::tmpfile();
    solvik::RefreshOptions options;
    options.folder = folder;
    options.log = log;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < runs; ++i) solvik::updateCache(loaded->config, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::fflush(log);
    std::rewind(log);
    long failed = 0;
    std::string first;
    for (int c; (c = std::fgetc(log)) != EOF;) {
        if (failed == 0) first += static_cast<char>(c);
        if (c == '\n') ++failed;
    }
    std::fclose(log);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("REFRESH runs=%ld failed=%ld seconds=%.2f ms_per_run=%.2f peak_rss_kb=%ld\n", runs,
                failed, seconds, runs > 0 ? seconds * 1000 / static_cast<double>(runs) : 0,
                usage.ru_maxrss);
    if (failed > 0) std::printf("%s", first.c_str());
    return failed > 0 ? 1 : 0;
}
