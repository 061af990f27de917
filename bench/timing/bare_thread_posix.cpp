#include <pthread.h>

#include "timing/bare_thread.h"

namespace vesk::bench {
namespace {
void* routine(void* self) {
    static_cast<BareThread*>(self)->run();
    return nullptr;
}
}  // namespace

bool BareThread::start(Entry entry, void* arg) {
    static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));
    entry_ = entry;
    arg_ = arg;
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, &routine, this) != 0) return false;
    handle_ = static_cast<std::uintptr_t>(thread);
    started_ = true;
    return true;
}

void BareThread::join() {
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    started_ = false;
}

}  // namespace vesk::bench
