#ifndef VESK_BENCH_TIMING_DOME_SET_H
#define VESK_BENCH_TIMING_DOME_SET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver_interface.h"
#include "timing/recorder.h"

namespace vesk::bench {

// The benchmark's host: domes made through the exports, each on its own line number, whose
// SendFn notes the time of every repeat in that dome's recorder. One set at a time.
class DomeSet {
public:
    // Room for up to `capacity` domes (ports 0 .. capacity-1), each keeping `keep` times.
    DomeSet(std::size_t capacity, std::size_t keep);
    ~DomeSet();
    DomeSet(const DomeSet&) = delete;
    DomeSet& operator=(const DomeSet&) = delete;

    // Makes one more dome, addressed; null (and nothing added) when none could be made.
    PtzDriverInterface* add();
    std::size_t size() const { return domes_.size(); }
    PtzDriverInterface* dome(std::size_t i) const { return domes_[i]; }
    Recorder& recorder(std::size_t i) { return recorders_[i]; }
    const Recorder& recorder(std::size_t i) const { return recorders_[i]; }
    // Releases dome i now; the set forgets it.
    void release(std::size_t i);
    void release_all();

private:
    static int32_t VESK_CALL on_send(PtzDriverInterface* driver, uint32_t port, uint8_t* bytes,
                                     uint32_t count, uint32_t mode);

    std::unique_ptr<Recorder[]> recorders_;
    std::size_t capacity_;
    std::vector<PtzDriverInterface*> domes_;
};

}  // namespace vesk::bench

#endif
