// vesk_stop_latency: how long a stop takes to reach the domes on a line paced to 4800 bit/s
// 8N1 while 1 to 16 domes move, through the library and the vesk host's line scheduler, beside
// the physical floor: what is left of the frame on the wire when the stop is issued, plus one
// stop (12 bytes, 25 ms) for each dome whose stop goes ahead and for its own.
//
// The domes' far end is a pseudo-terminal read at the line's real rate, so the operating
// system's buffer fills as a UART's would.
//   vesk_stop_latency --out r.json --domes 1 --domes 8 --samples 5 --move 1.5
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include <fcntl.h>

#include "driver_interface.h"
#include "timing/stats.h"
#include "tools/line/console.h"
#include "tools/line/device_descriptor.h"
#include "tools/wire/frame_decoder.h"
#include "tools/wire/line_load.h"
#include "tools/line/paced_receiver.h"
#include "tools/line/serial_line.h"

namespace {

using namespace std::chrono_literals;
using vesk::tool::SerialLine;

// For comparison: a host that writes every frame to the device as it comes, through one
// writer thread, as `vesk` did before it had a scheduler. The operating system's buffer
// becomes the queue, in order of arrival.
class WriteThrough {
public:
    explicit WriteThrough(std::unique_ptr<vesk::tool::LineDevice> port)
        : port_(std::move(port)), writer_([this] { write(); }) {}
    ~WriteThrough() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        writer_.join();
    }
    void submit(std::span<const uint8_t> bytes) {
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(bytes.begin(), bytes.end());
        }
        changed_.notify_all();
    }

private:
    void write() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::vector<uint8_t> frame = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            std::string error;
            port_->write_all(frame.data(), frame.size(), 10000, error);
            lock.lock();
        }
    }

    std::unique_ptr<vesk::tool::LineDevice> port_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> queue_;
    bool closing_ = false;
    std::thread writer_;
};

SerialLine* gHostLine = nullptr;
WriteThrough* gWriteThrough = nullptr;

// Only hands the frame over, as a host's send function must.
int32_t VESK_CALL submit(PtzDriverInterface*, uint32_t, uint8_t* bytes, uint32_t count,
                         uint32_t mode) {
    if (gWriteThrough != nullptr) {
        gWriteThrough->submit(std::span<const uint8_t>(bytes, count));
    } else {
        gHostLine->submit(bytes[1], mode, std::span<const uint8_t>(bytes, count));
    }
    return 0;
}

// The far end: reads at the line's rate and notes when each dome's stop (the move frame with
// no direction and its speed frame) has arrived whole.
class FarEnd {
public:
    explicit FarEnd(std::unique_ptr<vesk::tool::LineDevice> master)
        : line_(std::move(master), "far end", vesk::tool::LineSettings{}),
          reader_([this] { read(); }) {}
    ~FarEnd() {
        running_ = false;
        reader_.join();
    }
    void expect_stops() {
        std::lock_guard lock(mutex_);
        stops_.clear();
    }
    // Arrival times (ms) of the stops, once `domes` have arrived or the bound ran out.
    std::map<int, double> wait_for_stops(std::size_t domes, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, bound, [&] { return stops_.size() >= domes; });
        return stops_;
    }

private:
    void read() {
        vesk::tool::PacedReceiver receiver(line_, vesk::tool::line_capacity({}));
        vesk::tool::FrameSplitter splitter;
        std::vector<vesk::tool::StreamItem> items;
        std::map<int, bool> stopFrame;
        uint8_t buffer[64];
        while (running_) {
            const vesk::tool::Received got = receiver.read(buffer, sizeof buffer, 20);
            if (got.count <= 0) continue;
            items.clear();
            splitter.feed(buffer, static_cast<std::size_t>(got.count), items);
            for (const auto& item : items) {
                if (item.kind != vesk::tool::ItemKind::Frame) continue;
                const int dome = item.address();
                if (item.opcode() == vesk::driver::kOpMove) {
                    stopFrame[dome] = item.bytes[3] == 0 && item.bytes[4] == 0;
                } else if (item.opcode() == vesk::driver::kOpSpeed && stopFrame[dome]) {
                    stopFrame[dome] = false;
                    std::lock_guard lock(mutex_);
                    stops_.emplace(dome, got.timeMs);
                    arrived_.notify_all();
                }
            }
        }
    }

    SerialLine line_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<int, double> stops_;
    std::thread reader_;
};

struct Samples {
    std::vector<double> first, last, floorFirst, floorLast, wireResidual, achievedPeriod;
};

