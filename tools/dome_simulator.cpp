/*
 * Runs the dome simulator's receive loop. Bytes read from the serial line are split into frames,
 * and each frame is applied to a DomeModel whose lines are printed with a timestamp. A quiet read
 * flushes the splitter, so a partial frame is still reported once the line falls silent. When the
 * loop ends, for any reason, the model's summary is printed.
 */
#include "tools/dome_simulator.h"

#include "tools/console.h"
#include "tools/dome_model.h"
#include "tools/frame_decoder.h"
#include "tools/paced_receiver.h"

namespace vesk::tool {
namespace {
// A frame's bytes arrive 2 ms apart at 4800 bit/s; a gap this long ends whatever is buffered.
constexpr unsigned kQuietMs = 50;
}  // namespace

int run_dome_simulator(SerialLine& line, const DomeSimulatorOptions& options) {
    FrameSplitter splitter;
    DomeModel model;
    uint64_t frames = 0;
    int exitCode = 0;
    std::vector<StreamItem> items;
    uint8_t buffer[256];
    PacedReceiver receiver(line, options.bytesPerSecond);
    auto print = [&](const std::vector<std::string>& lines) {
        for (const std::string& text : lines) print_line(options.prefix + timestamp() + "  " + text);
    };
    while (options.keepGoing()) {
        const Received received = receiver.read(buffer, sizeof buffer, kQuietMs);
        const long n = received.count;
        items.clear();
        // A negative count means the line failed; the loop ends with exit code 1 but the summary
        // is still printed.
        if (n < 0) {
            print({"line lost: " + line.failure()});
            exitCode = 1;
            break;
        }
        if (n == 0) {
            splitter.flush(items);
        } else {
            if (options.lastReceiveMs != nullptr) *options.lastReceiveMs = elapsed_ms();
            if (options.capture != nullptr) {
                options.capture->add({buffer, static_cast<std::size_t>(n)}, received.timeMs);
            }
            splitter.feed(buffer, static_cast<std::size_t>(n), items);
        }
        if (options.capture != nullptr) options.capture->tick(elapsed_ms());
        bool closing = false;
        for (const StreamItem& item : items) {
            print(model.apply(item, received.timeMs));
            if (item.kind == ItemKind::Frame || item.kind == ItemKind::BadChecksum) ++frames;
            // A closeAfter of 0 means no limit; frames with a bad checksum count toward it as
            // well.
            if (options.closeAfter != 0 && frames >= options.closeAfter) {
                print({"closing the line after " + std::to_string(frames) + " frames, as asked"});
                closing = true;
                break;
            }
        }
        // Breaking here skips the model's tick for this pass and goes straight to the summary.
        if (closing) break;
        print(model.tick(elapsed_ms()));
    }
    print({"summary:"});
    for (const std::string& text : model.summary(elapsed_ms())) print({"  " + text});
    return exitCode;
}

}  // namespace vesk::tool
