/*
 * Turns the line's counters and the result of the final drain into sentences for the end of a run.
 * line_report gives one summary line and one line per dome that repeated. drain_bound sizes the
 * wait for the frames still queued. drain_report explains, for each outcome, whether the stop
 * frames reached the wire. tour_dwell_warning scans a tour block for entries whose dwell is zero.
 */
#include "tools/line/line_report.h"

#include <cstdio>

#include "tools/wire/line_load.h"

namespace vesk::tool {
namespace {

// The keep-alive period the report compares against; with the 10% margin applied below, a dome is
// flagged when its mean period exceeds 220 ms.
constexpr double kLibraryPeriodMs = 200;

std::string address_list(const std::vector<uint16_t>& domes) {
    std::string text;
    for (uint16_t address : domes) {
        if (!text.empty()) text += ", ";
        text += std::to_string(address);
    }
    return text;
}

std::string domes_phrase(const std::vector<uint16_t>& domes) {
    return (domes.size() == 1 ? "dome " : "domes ") + address_list(domes);
}

// Divides the count by 1000; for example, a count of 215000 gives 215.0.
double ms(LineTime t) { return static_cast<double>(t.count()) / 1000.0; }

}  // namespace

std::vector<std::string> line_report(const LineStats& stats) {
    std::vector<std::string> lines;
    char text[256];
    std::snprintf(text, sizeof text,
                  "line: %llu frames (%llu bytes) sent; %llu repeats replaced by a newer one or "
                  "cancelled by a command while waiting; %llu commands dropped",
                  static_cast<unsigned long long>(stats.framesSent),
                  static_cast<unsigned long long>(stats.bytesSent),
                  static_cast<unsigned long long>(stats.repeatsDropped),
                  static_cast<unsigned long long>(stats.directDropped));
    lines.emplace_back(text);
    for (const DomeLineStats& dome : stats.domes) {
        // Domes with no measured period are left out of the report.
        if (dome.periods == 0) continue;
        std::snprintf(text, sizeof text,
                      "dome %3u  keep-alive every %.0f ms on average (longest %.0f ms) over %llu "
                      "repeats; %llu repeats dropped",
                      dome.dome, ms(dome.meanPeriod), ms(dome.longestPeriod),
                      static_cast<unsigned long long>(dome.periods),
                      static_cast<unsigned long long>(dome.repeatsDropped));
        std::string line = text;
        // For example, a mean of 230 ms gets the warning appended; 215 ms does not.
        if (ms(dome.meanPeriod) > kLibraryPeriodMs * 1.1) {
            line += ": the line could not carry every dome's keep-alive every 200 ms";
        }
        lines.push_back(line);
    }
    return lines;
}

std::chrono::milliseconds drain_bound(const SerialLine& line) {
    const LineStats stats = line.stats();
    const WirePace pace(line.settings());
    // Allows 12 bytes for each waiting frame plus one more frame. For example, 3 waiting frames
    // give time_of(48), and the bound adds a second to that.
    const LineTime waiting = pace.time_of(12 * (stats.framesWaiting + 1));
    return std::chrono::duration_cast<std::chrono::milliseconds>(waiting) +
           std::chrono::seconds(1);
}

std::vector<std::string> drain_report(DrainOutcome outcome, const std::vector<uint16_t>& stopped,
                                      const SerialLine& line) {
    std::vector<std::string> lines;
    // Sent with no stopped domes produces no lines. LineLost gives up to two lines, one for the
    // stopped domes and one for lost frames. TimedOut always gives one line, naming every dome
    // when the list is empty.
    switch (outcome) {
    case DrainOutcome::Sent:
        if (!stopped.empty()) {
            lines.push_back("stopped " + domes_phrase(stopped) +
                            ": the stop frames have left the line");
        }
        break;
    case DrainOutcome::LineLost:
        if (!stopped.empty()) {
            lines.push_back("the stop may not have reached " + domes_phrase(stopped) +
                            ": the line was lost (" + line.failure() + ")");
        }
        if (line.frames_lost() > 0) {
            lines.push_back(std::to_string(line.frames_lost()) +
                            " frames did not reach the line: " + line.failure());
        }
        break;
    case DrainOutcome::TimedOut:
        lines.push_back("the stop may not have reached " +
                        (stopped.empty() ? std::string("every dome") : domes_phrase(stopped)) +
                        ": the line did not send everything in time; " +
                        std::to_string(line.stats().framesWaiting) + " frames were still waiting");
        break;
    }
    return lines;
}

std::string tour_dwell_warning(const std::vector<uint8_t>& tourBlock,
                               const LineSettings& settings) {
    if (tourBlock.empty()) return "";
    // The first byte counts the entries; each entry is 4 bytes from offset 1 with the dwell last.
    // The loop stops at the count or at the block's end, whichever comes first. For example, {2,
    // p,s,s,5, p,s,s,0} finds dwell 0 at index 8.
    const std::size_t entries = tourBlock[0];
    bool noDwell = false;
    for (std::size_t i = 0; i < entries && 1 + 4 * i + 3 < tourBlock.size(); ++i) {
        noDwell = noDwell || tourBlock[1 + 4 * i + 3] == 0;
    }
    // Returns an empty string when no entry has a zero dwell.
    if (!noDwell) return "";
    char text[256];
    std::snprintf(text, sizeof text,
                  "warning: a tour entry with dwell 0 makes the library send go-to-preset frames "
                  "back to back; the line carries about %.0f of them a second, so each newer one "
                  "replaces the one waiting",
                  line_capacity(settings) / 11.0);
    return text;
}

}  // namespace vesk::tool
