#pragma once
// `solvik --health-check`: asks the server that runs beside it whether it
// serves, for a container's health check that needs nothing but the program.

#include <chrono>
#include <cstdio>
#include <string_view>

namespace solvik {

// The longest a health check waits, connecting and answering together.
inline constexpr std::chrono::seconds kHealthCheckTimeout{5};

// Sends GET /healthz to 127.0.0.1 on `port` (the server's PORT; empty means
// 80) and returns 0 when the answer's status is 200 within `timeout`; else 1,
// after one line on `log` saying why ("health check: connect 127.0.0.1:8080:
// connection refused", or what came back instead of a 200: its first line,
// cut to 200 bytes, control bytes escaped). The whole check, connecting,
// sending and reading, ends by `timeout`, and reads at most 4 KiB.
int healthCheck(std::string_view port, std::chrono::milliseconds timeout = kHealthCheckTimeout,
                std::FILE* log = stderr);

}  // namespace solvik
