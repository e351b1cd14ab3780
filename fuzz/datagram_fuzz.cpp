// Hostile datagrams through the header reader and every media decoder. Beyond
// "no crash, no out-of-bounds read", a datagram a decoder accepts must come out
// of its encoder again byte for byte (the flags byte aside, which only
// VideoFragment keeps), over the bytes its kind's fields cover.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/protocol/datagrams.h"

using namespace vesko;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// The encoding equals the input over its first `covered` bytes; byte 3 (flags)
// is compared only when keep_flags.
void require_reencodes(ByteView input, const Bytes& encoded, size_t covered, bool keep_flags) {
    require(encoded.size() == covered && input.size() >= covered);
    for (size_t i = 0; i < covered; ++i)
        if (i != 3 || keep_flags) require(encoded[i] == input[i]);
}

void check_fragment_arithmetic(ByteView data) {
    ByteReader r(data);
    auto len = r.get_u64();
    auto index = r.get_u64();
    if (!len || !index) return;
    auto count = fragments_for_frame(*len);
    if (count) {
        require(*count >= 1);
        // count × 1376 covers the frame, (count − 1) × 1376 does not (except for an empty frame).
        require(frame_buffer_bytes(*count) >= *len);
        require(*len == 0 || uint64_t{*count - 1u} * kFragmentPayloadBytes < *len);
        const uint64_t last = fragment_payload_size(*len, *count - 1u);
        require(reassembled_length(*count, last) == *len);
        require(fragment_payload_size(*len, *count) == 0);
    }
    require(fragment_payload_size(*len, *index) <= kFragmentPayloadBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Longer datagrams never reach a decoder: the receive buffer is 2048 bytes.
    if (size > kDatagramBufferBytes) return 0;
    const ByteView input(data, size);
    const auto header = read_datagram_header(input);
    const uint32_t token = header ? header->token : 0;

    if (auto f = decode_video_fragment(input)) {
        require(f->fragment_index < f->fragment_count && f->payload.size() <= kFragmentPayloadBytes);
        ByteWriter w;
        write_video_fragment(w, token, *f);
        require_reencodes(input, w.bytes(), size, true);
    }
    if (auto h = decode_receiver_hello(input); h && size >= kReceiverHelloBytes)
        require_reencodes(input, encode_receiver_hello(token, *h), kReceiverHelloBytes, false);
    if (auto m = decode_mouse_move(input))
        require_reencodes(input, encode_mouse_move(token, *m), kMouseMoveBytes, false);
    if (auto n = decode_nack(input)) {
        // The host keeps every index it was sent; the encoder cuts at the viewer's limit.
        require(kNackHeadBytes + 2 * n->indices.size() <= size);
        if (n->indices.size() <= kMaxNackIndices)
            require_reencodes(input, encode_nack(token, *n), kNackHeadBytes + 2 * n->indices.size(), false);
    }
    if (auto p = decode_ping(input)) require_reencodes(input, encode_ping(token, *p), kPingBytes, false);
    if (auto p = decode_pong(input))
        require_reencodes(input, encode_pong(token, *p), p->host_recv_us ? kPongLongBytes : kPongShortBytes, false);
    if (auto n = decode_frame_notice(input))
        require_reencodes(input, encode_frame_notice(token, *n), kFrameNoticeBytes, false);
    if (auto d = decode_mouse_delta(input))
        require_reencodes(input, encode_mouse_delta(token, *d), kMouseDeltaBytes, false);
    if (auto a = decode_audio_packet(input)) {
        require(a->channels != 0 && a->samples.size() == size_t{a->frames} * a->channels * 2);
        require_reencodes(input, encode_audio_packet(token, *a), size, false);
    }
    if (auto s = decode_stats_report(input)) {
        require(s->version == 1 || s->version == 2);
        const Bytes encoded = encode_stats_report(token, *s);
        if (size >= kStatsReportBytes) {
            require_reencodes(input, encoded, kStatsReportBytes, false);
        } else {
            require_reencodes(input, Bytes(encoded.begin(), encoded.begin() + kStatsReportMinBytes),
                              kStatsReportMinBytes, false);
        }
    }
    check_fragment_arithmetic(input);
    return 0;
}
