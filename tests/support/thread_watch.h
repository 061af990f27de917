#ifndef VESK_TESTS_THREAD_WATCH_H
#define VESK_TESTS_THREAD_WATCH_H

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vesk::test {

// The system's id of the calling thread, as the process's thread list knows it.
uint64_t current_system_thread_id();
// True once the thread with that id has ended, waiting at most bound.
bool wait_for_thread_end(uint64_t systemThreadId, std::chrono::milliseconds bound);
// The stack the calling thread reserved, in bytes.
std::size_t current_thread_stack_reserve();
// How many threads the process has now, as the system lists them (0 when it cannot tell).
std::size_t process_thread_count();
// The processor time that all threads of the process have used so far, user and system.
std::chrono::microseconds process_cpu_time();

}  // namespace vesk::test

#endif
