// vesk_timing: the driver's timing beside the floor this machine allows, as JSON.
//   vesk_timing latency  --samples 2000
//   vesk_timing cadence  --domes 1 --domes 64 --seconds 60
//   vesk_timing release  --samples 300 --tour-samples 40
//   vesk_timing scale    --domes 1000 --idle 10 --repeat 10 [--floor]
//   vesk_timing capacity --limit 20000 [--floor]
#include <CLI/CLI.hpp>

#include <cstdio>

#include "timing/measurements.h"
#include "timing/process_usage.h"

int main(int argc, char** argv) {
    using namespace vesk::bench;
    CLI::App app{"Timing of the Vesk driver beside the machine's floor"};
    app.require_subcommand(1);
    std::string outPath = "-";
    app.add_option("--out", outPath, "JSON file to write (- for standard output)");

    std::size_t samples = 2000, tourSamples = 40, limit = 20000;
    std::vector<std::size_t> domes{1};
    double seconds = 60, idleSeconds = 10, repeatSeconds = 10;
    bool floor = false, keepIntervals = false;

    auto* latency = app.add_subcommand("latency", "PtzControl(1) returning to the first repeat send");
    latency->add_option("--samples", samples);
    auto* cadence = app.add_subcommand("cadence", "intervals between repeat sends, and drift");
    cadence->add_option("--domes", domes, "domes repeating at once (one run per value)");
    cadence->add_option("--seconds", seconds, "length of each run");
    cadence->add_flag("--intervals", keepIntervals, "include every interval (for plots)");
    auto* release = app.add_subcommand("release", "Release and tour stop");
    release->add_option("--samples", samples);
    release->add_option("--tour-samples", tourSamples);
    auto* scale = app.add_subcommand("scale", "many domes in one process");
    scale->add_option("--domes", domes);
    scale->add_option("--idle", idleSeconds);
    scale->add_option("--repeat", repeatSeconds);
    scale->add_flag("--floor", floor, "bare threads instead of domes");
    auto* capacity = app.add_subcommand("capacity", "how many domes fit in this process");
    capacity->add_option("--limit", limit);
    capacity->add_flag("--floor", floor, "bare threads instead of domes");
    CLI11_PARSE(app, argc, argv);

    Json out;
    out.begin().field("platform", platform_name());
    bool ok = true;
    if (latency->parsed()) ok = measure_latency(samples, out);
    if (cadence->parsed())
        for (std::size_t n : domes) ok = ok && measure_cadence(n, seconds, keepIntervals, out);
    if (release->parsed()) ok = measure_release(samples, tourSamples, out);
    if (scale->parsed())
        for (std::size_t n : domes) ok = ok && measure_scale(n, idleSeconds, repeatSeconds, floor, out);
    if (capacity->parsed()) ok = measure_capacity(limit, floor, out);
    out.end();
    if (!ok) {
        std::fprintf(stderr, "vesk_timing: the driver could not be driven (no object or no send in time)\n");
        return 1;
    }
    if (!out.write(outPath)) {
        std::fprintf(stderr, "vesk_timing: cannot write %s\n", outPath.c_str());
        return 1;
    }
    return 0;
}
