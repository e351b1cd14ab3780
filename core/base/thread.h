// Named threads with 2 MiB stacks and a priority class.
//
// Every thread of the program starts here. A Thread must be joined or detached
// before it is destroyed; destroying a joinable one is an invariant failure.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <pthread.h>

#include "core/base/error.h"

namespace vesko {

enum class ThreadPriority {
    Normal,
    Highest,       // render, host-video, host-udp-tx
    TimeCritical,  // udp-rx, the viewer's audio
};

inline constexpr size_t kThreadStackBytes = 2 * 1024 * 1024;
// Linux thread names hold 15 characters plus the terminator.
inline constexpr size_t kThreadNameMax = 15;

class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    ~Thread();

    bool joinable() const { return joinable_; }
    void join();
    void detach();

private:
    friend Result<Thread> spawn_thread(std::string_view, ThreadPriority, std::function<void()>);
    pthread_t handle_{};
    bool joinable_ = false;
};

// Starts body on a new thread named name (cut to 15 bytes) with a 2 MiB stack.
// Raising the priority is best effort: a refusal is logged once per process.
Result<Thread> spawn_thread(std::string_view name, ThreadPriority priority, std::function<void()> body);

// Applies a priority class to the calling thread (what spawn_thread does first on the new thread).
void set_current_thread_priority(ThreadPriority priority);

// Gives the calling thread an alternate signal stack, so a crash handler still
// runs when the thread's own stack is exhausted. Idempotent per thread; every
// thread started by spawn_thread gets one.
void ensure_signal_stack();

// The calling thread's name as set by spawn_thread ("" for threads started elsewhere).
std::string current_thread_name();

}  // namespace vesko
