// Drives one dome through the installed library as a host does and checks the frames it is
// handed: a move repeated by the driver's worker, then stop sent at once.
#include <vesk/driver_interface.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

extern "C" int check_exports_from_c(void);

namespace {

// One call of the send function: the object and line it named, a copy of the frame's bytes, and
// the mode.
struct Sent {
    PtzDriverInterface* driver;
    uint32_t port;
    std::vector<uint8_t> bytes;
    uint32_t mode;
};

// sentMutex guards sent. record can run on the driver's worker, so main waits on sentChanged
// instead of polling.
std::mutex sentMutex;
std::condition_variable sentChanged;
std::vector<Sent> sent;

// Appends the copy under the lock and wakes waiters only after releasing it. It always returns 0.
int32_t VESK_CALL record(PtzDriverInterface* driver, uint32_t port, uint8_t* bytes, uint32_t count,
                         uint32_t mode) {
    {
        std::lock_guard<std::mutex> hold(sentMutex);
        sent.push_back({driver, port, std::vector<uint8_t>(bytes, bytes + count), mode});
    }
    sentChanged.notify_all();
    return 0;
}

// Counts the mode-0 frames, the move's repeats. Stop arrives with mode 100 and is not counted.
std::size_t repeats(const std::vector<Sent>& list) {
    std::size_t n = 0;
    for (const Sent& s : list) n += s.mode == 0 ? 1 : 0;
    return n;
}

void print(const Sent& s) {
    std::printf("  line %u mode %3u:", s.port, s.mode);
    for (uint8_t b : s.bytes) std::printf(" %02X", b);
    std::printf("\n");
}

// Lists every frame recorded so far. It takes the lock because the worker may still be sending.
int fail(const char* what) {
    std::fprintf(stderr, "consumer_host: %s\n", what);
    std::lock_guard<std::mutex> hold(sentMutex);
    for (const Sent& s : sent) print(s);
    return 1;
}

}  // namespace

int main() {
    if (check_exports_from_c() != 0) return fail("the exports called from C");

    // The exact 12 bytes expected for the up move and for stop.
    const std::vector<uint8_t> up = {0x02, 0x01, 0x01, 0x04, 0x00, 0x08,
                                     0x02, 0x01, 0x0E, 0xC6, 0xC6, 0x9D};
    const std::vector<uint8_t> stop = {0x02, 0x01, 0x01, 0x00, 0x00, 0x04,
                                       0x02, 0x01, 0x0E, 0x00, 0x00, 0x11};
    const uint32_t port = 7;

    PtzDriverInterface* dome = nullptr;
    if (FactroyCXDrv(&dome, 1, 0, &record, 0) == nullptr || dome == nullptr)
        return fail("FactroyCXDrv made no object");
    if (dome->SetAddress(port, 1, 0) != 0) return fail("SetAddress");
    if (dome->PtzControl(vesk::kUp, nullptr, 0) != vesk::kHandled) return fail("PtzControl(up)");
    {
        std::unique_lock<std::mutex> hold(sentMutex);
        // The predicate runs under the lock and needs two mode-0 frames within 10 s. The lock is
        // released before fail, which locks the same non-recursive mutex.
        if (!sentChanged.wait_for(hold, std::chrono::seconds(10), [] { return repeats(sent) >= 2; })) {
            hold.unlock();
            return fail("the move was not repeated twice within 10 s");
        }
    }
    if (dome->PtzControl(vesk::kStop, nullptr, 0) != vesk::kHandled) return fail("PtzControl(stop)");

    std::vector<Sent> seen;
    {
        std::lock_guard<std::mutex> hold(sentMutex);
        // Checks run on a copy, so later sends cannot change the list while it is walked.
        seen = sent;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Sent& s = seen[i];
        const bool last = i + 1 == seen.size();
        if (s.driver != dome || s.port != port) return fail("a frame for another object or line");
        if (!last && (s.mode != 0 || s.bytes != up)) return fail("the move was not repeated as sent");
        if (last && (s.mode != 100 || s.bytes != stop)) return fail("stop was not the last frame");
    }
    dome->Release();

    std::printf("frames handed to SendFn:\n");
    for (const Sent& s : seen) print(s);
    return 0;
}
