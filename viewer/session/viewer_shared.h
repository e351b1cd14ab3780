// The session window's record shared with its worker threads ("connect",
// "events", "render", "audio", "watchdog"), and the mailbox through which those
// threads reach the view on the GUI thread.
//
// Threads: every member may be used from any thread. Each text, queue or slot has
// its own mutex, taken alone and never nested with another member's; flags and
// sizes are atomics. Workers hold the record by std::shared_ptr, so it outlives the
// window for a "connect" or "events" thread that finishes late.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/viewer/audio_jitter.h"
#include "core/viewer/viewer_session.h"

namespace vesko {

// What a worker tells the view. The values are those of the window messages the
// view answers (Windows' WM_APP + n), kept for the crash records' breadcrumbs.
enum class ViewMessage : uint32_t {
    SessionEvents = 0x8001,  // "events": session events wait in `events`
    RenderFailed = 0x8002,   // "render": fatal error, `end_message` holds its text
    Hotkey = 0x8003,         // the keyboard grab: param is the hotkey's scan code
    ConnectResult = 0x8004,  // "connect": `connect_result` holds a result
    Liveness = 0x8006,       // "watchdog": probe of the GUI thread, every 200 ms
};

struct ViewPost {
    ViewMessage message = ViewMessage::Liveness;
    uint32_t param = 0;
};

// Posting to the view: fails once the view has closed its mailbox (it is gone or
// going), so a late worker never reaches a deleted window.
class ViewMailbox {
public:
    using Deliver = std::function<void(ViewPost)>;

    // The view's posting function; it must not block (it queues an event for the GUI thread).
    void open(Deliver deliver);
    // After this returns no post reaches the view, and none is being handed over.
    void close();
    bool post(ViewPost post) const;
    bool post(ViewMessage message, uint32_t param = 0) const { return post(ViewPost{message, param}); }

private:
    // Guards deliver_; held while a post is handed over, so close() waits for a post in flight.
    mutable std::mutex mutex_;
    Deliver deliver_;
};

// A connect thread's result: the connection, or its error rendered as text.
struct ConnectResult {
    uint32_t generation = 0;
    std::variant<ViewerSession, std::string> outcome;
};

// width << 32 | height.
inline uint64_t pack_size(uint32_t width, uint32_t height) { return (uint64_t{width} << 32) | height; }
inline std::pair<uint32_t, uint32_t> unpack_size(uint64_t packed) {
    return {static_cast<uint32_t>(packed >> 32), static_cast<uint32_t>(packed & 0xFFFF'FFFFu)};
}

struct ViewerShared {
    explicit ViewerShared(bool vsync_setting) : vsync(vsync_setting ? 1 : 0) {}
    ViewerShared(const ViewerShared&) = delete;
    ViewerShared& operator=(const ViewerShared&) = delete;

    // Taken by the window's close; written by close_with_message and the render thread's fatal path.
    std::optional<std::string> take_end_message();
    // An earlier text is replaced.
    void set_end_message(std::string text);

    std::string decoder_label_text() const;
    void set_decoder_label(std::string label);

    std::shared_ptr<AudioJitterBuffer> audio_buffer() const;
    // Returns the buffer it replaced, for the caller to let go of outside the lock.
    std::shared_ptr<AudioJitterBuffer> replace_audio(std::shared_ptr<AudioJitterBuffer> buffer);

    void push_event(uint32_t generation, SessionEvent event);
    std::deque<std::pair<uint32_t, SessionEvent>> take_events();

    // Stores a connect result; a result still lying there from an earlier connect
    // thread is returned so the caller closes its connection outside the lock.
    std::optional<ConnectResult> store_connect_result(ConnectResult result);
    std::optional<ConnectResult> take_connect_result();

    std::atomic<uint64_t> client_size{0};  // the video area, pack_size; written on the GUI thread
    std::atomic<uint64_t> stream_size{0};  // written by the render thread
    std::atomic<uint8_t> resize{0};        // the video area changed; the render thread exchanges it for 0
    std::atomic<uint8_t> stop{0};          // the window is closing: render, audio, watchdog and connect end
    std::atomic<uint8_t> vsync;
    ViewMailbox mailbox;

private:
    mutable std::mutex end_mutex_;  // guards end_message_
    std::optional<std::string> end_message_;
    mutable std::mutex label_mutex_;  // guards decoder_label_
    std::string decoder_label_;
    mutable std::mutex audio_mutex_;  // guards audio_
    std::shared_ptr<AudioJitterBuffer> audio_;
    mutable std::mutex events_mutex_;  // guards events_
    std::deque<std::pair<uint32_t, SessionEvent>> events_;
    mutable std::mutex connect_mutex_;  // guards connect_result_
    std::optional<ConnectResult> connect_result_;
};

// Progress stamps the watchdog reads (µs on now_micros' clock, 0 = not yet); the
// session window resets both at its start.
std::atomic<uint64_t>& render_stamp();
std::atomic<uint64_t>& ui_stamp();

}  // namespace vesko
