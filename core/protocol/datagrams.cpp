#include "core/protocol/datagrams.h"

#include <array>

namespace vesko {

namespace {

// The reader positioned at offset 8 of a datagram of the given kind, or none.
std::optional<ByteReader> fields_of(ByteView datagram, uint8_t kind) {
    ByteReader reader(datagram);
    auto header = read_udp_header(reader);
    if (!header || header->kind != kind) return std::nullopt;
    return reader;
}

ByteWriter start_datagram(size_t size, uint8_t kind, uint8_t flags, uint32_t token) {
    ByteWriter w = writer_with_capacity(size);
    w.write_udp_header(kind, flags, token);
    return w;
}

// The run of u32 fields of a StatsReport after interval_ms, in wire order; the encoder
// and the decoder both walk this one list.
template <class Report>
auto stats_report_u32_fields(Report& s) {
    return std::array{&s.seq,
                      &s.last_delivered,
                      &s.rtt_min,
                      &s.rtt_p95,
                      &s.network_mean,
                      &s.network_p95,
                      &s.assembly_mean,
                      &s.assembly_p95,
                      &s.queue_mean,
                      &s.queue_p95,
                      &s.decode_mean,
                      &s.decode_p95,
                      &s.present_mean,
                      &s.present_p95,
                      &s.e2e_mean,
                      &s.e2e_p95,
                      &s.frames_assembled,
                      &s.frames_presented,
                      &s.dropped_net,
                      &s.dropped_decoder,
                      &s.nacks,
                      &s.keyframe_requests,
                      &s.fragments_expected,
                      &s.fragments_lost};
}

}  // namespace

std::optional<UdpHeader> read_datagram_header(ByteView datagram) {
    ByteReader reader(datagram);
    return read_udp_header(reader);
}

// ---- Fragment arithmetic

std::optional<uint16_t> fragments_for_frame(uint64_t frame_len) {
    // Division first: frame_len + 1375 could wrap for a hostile length.
    const uint64_t count =
        std::max<uint64_t>(1, frame_len / kFragmentPayloadBytes + (frame_len % kFragmentPayloadBytes != 0 ? 1 : 0));
    if (count > kMaxFragmentCount) return std::nullopt;
    return static_cast<uint16_t>(count);
}

uint64_t fragment_payload_size(uint64_t frame_len, uint64_t index) {
    // index ≥ frame_len / 1376 + 1 is past the end; comparing before multiplying
    // keeps index × 1376 from wrapping.
    if (index > frame_len / kFragmentPayloadBytes) return 0;
    const uint64_t start = index * kFragmentPayloadBytes;
    return std::min<uint64_t>(kFragmentPayloadBytes, frame_len - start);
}

ByteView fragment_payload(ByteView frame, uint64_t index) {
    const uint64_t size = fragment_payload_size(frame.size(), index);
    if (size == 0) return {};
    return frame.subspan(static_cast<size_t>(index * kFragmentPayloadBytes), static_cast<size_t>(size));
}

uint64_t reassembled_length(uint16_t count, uint64_t last_len) {
    if (count == 0) return 0;
    return std::min(frame_buffer_bytes(count),
                    uint64_t{count - 1u} * kFragmentPayloadBytes + std::min<uint64_t>(last_len, kFragmentPayloadBytes));
}

// ---- 16 VideoFragment

void write_video_fragment(ByteWriter& out, uint32_t token, const VideoFragment& f) {
    out.write_udp_header(kKindVideoFragment, f.flags, token);
    out.put_u32(f.frame_id);
    out.put_u16(f.fragment_index);
    out.put_u16(f.fragment_count);
    out.put_u64(f.capture_time_us);
    out.put_bytes(f.payload);
}

std::optional<VideoFragment> decode_video_fragment(ByteView datagram) {
    ByteReader r(datagram);
    auto header = read_udp_header(r);
    if (!header || header->kind != kKindVideoFragment) return std::nullopt;
    auto frame_id = r.get_u32();
    auto index = r.get_u16();
    auto count = r.get_u16();
    auto capture = r.get_u64();
    if (!frame_id || !index || !count || !capture) return std::nullopt;
    // index < count also refuses a count of 0.
    if (*index >= *count) return std::nullopt;
    ByteView payload = r.get_rest();
    if (payload.size() > kFragmentPayloadBytes) return std::nullopt;
    return VideoFragment{header->flags, *frame_id, *index, *count, *capture, payload};
}

// ---- 17 ReceiverHello

Bytes encode_receiver_hello(uint32_t token, const ReceiverHello& hello) {
    ByteWriter w = start_datagram(kReceiverHelloBytes, kKindReceiverHello, 0, token);
    w.put_u32(hello.last_delivered);
    return w.take();
}

std::optional<ReceiverHello> decode_receiver_hello(ByteView datagram) {
    auto r = fields_of(datagram, kKindReceiverHello);
    if (!r) return std::nullopt;
    return ReceiverHello{r->get_u32().value_or(0)};
}

// ---- 18 MouseMove

Bytes encode_mouse_move(uint32_t token, const MouseMove& move) {
    ByteWriter w = start_datagram(kMouseMoveBytes, kKindMouseMove, 0, token);
    w.put_u32(move.seq);
    w.put_u16(move.x);
    w.put_u16(move.y);
    return w.take();
}

std::optional<MouseMove> decode_mouse_move(ByteView datagram) {
    auto r = fields_of(datagram, kKindMouseMove);
    if (!r) return std::nullopt;
    auto seq = r->get_u32();
    auto x = r->get_u16();
    auto y = r->get_u16();
    if (!seq || !x || !y) return std::nullopt;
    return MouseMove{*seq, *x, *y};
}

// ---- 19 Nack

Bytes encode_nack(uint32_t token, uint32_t frame_id, std::span<const uint16_t> indices) {
    const size_t n = std::min(indices.size(), kMaxNackIndices);
    ByteWriter w = start_datagram(kNackHeadBytes + 2 * n, kKindNack, 0, token);
    w.put_u32(frame_id);
    w.put_u16(static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) w.put_u16(indices[i]);
    return w.take();
}

std::optional<Nack> decode_nack(ByteView datagram) {
    auto r = fields_of(datagram, kKindNack);
    if (!r) return std::nullopt;
    auto frame_id = r->get_u32();
    auto n = r->get_u16();
    if (!frame_id || !n) return std::nullopt;
    // The count is checked against what arrived before it sizes the list.
    if (uint64_t{*n} * 2 > r->remaining()) return std::nullopt;
    Nack nack{*frame_id, {}};
    nack.indices.reserve(*n);
    for (unsigned i = 0; i < *n; ++i) nack.indices.push_back(*r->get_u16());
    return nack;
}

// ---- 20 Ping

Bytes encode_ping(uint32_t token, const Ping& ping) {
    ByteWriter w = start_datagram(kPingBytes, kKindPing, 0, token);
    w.put_u64(ping.viewer_time_us);
    return w.take();
}

std::optional<Ping> decode_ping(ByteView datagram) {
    auto r = fields_of(datagram, kKindPing);
    if (!r) return std::nullopt;
    auto t = r->get_u64();
    if (!t) return std::nullopt;
    return Ping{*t};
}

// ---- 21 Pong

Bytes encode_pong(uint32_t token, const Pong& pong) {
    ByteWriter w = start_datagram(pong.host_recv_us ? kPongLongBytes : kPongShortBytes, kKindPong, 0, token);
    w.put_u64(pong.echo);
    if (pong.host_recv_us) w.put_u64(*pong.host_recv_us);
    w.put_u64(pong.host_send_us);
    return w.take();
}

std::optional<Pong> decode_pong(ByteView datagram) {
    auto r = fields_of(datagram, kKindPong);
    if (!r || datagram.size() < kPongShortBytes) return std::nullopt;
    Pong pong;
    pong.echo = *r->get_u64();
    if (datagram.size() >= kPongLongBytes) pong.host_recv_us = *r->get_u64();
    pong.host_send_us = *r->get_u64();
    return pong;
}

// ---- 22 FrameNotice

Bytes encode_frame_notice(uint32_t token, const FrameNotice& notice) {
    ByteWriter w = start_datagram(kFrameNoticeBytes, kKindFrameNotice, 0, token);
    w.put_u32(notice.last_sent);
    return w.take();
}

std::optional<FrameNotice> decode_frame_notice(ByteView datagram) {
    auto r = fields_of(datagram, kKindFrameNotice);
    if (!r) return std::nullopt;
    auto last_sent = r->get_u32();
    if (!last_sent) return std::nullopt;
    return FrameNotice{*last_sent};
}

// ---- 23 MouseDelta

Bytes encode_mouse_delta(uint32_t token, const MouseDelta& delta) {
    ByteWriter w = start_datagram(kMouseDeltaBytes, kKindMouseDelta, 0, token);
    w.put_u32(delta.seq);
    w.put_u16(static_cast<uint16_t>(delta.dx));
    w.put_u16(static_cast<uint16_t>(delta.dy));
    return w.take();
}

std::optional<MouseDelta> decode_mouse_delta(ByteView datagram) {
    auto r = fields_of(datagram, kKindMouseDelta);
    if (!r) return std::nullopt;
    auto seq = r->get_u32();
    auto dx = r->get_u16();
    auto dy = r->get_u16();
    if (!seq || !dx || !dy) return std::nullopt;
    return MouseDelta{*seq, static_cast<int16_t>(*dx), static_cast<int16_t>(*dy)};
}

// ---- 24 AudioPacket

Bytes encode_audio_packet(uint32_t token, const AudioPacket& p) {
    ByteWriter w = start_datagram(kAudioHeadBytes + p.samples.size(), kKindAudioPacket, 0, token);
    w.put_u32(p.seq);
    w.put_u64(p.capture_time_us);
    w.put_u32(p.sample_rate);
    w.put_u8(p.channels);
    w.put_u16(p.frames);
    w.put_bytes(p.samples);
    return w.take();
}

std::optional<AudioPacket> decode_audio_packet(ByteView datagram) {
    auto r = fields_of(datagram, kKindAudioPacket);
    if (!r) return std::nullopt;
    auto seq = r->get_u32();
    auto capture = r->get_u64();
    auto rate = r->get_u32();
    auto channels = r->get_u8();
    auto frames = r->get_u16();
    if (!seq || !capture || !rate || !channels || !frames) return std::nullopt;
    if (*channels == 0) return std::nullopt;
    ByteView samples = r->get_rest();
    if (samples.size() != uint64_t{*frames} * *channels * 2) return std::nullopt;
    return AudioPacket{*seq, *capture, *rate, *channels, *frames, samples};
}

// ---- 25 StatsReport

Bytes encode_stats_report(uint32_t token, const StatsReport& s) {
    ByteWriter w = start_datagram(kStatsReportBytes, kKindStatsReport, 0, token);
    w.put_u8(s.version);
    w.put_u8(s.flags);
    w.put_u16(s.interval_ms);
    for (const uint32_t* field : stats_report_u32_fields(s)) w.put_u32(*field);
    w.put_u16(s.max_decoder_lag);
    w.put_u16(s.max_batch);
    w.put_u32(s.large_expected);
    w.put_u32(s.large_lost);
    return w.take();
}

std::optional<StatsReport> decode_stats_report(ByteView datagram) {
    auto r = fields_of(datagram, kKindStatsReport);
    if (!r || datagram.size() < kStatsReportMinBytes) return std::nullopt;
    StatsReport s;
    s.version = *r->get_u8();
    if (s.version != 1 && s.version != 2) return std::nullopt;
    s.flags = *r->get_u8();
    s.interval_ms = *r->get_u16();
    for (uint32_t* field : stats_report_u32_fields(s)) *field = *r->get_u32();
    s.max_decoder_lag = *r->get_u16();
    s.max_batch = *r->get_u16();
    s.large_expected = r->get_u32().value_or(0);
    s.large_lost = r->get_u32().value_or(0);
    return s;
}

}  // namespace vesko
