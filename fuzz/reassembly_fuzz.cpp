// A hostile datagram stream through the viewer's media receiver on a synthetic
// clock. Beyond "no crash, no out-of-bounds access", the receiver's memory stays
// within its bounds, frames come out in strictly ascending id order (as serial
// numbers), each no longer than its fragment count allows, and no more frames
// are counted dropped than delivery has passed over.
//
// Input: one setup byte (bit 0 decoder attached, bit 1 telemetry, bit 2 loss
// simulation at 5 %), then records of
//   u8 control, u16 little-endian length, that many datagram bytes.
// control bits 0-3: time step (value × 250 µs; 15 = half a second), bit 4: run
// the tick check after the datagram, bit 5: attach the decoder, bit 6: write the
// session token into the datagram's header, bit 7: write the magic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/viewer/media_receive.h"

using namespace vesko;

namespace {

constexpr uint32_t kToken = 0x7E57'0001;
constexpr size_t kMaxRecords = 4096;

void require(bool ok) {
    if (!ok) std::abort();
}

struct CountingOutput final : ReceiverOutput {
    uint64_t datagrams = 0;
    uint64_t keyframe_requests = 0;
    void send_to_host(ByteView datagram) override {
        require(!datagram.empty() && datagram.size() <= kDatagramBufferBytes);
        ++datagrams;
    }
    bool request_keyframe_limited() override {
        ++keyframe_requests;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t setup = data[0];
    auto stats = std::make_shared<SessionStats>(60, 20000);
    auto audio = std::make_shared<AudioJitterBuffer>();
    auto [frames_tx, frames] = make_channel<VideoFrame>();
    CountingOutput output;
    ReceiverConfig config;
    config.token = kToken;
    config.telemetry = (setup & 0x02) != 0;
    config.drop_fraction = (setup & 0x04) != 0 ? 0.05 : 0.0;
    config.drop_rng = 12345 ^ kDropSeedMix;
    stats->decoder_attached = (setup & 0x01) != 0;
    MediaReceiver receiver(config, stats, audio, std::move(frames_tx), output);

    uint64_t now = 1'000'000;
    receiver.start(now);
    std::optional<uint32_t> last_id;
    std::optional<uint32_t> first_id;
    Bytes datagram;
    size_t pos = 1;
    for (size_t records = 0; records < kMaxRecords && pos + 3 <= size; ++records) {
        const uint8_t control = data[pos];
        const size_t len = std::min<size_t>(data[pos + 1] | size_t{data[pos + 2]} << 8, kDatagramBufferBytes);
        pos += 3;
        const size_t take = std::min(len, size - pos);
        datagram.assign(data + pos, data + pos + take);
        pos += take;

        const uint8_t step = control & 0x0F;
        now += step == 15 ? 500'000 : uint64_t{step} * 250;
        if ((control & 0x20) != 0) stats->decoder_attached = true;
        if ((control & 0x80) != 0 && datagram.size() >= 2) {
            datagram[0] = kUdpMagic0;
            datagram[1] = kUdpMagic1;
        }
        if ((control & 0x40) != 0 && datagram.size() >= 8) {
            for (size_t i = 0; i < 4; ++i) datagram[4 + i] = static_cast<uint8_t>(kToken >> (8 * i));
        }
        receiver.on_datagram(datagram, now);
        if ((control & 0x10) != 0) receiver.maybe_tick(now);

        // The gap filler may add its ids on top of the capped map before the tick's prune.
        require(receiver.slots().size() <= kMaxSlots + kGapFillIds + 1);
        require(receiver.buffer_bytes() <= kReassemblyBudgetBytes);
        uint64_t held = 0;
        for (const auto& [id, slot] : receiver.slots()) {
            held += slot.data_bytes;
            require(slot.received_count <= slot.count);
            require(slot.data_bytes == frame_buffer_bytes(slot.count));
            require((slot.data != nullptr) == (slot.count != 0));
            require(!receiver.next_frame_key() || id >= *receiver.next_frame_key());
        }
        require(held == receiver.buffer_bytes());
        while (auto frame = frames.try_recv()) {
            require(!last_id || static_cast<int32_t>(frame->frame_id - *last_id) > 0);
            if (!first_id) first_id = frame->frame_id;
            last_id = frame->frame_id;
            require(frame->data.size() <= frame_buffer_bytes(kMaxFragmentCount));
            require(frame->complete_us == now);
        }
        // Ids are believed only a frame a millisecond ahead (plus a slack), so
        // within the synthetic time of one run keys stay below 2^32 and equal
        // the ids; every frame dropped or delivered is one next_frame passed.
        if (first_id) {
            require(receiver.next_frame_key().has_value());
            require(stats->frames_dropped.load() + stats->frames_assembled.load() <=
                    *receiver.next_frame_key() - *first_id);
        }
    }
    return 0;
}
