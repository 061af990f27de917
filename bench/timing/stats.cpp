/*
 * Reduces timing samples to a Summary of count, extremes, mean and nearest-rank percentiles, and
 * writes results as JSON text built up in one string. Json keeps one flag per open object, so
 * begin, field, array and end calls can be chained in any order and commas land only between
 * members; write copies the finished text to a file or standard output.
 */
#include "timing/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace vesk::bench {
namespace {

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
    // Example: 10 sorted values at p = 90 give rank ceil(9) = 9, so index 8; 5 values at p = 50
    // give ceil(2.5) = 3, so index 2; p = 0 gives rank 0, clamped to index 0.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

std::string number(double value) {
    // JSON has no NaN or infinity, so such values are written as null.
    if (!std::isfinite(value)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

Summary summarize(std::vector<double> values) {
    Summary s;
    // Empty input leaves every field at zero.
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.count = values.size();
    s.min = values.front();
    s.max = values.back();
    s.median = percentile(values, 50);
    s.p90 = percentile(values, 90);
    s.p99 = percentile(values, 99);
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    return s;
}

void Json::key(const std::string& name) {
    // The innermost object's flag is true until its first member is written, so a comma precedes
    // each later member; with no object open, no comma is written.
    if (!first_.empty()) {
        if (!first_.back()) text_ += ',';
        first_.back() = false;
    }
    if (!name.empty()) text_ += '"' + name + "\":";
}

Json& Json::begin(const std::string& name) {
    key(name);
    text_ += '{';
    first_.push_back(true);
    return *this;
}

Json& Json::end() {
    text_ += '}';
    first_.pop_back();
    // Closing the outermost object ends a line, so each top-level section sits on its own line.
    if (first_.empty()) text_ += '\n';
    return *this;
}

Json& Json::field(const std::string& name, double value) {
    key(name);
    text_ += number(value);
    return *this;
}

Json& Json::field(const std::string& name, const std::string& value) {
    key(name);
    text_ += '"' + value + '"';
    return *this;
}

Json& Json::field(const std::string& name, const Summary& s) {
    begin(name);
    field("count", static_cast<double>(s.count));
    field("min", s.min).field("median", s.median).field("p90", s.p90).field("p99", s.p99);
    field("max", s.max).field("mean", s.mean);
    return end();
}

Json& Json::array(const std::string& name, const std::vector<double>& values) {
    key(name);
    text_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) text_ += ',';
        text_ += number(values[i]);
    }
    text_ += ']';
    return *this;
}

bool Json::write(const std::string& path) const {
    std::FILE* out = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool ok = std::fwrite(text_.data(), 1, text_.size(), out) == text_.size();
    // A file is closed, which also flushes it; standard output is only flushed, since it stays
    // open.
    if (out != stdout) return std::fclose(out) == 0 && ok;
    return std::fflush(out) == 0 && ok;
}

}  // namespace vesk::bench
