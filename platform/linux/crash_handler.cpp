#include "platform/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/base/data_dir.h"
#include "core/base/file_descriptor.h"
#include "core/base/panic.h"
#include "core/base/thread.h"
#include "core/log/logs.h"

namespace vesko {

namespace {

constexpr int kMaxRecords = 2;
constexpr int kMaxFrames = 24;
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL};
// The codes a record names, as the Windows exception codes the format was made for.
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kIllegalInstruction = 0xC000001D;

struct sigaction previous_actions[NSIG];
std::once_flag handler_once;
std::once_flag panic_hook_once;
PanicHook previous_panic_hook = nullptr;

// Finds the mapping that holds address in /proc/self/maps, read with raw system
// calls into a stack buffer. On success fills base (the lowest start address of
// that file's mappings) and the file name after the last '/'.
struct ModuleHit {
    bool found = false;
    uintptr_t base = 0;
    char name[128] = {};
    size_t name_len = 0;
};

uintptr_t parse_hex(const char*& p, const char* end) {
    uintptr_t v = 0;
    while (p < end) {
        const char c = *p;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            break;
        v = (v << 4) | static_cast<uintptr_t>(d);
        ++p;
    }
    return v;
}

ModuleHit find_module(uintptr_t address) {
    ModuleHit hit;
    const int fd = static_cast<int>(syscall(SYS_open, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (fd < 0) return hit;
    // Lines are processed one at a time from a rolling buffer.
    char buf[4096];
    size_t have = 0;
    char path[512];
    size_t path_len = 0;
    uintptr_t path_base = 0;  // lowest start seen for the current path run
    char last_path[512] = {};
    size_t last_len = 0;
    bool eof = false;
    while (!hit.found) {
        if (!eof) {
            const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
            if (n <= 0)
                eof = true;
            else
                have += static_cast<size_t>(n);
        }
        char* nl = static_cast<char*>(std::memchr(buf, '\n', have));
        if (nl == nullptr) {
            if (eof || have == sizeof buf) break;  // over-long line or end: give up
            continue;
        }
        const char* p = buf;
        const char* end = nl;
        const uintptr_t start = parse_hex(p, end);
        if (p < end && *p == '-') ++p;
        const uintptr_t stop = parse_hex(p, end);
        // Skip perms, offset, dev, inode: the path follows the fifth field.
        int fields = 0;
        while (p < end && fields < 4) {
            while (p < end && *p == ' ') ++p;
            while (p < end && *p != ' ') ++p;
            ++fields;
        }
        while (p < end && *p == ' ') ++p;
        path_len = static_cast<size_t>(end - p);
        if (path_len >= sizeof path) path_len = sizeof path - 1;
        std::memcpy(path, p, path_len);
        if (path_len != last_len || std::memcmp(path, last_path, path_len) != 0) {
            std::memcpy(last_path, path, path_len);
            last_len = path_len;
            path_base = start;
        }
        if (address >= start && address < stop) {
            if (path_len > 0 && path[0] == '/') {
                hit.found = true;
                hit.base = path_base;
                size_t slash = 0;
                for (size_t i = 0; i < path_len; ++i) {
                    if (path[i] == '/') slash = i + 1;
                }
                const size_t n = path_len - slash < sizeof hit.name ? path_len - slash : sizeof hit.name - 1;
                std::memcpy(hit.name, path + slash, n);
                hit.name_len = n;
            } else if (path_len > 0 && path[0] == '[') {
                hit.found = true;  // [vdso] and the like: a module without a file
                hit.base = start;
            }
            break;
        }
        const size_t used = static_cast<size_t>(nl - buf) + 1;
        std::memmove(buf, buf + used, have - used);
        have -= used;
    }
    ::close(fd);
    return hit;
}

const char* callback_name(uint32_t id) {
    switch (id) {
        case 1: return "(wndproc)";
        case 2: return "(bar_proc)";
        case 3: return "(kb_hook)";
        case 4: return "(video_proc)";
        case 5: return "(edge_proc)";
        default: return "(none)";
    }
}

// x86 page-fault error code: bit 1 write, bit 4 instruction fetch.
uint64_t access_kind(const ucontext_t* uc) {
#if defined(__x86_64__)
    if (uc == nullptr) return 0;
    const auto err = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
    if (err & 0x10) return 8;
    if (err & 0x2) return 1;
    return 0;
#else
    (void)uc;
    return 0;
#endif
}

void crash_signal_handler(int sig, siginfo_t* info, void* ucontext) {
    const int saved_errno = errno;
    write_crash_record(sig, info, ucontext);
    // Hand the signal on unchanged: the previous disposition takes over, and
    // returning re-runs the faulting instruction (a sent signal is raised again).
    sigaction(sig, &previous_actions[sig], nullptr);
    if (info == nullptr || info->si_code <= 0) raise(sig);
    errno = saved_errno;
}

void trace_panic(const PanicInfo& info) {
    trace(fmt::format("PANIC: panicked at {}:{}:{}:\n{}", info.location.file_name(), info.location.line(),
                      info.location.column(), info.message));
    if (previous_panic_hook) previous_panic_hook(info);
}

}  // namespace

CrashState& crash_state() {
    static CrashState state;
    return state;
}

CallbackBreadcrumb& callback_breadcrumb() {
    static CallbackBreadcrumb crumb;
    return crumb;
}

CallbackScope::CallbackScope(uint32_t id, uintptr_t window, uint32_t event, uintptr_t first_arg, uintptr_t second_arg) {
    auto& c = callback_breadcrumb();
    c.id.store(id, std::memory_order_relaxed);
    c.window.store(window, std::memory_order_relaxed);
    c.event.store(event, std::memory_order_relaxed);
    c.first_arg.store(first_arg, std::memory_order_relaxed);
    c.second_arg.store(second_arg, std::memory_order_relaxed);
    c.depth.fetch_add(1);
    c.in_cb.store(1, std::memory_order_relaxed);
}

CallbackScope::~CallbackScope() {
    auto& c = callback_breadcrumb();
    if (c.depth.fetch_sub(1) == 1) c.in_cb.store(0, std::memory_order_relaxed);
}

uint32_t current_tid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void CrashText::push(std::string_view text) {
    const size_t room = kCapacity - len_;
    const size_t n = text.size() < room ? text.size() : room;
    std::memcpy(buf_ + len_, text.data(), n);
    len_ += n;
}

void CrashText::push_hex(uint64_t value) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    char out[18] = {'0', 'x'};
    for (int i = 0; i < n; ++i) out[2 + i] = digits[n - 1 - i];
    push(std::string_view(out, static_cast<size_t>(2 + n)));
}

void CrashText::push_hex_fixed8(uint32_t value) {
    char out[10] = {'0', 'x'};
    for (int i = 0; i < 8; ++i) out[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
    push(std::string_view(out, 10));
}

void CrashText::push_dec(uint32_t value) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char out[10];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    push(std::string_view(out, static_cast<size_t>(n)));
}

void CrashText::push_code_address(uintptr_t address) {
    push_hex(address);
    push(" (");
    const ModuleHit hit = address != 0 ? find_module(address) : ModuleHit{};
    if (!hit.found) {
        push("unknown)");
        return;
    }
    if (hit.name_len == 0) {
        push("module");
    } else {
        char printable[sizeof hit.name];
        for (size_t i = 0; i < hit.name_len; ++i) {
            const auto c = static_cast<unsigned char>(hit.name[i]);
            printable[i] = c >= 32 && c <= 126 ? static_cast<char>(c) : '?';
        }
        push(std::string_view(printable, hit.name_len));
    }
    push("+");
    push_hex(address - hit.base);
    push(")");
}

namespace {

// ---- the steps of one crash record; each appends its lines and nothing else

void push_record_header(CrashText& t, uint32_t number) {
    t.push("=== VEH #");
    t.push_dec(number);
    t.push(" ===\n");
}

bool is_access_fault(int sig) { return sig == SIGSEGV || sig == SIGBUS; }

// The code the signal stands for and the faulting instruction: the interrupted context's
// instruction pointer, else the signal's address.
void push_fault_line(CrashText& t, int sig, const siginfo_t* info, const ucontext_t* uc) {
    const bool access = is_access_fault(sig);
    t.push("code=");
    t.push_hex_fixed8(access ? kAccessViolation : kIllegalInstruction);
    t.push(access ? " (ACCESS_VIOLATION)" : " (ILLEGAL_INSTRUCTION)");
    t.push(" addr=");
    uintptr_t pc = 0;
#if defined(__x86_64__)
    if (uc != nullptr) pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#else
    (void)uc;
#endif
    if (pc == 0 && info != nullptr) pc = reinterpret_cast<uintptr_t>(info->si_addr);
    t.push_code_address(pc);
    t.push("\n");
}

// Only for an access fault: what kind of access, and the address it went to.
void push_access_line(CrashText& t, int sig, const siginfo_t* info, const ucontext_t* uc) {
    if (!is_access_fault(sig) || info == nullptr) return;
    const uint64_t kind = access_kind(uc);
    t.push("access=");
    t.push(kind == 0 ? "READ" : kind == 1 ? "WRITE" : "DEP");
    t.push("(");
    t.push_hex(kind);
    t.push(") va=");
    t.push_hex(reinterpret_cast<uintptr_t>(info->si_addr));
    t.push("\n");
}

// The faulting thread, named by the role it has among the registered threads.
void push_thread_line(CrashText& t, const CrashState& st) {
    const uint32_t tid = current_tid();
    const uint32_t main_tid = st.main_tid.load(), session_tid = st.session_tid.load(),
                   render_tid = st.render_tid.load();
    const char* role = "other";
    if (session_tid != 0 && tid == session_tid)
        role = "session";
    else if (main_tid != 0 && tid == main_tid)
        role = "main";
    else if (render_tid != 0 && tid == render_tid)
        role = "render";
    t.push("tid=");
    t.push_dec(tid);
    t.push(" (");
    t.push(role);
    t.push(") main=");
    t.push_dec(main_tid);
    t.push(" session=");
    t.push_dec(session_tid);
    t.push(" render=");
    t.push_dec(render_tid);
    t.push("\n");
}

// The registers the record format names; none without a context or on another architecture.
void push_register_line(CrashText& t, const ucontext_t* uc) {
#if defined(__x86_64__)
    if (uc == nullptr) return;
    const auto& g = uc->uc_mcontext.gregs;
    const struct {
        const char* label;
        int reg;
    } regs[] = {{"rip=", REG_RIP},  {" rsp=", REG_RSP}, {" rcx=", REG_RCX},
                {" rdx=", REG_RDX}, {" r8=", REG_R8},   {" r9=", REG_R9}};
    for (const auto& r : regs) {
        t.push(r.label);
        t.push_hex(static_cast<uint64_t>(g[r.reg]));
    }
    t.push("\n");
#else
    (void)t;
    (void)uc;
#endif
}

// The window callback that ran last, and whether the fault came from inside it.
void push_callback_line(CrashText& t, const CallbackBreadcrumb& cb) {
    const uint32_t id = cb.id.load(std::memory_order_relaxed);
    t.push("cb: id=");
    t.push_dec(id);
    t.push(callback_name(id));
    t.push(" in_cb=");
    t.push(cb.in_cb.load(std::memory_order_relaxed) ? "1" : "0");
    t.push(" depth=");
    t.push_dec(cb.depth.load(std::memory_order_relaxed));
    t.push(" hwnd=");
    t.push_hex(cb.window.load(std::memory_order_relaxed));
    t.push(" msg=");
    t.push_hex(cb.event.load(std::memory_order_relaxed));
    t.push(" wparam=");
    t.push_hex(cb.first_arg.load(std::memory_order_relaxed));
    t.push(" lparam=");
    t.push_hex(cb.second_arg.load(std::memory_order_relaxed));
    t.push("\n");
}

// backtrace() allocates only when it first loads its unwinder, which install_crash_handler
// has made it do already.
void push_stack_lines(CrashText& t) {
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    t.push("stack (");
    t.push_dec(static_cast<uint32_t>(count < 0 ? 0 : count));
    t.push(" frames):\n");
    for (int i = 0; i < count; ++i) {
        t.push("  #");
        t.push_dec(static_cast<uint32_t>(i));
        t.push(" ");
        t.push_code_address(reinterpret_cast<uintptr_t>(frames[i]));
        t.push("\n");
    }
}

}  // namespace

void write_crash_record(int sig, const siginfo_t* info, const void* ucontext) {
    auto& st = crash_state();
    bool expected = false;
    if (!st.busy.compare_exchange_strong(expected, true)) return;
    const uint32_t n = st.records.fetch_add(1);
    const int fd = st.crash_file.load();
    if (n >= kMaxRecords || fd < 0) {
        st.busy.store(false);
        return;
    }
    const auto* uc = static_cast<const ucontext_t*>(ucontext);
    // The record is built on the stack and written with one call: nothing here may lock or
    // allocate, since the fault may have struck inside the allocator or under any lock.
    CrashText t;
    push_record_header(t, n + 1);
    push_fault_line(t, sig, info, uc);
    push_access_line(t, sig, info, uc);
    push_thread_line(t, st);
    push_register_line(t, uc);
    push_callback_line(t, callback_breadcrumb());
    push_stack_lines(t);

    const auto text = t.view();
    write_all(fd, text);  // signal-safe: write(2) alone
    ::fsync(fd);
    st.busy.store(false);
}

void open_crash_log() {
    auto dir = ensure_data_dir();
    if (!dir) return;
    const auto path = *dir / "crash.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    auto& st = crash_state();
    st.records.store(0);
    const int old = st.crash_file.exchange(fd);
    // A record being written keeps its file; that descriptor is then left open.
    if (old >= 0 && !st.busy.load()) ::close(old);
}

void install_crash_handler() {
    std::call_once(handler_once, [] {
        // backtrace() loads its unwinder on first use; do that now, outside any signal.
        void* warm[2];
        backtrace(warm, 2);
        ensure_signal_stack();
        for (int sig : kFaultSignals) {
            struct sigaction sa {};
            sa.sa_sigaction = crash_signal_handler;
            sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, &previous_actions[sig]);
        }
    });
}

void install_panic_hook() {
    std::call_once(panic_hook_once, [] {
        previous_panic_hook = take_panic_hook();
        set_panic_hook(trace_panic);
    });
}

}  // namespace vesko
