// The allocation functions the DLL uses, in place of libstdc++'s. Its non-throwing new calls
// the throwing one inside a try block, and that brings in the unwinder, whose frame
// registration at every load takes a TLS index, an event and a thread handle that no unload
// gives back (winpthreads' once-guard). The library only ever asks for non-throwing new.
#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t& /*tag*/) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t& /*tag*/) noexcept { std::free(block); }

// Reached only through a broken object table; libstdc++'s would bring in std::terminate and
// with it the unwinder.
extern "C" void __cxa_pure_virtual() { std::abort(); }  // NOLINT(readability-identifier-naming)
