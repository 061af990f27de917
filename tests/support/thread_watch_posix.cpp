/*
 * Linux versions of the thread helpers, built on the kernel's thread id and on /proc/self/task.
 * That folder has one entry for each live thread of the process, named by that id. So
 * wait_for_thread_end and process_thread_count read the same listing.
 */
#include "support/thread_watch.h"

#include <pthread.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace vesk::test {

uint64_t current_system_thread_id() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

bool wait_for_thread_end(uint64_t systemThreadId, std::chrono::milliseconds bound) {
    // Polls every 2 ms, since there is no way to wait on another thread by its kernel id. An id
    // that never existed counts as ended at once.
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(systemThreadId);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::filesystem::exists(task)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::size_t current_thread_stack_reserve() {
    pthread_attr_t attributes;
    // A failed query makes the reserve read as 0.
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) != 0) size = 0;
    pthread_attr_destroy(&attributes);
    return size;
}

std::size_t process_thread_count() {
    std::error_code error;
    std::size_t count = 0;
    // Any error while listing, even one partway through, makes the result 0 rather than a partial
    // count.
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
         task.increment(error))
        ++count;
    return error ? 0 : count;
}

std::chrono::microseconds process_cpu_time() {
    timespec used{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return std::chrono::microseconds(0);
    // Seconds and nanoseconds are converted apart: 2 s and 1500 ns give 2000001 µs.
    return std::chrono::seconds(used.tv_sec) +
           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(used.tv_nsec));
}

}  // namespace vesk::test
