// Crash records in "crash.log" and the panic hook.
//
// A fault signal (SIGSEGV, SIGBUS, SIGILL) writes a short plain-text record of
// the moment — code, faulting address as module+offset, thread role, registers,
// the viewer callback that was running, a stack of code addresses — and then the
// signal takes its normal course, so the process still dies as it would have.
// The handler allocates nothing and takes no lock.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesko {

// Process-wide records the handler reads.
struct CrashState {
    std::atomic<int> crash_file{-1};
    std::atomic<uint32_t> records{0};  // records begun in the current file
    std::atomic<bool> busy{false};     // a record is being built and written
    std::atomic<uint32_t> main_tid{0};
    std::atomic<uint32_t> session_tid{0};
    std::atomic<uint32_t> render_tid{0};
};
CrashState& crash_state();

// The viewer callback running (or run last). Stored with relaxed atomics; the
// handler shows whatever values they hold.
struct CallbackBreadcrumb {
    std::atomic<uint32_t> id{0};  // 1 wndproc, 2 bar_proc, 3 kb_hook, 4 video_proc, 5 edge_proc
    std::atomic<uint8_t> in_cb{0};
    std::atomic<uint32_t> depth{0};
    std::atomic<uintptr_t> window{0};  // the native window id
    std::atomic<uint32_t> event{0};    // a Qt event type or one of the kCrumb codes below
    std::atomic<uintptr_t> first_arg{0};
    std::atomic<uintptr_t> second_arg{0};
};
CallbackBreadcrumb& callback_breadcrumb();

// Events a breadcrumb records that are not Qt events, at the codes crash logs have always
// shown for them. A timer's first argument says which timer fired.
inline constexpr uint32_t kCrumbTimer = 0x0113;
inline constexpr uint32_t kCrumbPointerMove = 0x0200;
inline constexpr uint32_t kCrumbScaleChanged = 0x02E0;  // the window moved to a screen of another scale

// Keeps the breadcrumb for the lifetime of one callback invocation.
class CallbackScope {
public:
    CallbackScope(uint32_t id, uintptr_t window, uint32_t event, uintptr_t first_arg, uintptr_t second_arg);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};

// The calling thread's system id.
uint32_t current_tid();

// Recreates <data folder>/crash.log and makes it the crash file; on failure the previous one stays.
void open_crash_log();

// Installs the fault-signal handlers (at most once per process).
void install_crash_handler();

// Wraps the current panic hook so every panic is written to the trace log as "PANIC: ..." first
// (at most once per process).
void install_panic_hook();

// A fixed 4096-byte text; appends that do not fit are cut, nothing is allocated.
class CrashText {
public:
    static constexpr size_t kCapacity = 4096;
    void push(std::string_view text);
    void push_hex(uint64_t value);
    void push_dec(uint32_t value);
    void push_hex_fixed8(uint32_t value);
    // "0x... (file+0x...)", "0x... (module+0x...)" or "0x... (unknown)".
    void push_code_address(uintptr_t address);
    std::string_view view() const { return std::string_view(buf_, len_); }

private:
    char buf_[kCapacity] = {};
    size_t len_ = 0;
};

// Builds and writes one record for signal sig; what the signal handler runs.
// Exposed so tests can feed synthetic faults.
void write_crash_record(int sig, const siginfo_t* info, const void* ucontext);

}  // namespace vesko
