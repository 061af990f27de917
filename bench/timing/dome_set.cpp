/*
 * Implements the one-at-a-time set of driver domes: each add creates a dome through FactroyCXDrv
 * on the next port, with on_send as its send callback. Because that callback is static, it reaches
 * the recorders through a file-level pointer that the constructor sets and the destructor clears,
 * indexing them by port.
 */
#include "timing/dome_set.h"

#include <stdexcept>

#include "timing/clock.h"

namespace vesk::bench {
namespace {
Recorder* activeRecorders = nullptr;
}  // namespace

DomeSet::DomeSet(std::size_t capacity, std::size_t keep)
    : recorders_(new Recorder[capacity]), capacity_(capacity) {
    if (activeRecorders != nullptr) throw std::logic_error("one DomeSet at a time");
    if (capacity > 0x10000) throw std::invalid_argument("line numbers are 16-bit");
    for (std::size_t i = 0; i < capacity; ++i) recorders_[i].reserve(keep);
    domes_.reserve(capacity);
    activeRecorders = recorders_.get();
}

DomeSet::~DomeSet() {
    release_all();
    activeRecorders = nullptr;
}

PtzDriverInterface* DomeSet::add() {
    if (domes_.size() == capacity_) return nullptr;
    PtzDriverInterface* dome = nullptr;
    const auto port = static_cast<uint32_t>(domes_.size());
    // The port is the dome's index, so on_send's port indexes straight into the recorders; a
    // failed creation adds nothing and leaves the next port unchanged.
    if (FactroyCXDrv(&dome, port + 1, 0, &DomeSet::on_send, 0) == nullptr) return nullptr;
    dome->SetAddress(port, 1, 0);
    domes_.push_back(dome);
    return dome;
}

void DomeSet::release(std::size_t i) {
    PtzDriverInterface* dome = domes_[i];
    // Nulling the slot before Release makes a second release of the same index do nothing.
    domes_[i] = nullptr;
    if (dome != nullptr) dome->Release();
}

void DomeSet::release_all() {
    for (std::size_t i = 0; i < domes_.size(); ++i) release(i);
    domes_.clear();
}

int32_t VESK_CALL DomeSet::on_send(PtzDriverInterface*, uint32_t port, uint8_t*, uint32_t,
                                   uint32_t mode) {
    Recorder& recorder = activeRecorders[port];
    // Mode 0 sends count as repeats and carry a timestamp; any other mode only raises the direct
    // count.
    if (mode == 0)
        recorder.note_repeat(now_ns());
    else
        recorder.note_direct();
    return 0;
}

}  // namespace vesk::bench