bool measure(std::size_t domes, std::size_t samples, double moveSeconds, bool writeThrough,
             Samples& out) {
    const vesk::tool::LineSettings settings;
    vesk::tool::PseudoTerminal pty = vesk::tool::create_pseudo_terminal(settings);
    FarEnd farEnd(std::move(pty.master));
    // The slave end as `vesk` opens a pseudo-terminal (serial ports go through libserialport).
    const int fd = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::unique_ptr<vesk::tool::LineDevice> port = vesk::tool::open_pty_slave(fd, pty.slavePath, settings);
    std::optional<SerialLine> host;
    std::optional<WriteThrough> plain;
    if (writeThrough) {
        plain.emplace(std::move(port));
        gWriteThrough = &*plain;
    } else {
        host.emplace(std::move(port), pty.slavePath, settings);
        gHostLine = &*host;
    }
    const vesk::tool::WirePace pace(settings);
    const double stopMs = static_cast<double>(pace.time_of(12).count()) / 1000.0;

    std::vector<PtzDriverInterface*> objects;
    for (std::size_t d = 1; d <= domes; ++d) {
        PtzDriverInterface* dome = nullptr;
        if (FactroyCXDrv(&dome, static_cast<uint32_t>(d), 0, &submit, 0) == nullptr) return false;
        dome->SetAddress(0, static_cast<uint32_t>(d), 0);
        objects.push_back(dome);
    }
    bool ok = true;
    for (std::size_t s = 0; s < samples && ok; ++s) {
        for (PtzDriverInterface* dome : objects) dome->PtzControl(vesk::kUp, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::duration<double>(moveSeconds));
        farEnd.expect_stops();
        const vesk::tool::LineStats before = host ? host->stats() : vesk::tool::LineStats{};
        const double issued = vesk::tool::elapsed_ms();
        for (PtzDriverInterface* dome : objects) dome->PtzControl(vesk::kStop, nullptr, 0);
        const auto stops = farEnd.wait_for_stops(domes, 60s);
        if (stops.size() != domes) {
            std::fprintf(stderr, "vesk_stop_latency: %zu of %zu stops arrived\n", stops.size(), domes);
            ok = false;
            break;
        }
        double first = 1e18, last = 0;
        for (const auto& [dome, at] : stops) {
            first = std::min(first, at - issued);
            last = std::max(last, at - issued);
        }
        const double residual = static_cast<double>(before.wireBusyFor.count()) / 1000.0;
        out.first.push_back(first);
        out.last.push_back(last);
        out.wireResidual.push_back(residual);
        out.floorFirst.push_back(residual + stopMs);
        out.floorLast.push_back(residual + stopMs * static_cast<double>(domes));
        for (const auto& dome : before.domes) {
            if (dome.periods > 0) out.achievedPeriod.push_back(static_cast<double>(dome.meanPeriod.count()) / 1000.0);
        }
        std::this_thread::sleep_for(300ms);  // the line goes quiet between samples
    }
    for (PtzDriverInterface* dome : objects) dome->Release();
    if (host) host->drain(2s);
    gHostLine = nullptr;
    gWriteThrough = nullptr;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Stop latency on a 4800 bit/s line against the number of moving domes"};
    std::string outPath = "-";
    std::vector<std::size_t> domeCounts{1, 2, 4, 8, 12, 16};
    std::size_t samples = 5;
    double moveSeconds = 1.5;
    app.add_option("--out", outPath, "JSON file to write (- for standard output)");
    app.add_option("--domes", domeCounts, "moving domes (one run per value)");
    app.add_option("--samples", samples, "stops per run");
    app.add_option("--move", moveSeconds, "seconds the domes move before each stop");
    std::vector<std::size_t> writeThroughCounts;
    app.add_option("--write-through-domes", writeThroughCounts,
                   "also measure a host that writes frames as they come, with these domes");
    CLI11_PARSE(app, argc, argv);

    vesk::bench::Json out;
    out.begin().field("platform", "native");
    out.field("line", "4800 bit/s 8N1");
    for (std::size_t domes : domeCounts) {
        Samples s;
        if (!measure(domes, samples, moveSeconds, false, s)) return 1;
        out.begin("stop_" + std::to_string(domes))
            .field("domes", static_cast<double>(domes))
            .field("first_ms", vesk::bench::summarize(s.first))
            .field("last_ms", vesk::bench::summarize(s.last))
            .field("floor_first_ms", vesk::bench::summarize(s.floorFirst))
            .field("floor_last_ms", vesk::bench::summarize(s.floorLast))
            .field("wire_residual_ms", vesk::bench::summarize(s.wireResidual))
            .field("achieved_period_ms", vesk::bench::summarize(s.achievedPeriod))
            .end();
        std::fprintf(stderr, "%2zu domes: last stop %.1f ms (floor %.1f ms)\n", domes,
                     vesk::bench::summarize(s.last).median, vesk::bench::summarize(s.floorLast).median);
    }
    for (std::size_t domes : writeThroughCounts) {
        Samples s;
        if (!measure(domes, samples, moveSeconds, true, s)) return 1;
        out.begin("write_through_" + std::to_string(domes))
            .field("domes", static_cast<double>(domes))
            .field("first_ms", vesk::bench::summarize(s.first))
            .field("last_ms", vesk::bench::summarize(s.last))
            .end();
        std::fprintf(stderr, "%2zu domes, frames written as they come: last stop %.1f ms\n", domes,
                     vesk::bench::summarize(s.last).median);
    }
    out.end();
    if (!out.write(outPath)) {
        std::fprintf(stderr, "vesk_stop_latency: cannot write %s\n", outPath.c_str());
        return 1;
    }
    return 0;
}
