#include "viewer/session/viewer_shared.h"

namespace vesko {

void ViewMailbox::open(Deliver deliver) {
    std::lock_guard lock(mutex_);
    deliver_ = std::move(deliver);
}

void ViewMailbox::close() {
    Deliver gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(deliver_);
    }
}

bool ViewMailbox::post(ViewPost post) const {
    std::lock_guard lock(mutex_);
    if (!deliver_) return false;
    deliver_(post);
    return true;
}

std::optional<std::string> ViewerShared::take_end_message() {
    std::lock_guard lock(end_mutex_);
    return std::exchange(end_message_, std::nullopt);
}

void ViewerShared::set_end_message(std::string text) {
    std::lock_guard lock(end_mutex_);
    end_message_ = std::move(text);
}

std::string ViewerShared::decoder_label_text() const {
    std::lock_guard lock(label_mutex_);
    return decoder_label_;
}

void ViewerShared::set_decoder_label(std::string label) {
    std::lock_guard lock(label_mutex_);
    decoder_label_ = std::move(label);
}

std::shared_ptr<AudioJitterBuffer> ViewerShared::audio_buffer() const {
    std::lock_guard lock(audio_mutex_);
    return audio_;
}

std::shared_ptr<AudioJitterBuffer> ViewerShared::replace_audio(std::shared_ptr<AudioJitterBuffer> buffer) {
    std::lock_guard lock(audio_mutex_);
    return std::exchange(audio_, std::move(buffer));
}

void ViewerShared::push_event(uint32_t generation, SessionEvent event) {
    std::lock_guard lock(events_mutex_);
    events_.emplace_back(generation, std::move(event));
}

std::deque<std::pair<uint32_t, SessionEvent>> ViewerShared::take_events() {
    std::lock_guard lock(events_mutex_);
    return std::exchange(events_, {});
}

std::optional<ConnectResult> ViewerShared::store_connect_result(ConnectResult result) {
    std::lock_guard lock(connect_mutex_);
    return std::exchange(connect_result_, std::move(result));
}

std::optional<ConnectResult> ViewerShared::take_connect_result() {
    std::lock_guard lock(connect_mutex_);
    return std::exchange(connect_result_, std::nullopt);
}

std::atomic<uint64_t>& render_stamp() {
    static std::atomic<uint64_t> stamp{0};
    return stamp;
}

std::atomic<uint64_t>& ui_stamp() {
    static std::atomic<uint64_t> stamp{0};
    return stamp;
}

}  // namespace vesko
