/*
 * On POSIX, finish joins the worker within the bound and abandons it if it outstays, while leave
 * abandons it at once; both then close the thread.
 */
#include "platform/library_worker.h"

namespace vesk::platform {
namespace {
void nothing_left(void* /*arg*/) {}
}  // namespace

bool LibraryWorker::start(ThreadEntry entry, void* arg) { return thread_.start(entry, arg); }

void LibraryWorker::finish(uint32_t ms) {
    if (!thread_.join_for(ms)) (void)thread_.abandon(&nothing_left, nullptr);
    thread_.close();
}

void LibraryWorker::leave() {
    (void)thread_.abandon(&nothing_left, nullptr);
    thread_.close();
}

}  // namespace vesk::platform
