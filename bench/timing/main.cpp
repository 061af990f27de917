// vesk_timing: the driver's timing beside the floor this machine allows, as one JSON object.
// Several measurements may follow one another in one run (one process start, which matters
// where starting a process is slow, as under Wine):
//   vesk_timing --out r.json latency --samples 2000 cadence --domes 1 --domes 64 --seconds 60
//   vesk_timing release  --samples 300 --tour-samples 100
//   vesk_timing scale    --domes 1000 --idle 10 --repeat 10 [--floor]
//   vesk_timing capacity --limit 20000
//   vesk_timing worker-stack
//   vesk_timing direct-send --rounds 15 --calls 200000
//   vesk_timing settings --domes 900 --threads 30
#include <CLI/CLI.hpp>

#include <cstdio>

#include "timing/measurements.h"
#include "timing/process_usage.h"

int main(int argc, char** argv) {
    using namespace vesk::bench;
    CLI::App app{"Timing of the Vesk driver beside the machine's floor"};
    // At least one subcommand is required and any number may follow; each parsed one runs once, in
    // the fixed order of the checks below, not the order given.
    app.require_subcommand(1, 0);
    std::string outPath = "-";
    app.add_option("--out", outPath, "JSON file to write (- for standard output)");

    std::size_t latencySamples = 2000;
    auto* latency = app.add_subcommand("latency", "PtzControl(1) returning to the first repeat send");
    latency->add_option("--samples", latencySamples);

    // Each --domes value gives a cadence run of its own, so repeating the option adds runs.
    std::vector<std::size_t> cadenceDomes{1};
    double cadenceSeconds = 60;
    bool keepIntervals = false;
    auto* cadence = app.add_subcommand("cadence", "intervals between repeat sends, and drift");
    cadence->add_option("--domes", cadenceDomes, "domes repeating at once (one run per value)");
    cadence->add_option("--seconds", cadenceSeconds, "length of each run");
    cadence->add_flag("--intervals", keepIntervals, "include every interval (for plots)");

    std::size_t releaseSamples = 300, tourSamples = 100;
    auto* release = app.add_subcommand("release", "Release and tour stop");
    release->add_option("--samples", releaseSamples);
    release->add_option("--tour-samples", tourSamples);

    // As with cadence, each --domes value is a separate scale run.
    std::vector<std::size_t> scaleDomes{1000};
    double idleSeconds = 10, repeatSeconds = 10;
    bool scaleFloor = false;
    auto* scale = app.add_subcommand("scale", "many domes in one process");
    scale->add_option("--domes", scaleDomes);
    scale->add_option("--idle", idleSeconds);
    scale->add_option("--repeat", repeatSeconds);
    scale->add_flag("--floor", scaleFloor, "bare threads instead of domes");

    // A driver-side limit above 0x10000 makes DomeSet throw.
    std::size_t limit = 20000;
    auto* capacity = app.add_subcommand("capacity", "how many domes, then bare threads, fit in this process");
    capacity->add_option("--limit", limit);
    auto* workerStack = app.add_subcommand("worker-stack", "the stack a dome's worker reserves and uses");
    std::size_t directRounds = 15, directCalls = 200000;
    auto* directSend = app.add_subcommand("direct-send", "PtzControl(9), sent at once, per call");
    directSend->add_option("--rounds", directRounds);
    directSend->add_option("--calls", directCalls);
    std::size_t settingsDomes = 900, settingsThreads = 30;
    auto* settings = app.add_subcommand("settings", "many domes' speeds saved at once");
    settings->add_option("--domes", settingsDomes);
    settings->add_option("--threads", settingsThreads, "host threads setting the speeds");
    // Returns from main on a parse error or on --help, before anything is measured.
    CLI11_PARSE(app, argc, argv);

    // One outer object holds the platform name and, inside it, one entry per measurement.
    Json out;
    out.begin().field("platform", platform_name());
    // ok is chained with &&, so once a measurement fails no later one runs.
    bool ok = true;
    if (latency->parsed()) ok = ok && measure_latency(latencySamples, out);
    if (cadence->parsed())
        for (std::size_t n : cadenceDomes) ok = ok && measure_cadence(n, cadenceSeconds, keepIntervals, out);
    if (release->parsed()) ok = ok && measure_release(releaseSamples, tourSamples, out);
    if (scale->parsed())
        for (std::size_t n : scaleDomes) ok = ok && measure_scale(n, idleSeconds, repeatSeconds, scaleFloor, out);
    if (capacity->parsed())
        ok = ok && measure_capacity(limit, false, out) && measure_capacity(limit, true, out);
    if (workerStack->parsed()) ok = ok && measure_worker_stack(out);
    if (directSend->parsed()) ok = ok && measure_direct_send(directRounds, directCalls, out);
    if (settings->parsed()) ok = ok && measure_settings(settingsDomes, settingsThreads, out);
    // Closes the outer object opened with the platform name.
    out.end();
    // A failed measurement leaves the output unwritten and exits with 1.
    if (!ok) {
        std::fprintf(stderr, "vesk_timing: the driver could not be driven (no object or no send in time)\n");
        return 1;
    }
    // Reached only when every requested measurement succeeded.
    if (!out.write(outPath)) {
        std::fprintf(stderr, "vesk_timing: cannot write %s\n", outPath.c_str());
        return 1;
    }
    return 0;
}
