/*
 * Serializes stdout lines under one mutex and keeps one clock origin, gStart, taken during static
 * initialisation.
 */
#include "tools/line/console.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace vesk::tool {
namespace {
const auto gStart = std::chrono::steady_clock::now();
std::mutex gOutput;
}  // namespace

void print_line(const std::string& text) {
    std::lock_guard lock(gOutput);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

double elapsed_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - gStart)
        .count();
}

std::string timestamp() {
    char text[32];
    // For example, 12345.6 ms prints as "  12.346".
    std::snprintf(text, sizeof text, "%8.3f", elapsed_ms() / 1000.0);
    return text;
}

}  // namespace vesk::tool
