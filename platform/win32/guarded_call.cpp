#include "platform/guarded_call.h"

#include <windows.h>

// The DLL is built without C++ exceptions (the unwinder they need takes a TLS index at every
// load that no unload gives back), and a host's exception is not a GCC one anyway: an MSVC
// throw is a structured exception. So the guard is a structured exception handler of its own
// that catches what a language runtime raises, has the system unwind the frames between (the
// host's destructors run), and resumes after the call.

namespace vesk::platform {
namespace {

// Codes with the customer bit are raised by software (MSVC and clang-cl C++ 0xE06D7363, GCC's
// 64-bit C++ 0x20474343, ...); Delphi's predates the convention. Hardware faults have neither.
bool raised_by_language(DWORD code) {
    constexpr DWORD kCustomerBit = 0x20000000;
    constexpr DWORD kDelphiException = 0x0EEDFADE;
    return (code & kCustomerBit) != 0 || code == kDelphiException;
}

}  // namespace

#if defined(__i386__)

namespace {

// 32-bit Windows keeps a chain of handler records on the stack, its head in the thread's TIB.
struct GuardFrame {
    EXCEPTION_REGISTRATION_RECORD record;  // first: the chain points at the frame
    void* resume[5];                       // __builtin_setjmp's buffer
};

// The head of the chain: the first field of the thread's TIB, at fs:0.
EXCEPTION_REGISTRATION_RECORD* chain_head() {
    EXCEPTION_REGISTRATION_RECORD* head = nullptr;
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head) : : "memory");
    return head;
}
void set_chain_head(EXCEPTION_REGISTRATION_RECORD* head) {
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// RtlUnwind calls every handler above frame with the unwinding flag, leaves frame at the head
// of the chain and returns; it may hand back ebx, esi, edi and ebp changed, so they are kept.
void unwind_to(GuardFrame* frame, EXCEPTION_RECORD* exception) {
    auto* unwind = &RtlUnwind;
    __asm__ __volatile__(
        "pushl %%ebp\n\t"
        "pushl %%ebx\n\t"
        "pushl %%esi\n\t"
        "pushl %%edi\n\t"
        "pushl $0\n\t"
        "pushl %2\n\t"
        "pushl $0\n\t"
        "pushl %1\n\t"
        "call *%0\n\t"
        "popl %%edi\n\t"
        "popl %%esi\n\t"
        "popl %%ebx\n\t"
        "popl %%ebp"
        : "+a"(unwind), "+c"(frame), "+d"(exception)
        :
        : "memory");
}

}  // namespace

// Not file-local, so that the PDB names it in a crash's stack.
namespace win32 {

EXCEPTION_DISPOSITION NTAPI catch_language_exception(EXCEPTION_RECORD* exception, PVOID establisher,
                                                     CONTEXT* /*context*/, PVOID /*dispatcher*/) {
    constexpr DWORD kUnwinding = EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND;
    if ((exception->ExceptionFlags & kUnwinding) != 0 || !raised_by_language(exception->ExceptionCode))
        return ExceptionContinueSearch;
    auto* frame = static_cast<GuardFrame*>(establisher);
    unwind_to(frame, exception);
    __builtin_longjmp(frame->resume, 1);
}

}  // namespace win32

bool run_guarded(GuardedCall call, void* context) {
    GuardFrame frame{};
    frame.record.Handler = &win32::catch_language_exception;
    if (__builtin_setjmp(frame.resume) != 0) {
        // Back from the handler: every frame above this one is gone.
        set_chain_head(frame.record.Next);
        return false;
    }
    frame.record.Next = chain_head();
    set_chain_head(&frame.record);
    call(context);
    set_chain_head(frame.record.Next);
    return true;
}

#elif defined(__x86_64__)

// 64-bit Windows finds handlers in the image's unwind tables. The system's C handler asks this
// filter about each exception that passes the guarded call; when it says so, the handler
// unwinds the frames between and resumes at the scope's end label.
extern "C" __attribute__((used)) LONG vesk_guard_filter(EXCEPTION_POINTERS* exception,
                                                        PVOID /*establisher*/) {
    return raised_by_language(exception->ExceptionRecord->ExceptionCode) ? EXCEPTION_EXECUTE_HANDLER
                                                                           : EXCEPTION_CONTINUE_SEARCH;
}

// The labels are unique in the file: a second copy of the scope would not assemble.
__attribute__((noinline)) bool run_guarded(GuardedCall call, void* context) {
    volatile bool returned = false;
    __asm__ __volatile__(
        ".seh_handler __C_specific_handler, @except\n\t"
        ".seh_handlerdata\n\t"
        ".long 1\n\t"
        ".rva .Lvesk_guard_begin, .Lvesk_guard_end, vesk_guard_filter, .Lvesk_guard_end\n\t"
        ".text\n"
        ".Lvesk_guard_begin:" ::: "memory");
    call(context);
    returned = true;
    __asm__ __volatile__(
        "nop\n"
        ".Lvesk_guard_end:\n\t"
        "nop" ::: "memory");
    return returned;
}

#else
#error "a structured exception guard for this processor is missing"
#endif

}  // namespace vesk::platform
