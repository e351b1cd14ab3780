// What a receive tick costs after a burst of fragments that claim many fragments
// each (only their first one arrives), against the tick of a clean stream.
// Drives the media receiver directly on a synthetic clock, one tick a
// millisecond with a datagram before each, and prints the median and the 99th
// percentile of the tick's time and the fragment states it looked at.
//
//   receive_tick_bench [ticks per run]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/protocol/datagrams.h"
#include "core/viewer/media_receive.h"

using namespace vesko;

namespace {

constexpr uint32_t kToken = 0xBE7C'0002;

struct NullOutput final : ReceiverOutput {
    uint64_t sent = 0;
    void send_to_host(ByteView) override { ++sent; }
    bool request_keyframe_limited() override { return false; }
};

Bytes fragment(uint32_t id, uint16_t index, uint16_t count, ByteView payload, bool key) {
    ByteWriter out;
    write_video_fragment(
        out, kToken, VideoFragment{static_cast<uint8_t>(key ? kFragmentKeyframe : 0), id, index, count, 0, payload});
    return out.take();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[at];
}

// burst: frames whose first fragment claims `claimed` fragments; 0 = a clean
// stream of one-fragment frames, one a tick.
void run(const char* label, uint32_t burst, uint16_t claimed, uint32_t ticks) {
    auto stats = std::make_shared<SessionStats>(60, 20000);
    stats->decoder_attached = true;
    auto [frames_tx, frames] = make_channel<VideoFrame>();
    NullOutput output;
    ReceiverConfig config;
    config.token = kToken;
    MediaReceiver receiver(config, stats, std::make_shared<AudioJitterBuffer>(), std::move(frames_tx), output);
    uint64_t now = 1'000'000;
    receiver.start(now);

    const Bytes payload(kFragmentPayloadBytes, 0x42);
    for (uint32_t id = 1; id <= burst; ++id) receiver.on_datagram(fragment(id, 0, claimed, payload, false), now);

    std::vector<double> tick_us;
    std::vector<double> visited;
    const Bytes keepalive = encode_frame_notice(kToken, FrameNotice{0});
    uint32_t next_id = burst + 1;
    for (uint32_t t = 0; t < ticks; ++t) {
        now += 1000;
        if (burst == 0) {
            receiver.on_datagram(fragment(next_id, 0, 1, payload, next_id == 1), now);
            ++next_id;
        } else {
            receiver.on_datagram(keepalive, now);
        }
        const uint64_t before = receiver.fragment_states_visited();
        const auto start = std::chrono::steady_clock::now();
        receiver.tick(now);
        const auto end = std::chrono::steady_clock::now();
        tick_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        visited.push_back(static_cast<double>(receiver.fragment_states_visited() - before));
        while (frames.try_recv()) {
        }
    }
    std::printf(
        "%-34s tick median %8.1f us, p99 %8.1f us; fragment states looked at median %7.0f, p99 %7.0f; "
        "%zu slots, %llu datagrams sent\n",
        label, percentile(tick_us, 0.5), percentile(tick_us, 0.99), percentile(visited, 0.5), percentile(visited, 0.99),
        receiver.slots().size(), static_cast<unsigned long long>(output.sent));
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t ticks = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 2000;
    std::printf("receive tick, %u ticks per run, one a millisecond\n", ticks);
    run("clean stream", 0, 1, ticks);
    run("64 frames claiming 600 fragments", 64, 600, ticks);
    run("64 frames claiming 65535 fragments", 64, 65535, ticks);
    run("256 frames claiming 65535 fragments", 256, 65535, ticks);
    return 0;
}
