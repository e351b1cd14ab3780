#include "core/base/thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <csignal>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/base/log.h"

namespace vesko {

namespace {

struct StartRecord {
    std::string name;
    ThreadPriority priority;
    std::function<void()> body;
};

constexpr size_t kSignalStackBytes = 64 * 1024;

// Owns the thread's alternate signal stack; unmapped when the thread ends.
struct SignalStack {
    void* base = nullptr;
    ~SignalStack() {
        if (base == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(base, kSignalStackBytes);
    }
};
thread_local SignalStack signal_stack;

void* thread_entry(void* arg) {
    std::unique_ptr<StartRecord> start(static_cast<StartRecord*>(arg));
    ensure_signal_stack();
    pthread_setname_np(pthread_self(), start->name.c_str());
    set_current_thread_priority(start->priority);
    start->body();
    return nullptr;
}

// Linux has no per-thread priority classes for ordinary users; the nice value of
// the thread (its own task id) stands in for them.
int nice_for(ThreadPriority priority) {
    switch (priority) {
        case ThreadPriority::Normal: return 0;
        case ThreadPriority::Highest: return -5;
        case ThreadPriority::TimeCritical: return -10;
    }
    return 0;
}

std::atomic<bool> priority_refusal_logged{false};

}  // namespace

void ensure_signal_stack() {
    if (signal_stack.base != nullptr) return;
    void* base = mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = base;
    ss.ss_size = kSignalStackBytes;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(base, kSignalStackBytes);
        return;
    }
    signal_stack.base = base;
}

void set_current_thread_priority(ThreadPriority priority) {
    const int nice_value = nice_for(priority);
    if (nice_value == 0) return;
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, tid, nice_value) != 0) {
        const int err = errno;
        if (!priority_refusal_logged.exchange(true)) {
            core_log(
                fmt::format("thread priority not raised (nice {}): {}", nice_value, Error::from_os(err).message()));
        }
    }
}

std::string current_thread_name() {
    char name[kThreadNameMax + 1] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

Result<Thread> spawn_thread(std::string_view name, ThreadPriority priority, std::function<void()> body) {
    auto start = std::make_unique<StartRecord>();
    start->name = std::string(name.substr(0, kThreadNameMax));
    start->priority = priority;
    start->body = std::move(body);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStackBytes);
    Thread thread;
    const int rc = pthread_create(&thread.handle_, &attr, thread_entry, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail_os(fmt::format("spawn thread {}", name), rc);
    start.release();  // the new thread owns it now
    thread.joinable_ = true;
    return thread;
}

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
    other.joinable_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable_) std::abort();
        handle_ = other.handle_;
        joinable_ = other.joinable_;
        other.joinable_ = false;
    }
    return *this;
}

Thread::~Thread() {
    if (joinable_) {
        std::fputs("vesko: a joinable thread was destroyed\n", stderr);
        std::abort();
    }
}

void Thread::join() {
    if (!joinable_) return;
    if (pthread_equal(handle_, pthread_self())) std::abort();  // would wait on itself
    pthread_join(handle_, nullptr);
    joinable_ = false;
}

void Thread::detach() {
    if (!joinable_) return;
    pthread_detach(handle_);
    joinable_ = false;
}

}  // namespace vesko
