#include "viewer/tests/support/render_stand_in.h"

#include <chrono>
#include <optional>
#include <thread>

#include "core/base/clock.h"
#include "platform/crash.h"

namespace vesko {

namespace {

constexpr auto kPass = std::chrono::milliseconds(8);

void drop_frame(const RenderStream& stream) {
    stream.stats->frames_dropped.fetch_add(1);
    stream.stats->report_dropped_decoder.fetch_add(1);
    render_stand_in_frames().fetch_add(1);
}

}  // namespace

std::atomic<uint64_t>& render_stand_in_frames() {
    static std::atomic<uint64_t> frames{0};
    return frames;
}

void run_render_stand_in(Receiver<RenderStream> streams, std::shared_ptr<ViewerShared> shared) {
    crash_state().render_tid.store(current_tid());
    std::optional<RenderStream> active;
    while (shared->stop.load() == 0) {
        render_stamp().store(now_micros());
        while (auto next = streams.try_recv()) {
            active = std::move(*next);
            active->stats->decoder_attached.store(true);
            shared->stream_size.store(pack_size(active->width, active->height));
        }
        shared->resize.exchange(0);
        if (!active) {
            std::this_thread::sleep_for(kPass);
            continue;
        }
        auto frame = active->frames.recv_timeout(kPass);
        if (!frame && frame.error() == RecvError::Disconnected) {
            active.reset();
            continue;
        }
        if (frame) drop_frame(*active);
        while (active->frames.try_recv()) drop_frame(*active);
    }
}

}  // namespace vesko
