// `vesk decode` on long captures: the streaming decoder reading a file block by block and
// writing its listing, beside the floor of reading the same file and looking at every byte.
// A day of a full line at 480 bytes/s is 41 MB; the peak resident size shows that memory does
// not grow with the capture.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "driver/command_encoder.h"
#include "tools/line/capture_reader.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A private folder for the captures, removed at exit.
const std::filesystem::path& capture_folder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-decode-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] { std::filesystem::remove_all(capture_folder()); });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// What a busy line carries: moves with their speed frames, stops, presets, from eight domes
// at every speed, with a corrupted byte now and then. Written block by block, never held whole.
std::filesystem::path capture_of(std::size_t mebibytes) {
    const std::filesystem::path file = capture_folder() / (std::to_string(mebibytes) + "MiB.bin");
    if (std::filesystem::exists(file)) return file;
    std::mt19937 random(static_cast<unsigned>(mebibytes));
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::vector<uint8_t> block;
    std::size_t written = 0;
    while (written < mebibytes * kMiB) {
        block.clear();
        while (block.size() < 64 * 1024) {
            const auto address = static_cast<uint8_t>(1 + random() % 8);
            static constexpr uint8_t kMoves[] = {0x00, 0x04, 0x08, 0x02, 0x01, 0x06, 0x05,
                                                 0x0A, 0x09, 0x80, 0x40, 0x10, 0x20};
            std::vector<uint8_t> pair = {vesk::driver::kStartByte, address};
            const bool preset = random() % 4 == 0;
            if (preset) {
                pair.insert(pair.end(), {0x02, static_cast<uint8_t>(random())});
            } else {
                pair.insert(pair.end(), {0x01, kMoves[random() % std::size(kMoves)], 0x00});
            }
            pair.push_back(vesk::driver::checksum(pair.data(), pair.size()));
            const std::size_t second = pair.size();
            pair.insert(pair.end(), {vesk::driver::kStartByte, address, 0x0E,
                                     preset ? uint8_t{0x80} : vesk::driver::scale_speed(random() % 101),
                                     preset ? uint8_t{0x60} : vesk::driver::scale_speed(random() % 101)});
            pair.push_back(vesk::driver::checksum(pair.data() + second, pair.size() - second));
            if (random() % 1000 == 0) pair.back() ^= 0x01;
            block.insert(block.end(), pair.begin(), pair.end());
        }
        std::fwrite(block.data(), 1, block.size(), out);
        written += block.size();
    }
    std::fclose(out);
    return file;
}

double peak_resident_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The whole `vesk decode` path after the file is opened: read, split, describe, write.
void Decode(benchmark::State& state) {
    const auto mebibytes = static_cast<std::size_t>(state.range(0));
    const bool listing = state.range(1) != 0;
    const std::filesystem::path file = capture_of(mebibytes);
    std::FILE* sink = std::fopen("/dev/null", "w");
    std::setvbuf(sink, nullptr, _IOFBF, 1 << 16);
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const vesk::tool::CaptureResult result = vesk::tool::decode_capture(fd, "capture", sink, listing);
        ::close(fd);
        benchmark::DoNotOptimize(result.counts.frames);
        if (!result.error.empty()) state.SkipWithError(result.error.c_str());
    }
    std::fclose(sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mebibytes * kMiB));
    state.counters["peak_rss_mib"] = peak_resident_mib();
}

// The floor: read the same file in the same blocks and count its start bytes.
void Floor(benchmark::State& state) {
    const auto mebibytes = static_cast<std::size_t>(state.range(0));
    const std::filesystem::path file = capture_of(mebibytes);
    std::vector<char> block(64 * 1024);
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t starts = 0;
        ssize_t n = 0;
        while ((n = ::read(fd, block.data(), block.size())) > 0) {
            for (ssize_t i = 0; i < n; ++i) starts += block[static_cast<std::size_t>(i)] == 0x02;
        }
        ::close(fd);
        benchmark::DoNotOptimize(starts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mebibytes * kMiB));
}

// Smaller first: the peak resident size only grows, so a decoder that held the capture would
// show it at 50 MiB.
BENCHMARK(Decode)->ArgsProduct({{5, 50}, {0, 1}})->ArgNames({"MiB", "list"})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Floor)->Arg(50)->ArgName("MiB")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
