#ifndef VESK_BENCH_TIMING_STATS_H
#define VESK_BENCH_TIMING_STATS_H

#include <cstddef>
#include <string>
#include <vector>

namespace vesk::bench {

struct Summary {
    std::size_t count = 0;
    double min = 0, median = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};

Summary summarize(std::vector<double> values);

// A small JSON writer for the results the report reads.
class Json {
public:
    Json& begin(const std::string& name = {});  // an object, named inside an object
    Json& end();
    Json& field(const std::string& name, double value);
    Json& field(const std::string& name, const std::string& value);
    Json& field(const std::string& name, const Summary& summary);
    Json& array(const std::string& name, const std::vector<double>& values);
    const std::string& text() const { return text_; }
    bool write(const std::string& path) const;  // "-" writes to standard output

private:
    void key(const std::string& name);
    std::string text_;
    std::vector<bool> first_;
};

}  // namespace vesk::bench

#endif
