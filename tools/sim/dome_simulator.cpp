#include "tools/sim/dome_simulator.h"

#include "tools/line/console.h"
#include "tools/sim/dome_model.h"
#include "tools/wire/frame_decoder.h"
#include "tools/line/paced_receiver.h"

namespace vesk::tool {
namespace {

// A frame's bytes arrive 2 ms apart at 4800 bit/s; a gap this long ends whatever is buffered.
constexpr unsigned kQuietMs = 50;

void print_lines(const DomeSimulatorOptions& options, const std::vector<std::string>& lines) {
    for (const std::string& text : lines) print_line(options.prefix + timestamp() + "  " + text);
}

// Hands what the line gave to the splitter (and the capture); a quiet line flushes it.
void split_received(FrameSplitter& splitter, const uint8_t* buffer, const Received& received,
                    const DomeSimulatorOptions& options, std::vector<StreamItem>& items) {
    items.clear();
    if (received.count == 0) {
        splitter.flush(items);
        return;
    }
    const auto count = static_cast<std::size_t>(received.count);
    if (options.lastReceiveMs != nullptr) *options.lastReceiveMs = elapsed_ms();
    if (options.capture != nullptr) options.capture->add({buffer, count}, received.timeMs);
    splitter.feed(buffer, count, items);
}

// Applies the items to the dome; true once the frames after which to close the line have come.
bool apply_items(DomeModel& model, const std::vector<StreamItem>& items, double timeMs,
                 uint64_t& frames, const DomeSimulatorOptions& options) {
    for (const StreamItem& item : items) {
        print_lines(options, model.apply(item, timeMs));
        if (item.kind == ItemKind::Frame || item.kind == ItemKind::BadChecksum) ++frames;
        if (options.closeAfter != 0 && frames >= options.closeAfter) {
            print_lines(options, {"closing the line after " + std::to_string(frames) +
                                  " frames, as asked"});
            return true;
        }
    }
    return false;
}

}  // namespace

int run_dome_simulator(SerialLine& line, const DomeSimulatorOptions& options) {
    FrameSplitter splitter;
    DomeModel model;
    uint64_t frames = 0;
    int exitCode = 0;
    std::vector<StreamItem> items;
    uint8_t buffer[256];
    PacedReceiver receiver(line, options.bytesPerSecond);
    while (options.keepGoing()) {
        const Received received = receiver.read(buffer, sizeof buffer, kQuietMs);
        if (received.count < 0) {
            print_lines(options, {"line lost: " + line.failure()});
            exitCode = 1;
            break;
        }
        split_received(splitter, buffer, received, options, items);
        if (options.capture != nullptr) options.capture->tick(elapsed_ms());
        if (apply_items(model, items, received.timeMs, frames, options)) break;
        print_lines(options, model.tick(elapsed_ms()));
    }
    // Told to stop: what the line was already carrying still arrives, so that the capture and
    // the summary hold every byte written before the end.
    bool closed = exitCode != 0 || (options.closeAfter != 0 && frames >= options.closeAfter);
    while (!closed) {
        const Received rest = receiver.take_rest(buffer, sizeof buffer);
        split_received(splitter, buffer, rest, options, items);
        closed = apply_items(model, items, rest.timeMs, frames, options) || rest.count == 0;
    }
    print_lines(options, {"summary:"});
    for (const std::string& text : model.summary(elapsed_ms())) print_lines(options, {"  " + text});
    return exitCode;
}

}  // namespace vesk::tool
