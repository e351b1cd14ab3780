// The media datagrams of a running session, kinds 16 to 25: one record per
// kind, its encoder and its decoder, and the arithmetic that cuts an encoded
// frame into fragments and puts it back together.
//
// Every datagram opens with the 8-byte header of wire.h; the fields follow at
// offset 8, little-endian. Encoders write the header with the session token
// and the kind's flags (0 for every kind but VideoFragment).
//
// Decoders take the whole datagram as received and apply the checks of the
// kind's receiver (the viewer for 16, 21, 22 and 24; the host for 17, 18, 19,
// 20, 23 and 25). They return std::nullopt for a datagram the receiver ignores:
// shorter than 8 bytes, without the magic, of another kind, or whose fields are
// missing or inconsistent. Comparing the token with the session's, checking the
// source address and the receiver's state (telemetry, sequence history) is the
// caller's part; the header is read with read_datagram_header for that. Bytes
// after a kind's fields are ignored unless the kind says otherwise. A decoded
// record may borrow from the datagram (payload, samples): it is valid as long as
// the receive buffer is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/protocol/wire.h"

namespace vesko {

inline constexpr uint8_t kKindVideoFragment = 16;
inline constexpr uint8_t kKindReceiverHello = 17;
inline constexpr uint8_t kKindMouseMove = 18;
inline constexpr uint8_t kKindNack = 19;
inline constexpr uint8_t kKindPing = 20;
inline constexpr uint8_t kKindPong = 21;
inline constexpr uint8_t kKindFrameNotice = 22;
inline constexpr uint8_t kKindMouseDelta = 23;
inline constexpr uint8_t kKindAudioPacket = 24;
inline constexpr uint8_t kKindStatsReport = 25;

// Both receive loops read into a buffer of this size; a longer datagram is a
// failed receive.
inline constexpr size_t kDatagramBufferBytes = 2048;

// Datagram sizes in bytes, header included.
inline constexpr size_t kVideoFragmentHeadBytes = 24;
inline constexpr size_t kFragmentPayloadBytes = 1376;
inline constexpr size_t kMaxVideoFragmentBytes = kVideoFragmentHeadBytes + kFragmentPayloadBytes;  // 1400
inline constexpr size_t kReceiverHelloBytes = 12;
inline constexpr size_t kMouseMoveBytes = 16;
inline constexpr size_t kNackHeadBytes = 14;
inline constexpr size_t kPingBytes = 16;
inline constexpr size_t kPongShortBytes = 24;
inline constexpr size_t kPongLongBytes = 32;
inline constexpr size_t kFrameNoticeBytes = 12;
inline constexpr size_t kMouseDeltaBytes = 16;
inline constexpr size_t kAudioHeadBytes = 27;
inline constexpr size_t kStatsReportBytes = 120;
// Version 1 reports end before large_expected; the host takes both versions.
inline constexpr size_t kStatsReportMinBytes = 112;

// A frame needing more fragments than this is not sent.
inline constexpr uint32_t kMaxFragmentCount = 65535;
// The viewer never names more fragments than this in one Nack (1214 bytes).
inline constexpr size_t kMaxNackIndices = 600;

// VideoFragment flags.
inline constexpr uint8_t kFragmentKeyframe = 0x01;

// StatsReport flags.
inline constexpr uint8_t kStatsClockValid = 0x01;
inline constexpr uint8_t kStatsVsync = 0x02;
inline constexpr uint8_t kStatsTearing = 0x04;
inline constexpr uint8_t kStatsReportVersion = 2;

// The sound the host sends: 5 ms of 48 kHz stereo 16-bit per AudioPacket.
inline constexpr uint32_t kAudioSampleRate = 48000;
inline constexpr uint8_t kAudioChannels = 2;
inline constexpr uint16_t kAudioFramesPerPacket = 240;
inline constexpr size_t kAudioPacketBytes =
    kAudioHeadBytes + size_t{kAudioFramesPerPacket} * kAudioChannels * 2;  // 987

// ---- Fragment arithmetic. Frame lengths and offsets are 64-bit so that no
// product of wire fields can wrap before it is compared or sizes a buffer.

// max(1, ceil(frame_len / 1376)); none when that exceeds kMaxFragmentCount.
std::optional<uint16_t> fragments_for_frame(uint64_t frame_len);
// Payload bytes of fragment index of a frame of frame_len bytes; 0 past the end.
uint64_t fragment_payload_size(uint64_t frame_len, uint64_t index);
// Bytes index × 1376 up to min((index + 1) × 1376, frame length); empty past the end.
ByteView fragment_payload(ByteView frame, uint64_t index);
// The receiver's frame buffer for count fragments: count × 1376 bytes (at most
// 65535 × 1376, about 90 MB).
inline uint64_t frame_buffer_bytes(uint16_t count) { return uint64_t{count} * kFragmentPayloadBytes; }
// The rebuilt frame's length: (count − 1) × 1376 + last_len, never more than the
// frame buffer; 0 for count 0.
uint64_t reassembled_length(uint16_t count, uint64_t last_len);

// ---- Kind 16, host → viewer: one fragment of an encoded frame.
struct VideoFragment {
    uint8_t flags = 0;  // kFragmentKeyframe
    uint32_t frame_id = 0;
    uint16_t fragment_index = 0;
    uint16_t fragment_count = 0;
    uint64_t capture_time_us = 0;  // host now_micros
    ByteView payload;              // at most 1376 bytes

    bool keyframe() const { return (flags & kFragmentKeyframe) != 0; }
    friend bool operator==(const VideoFragment& a, const VideoFragment& b) {
        return a.flags == b.flags && a.frame_id == b.frame_id && a.fragment_index == b.fragment_index &&
               a.fragment_count == b.fragment_count && a.capture_time_us == b.capture_time_us &&
               std::ranges::equal(a.payload, b.payload);
    }
};
// Appends the whole datagram to out. The host keeps one writer as its scratch
// datagram (clear its bytes() before each fragment): after the first fragment
// nothing is allocated, and the payload is copied once, straight from the frame.
void write_video_fragment(ByteWriter& out, uint32_t token, const VideoFragment& fragment);
// At least 24 bytes, fragment_index < fragment_count, payload (the rest of the
// datagram) at most 1376 bytes.
std::optional<VideoFragment> decode_video_fragment(ByteView datagram);

// ---- Kind 17, viewer → host: where to send media, and how far the viewer got.
struct ReceiverHello {
    uint32_t last_delivered = 0;  // 0 before the first frame

    bool operator==(const ReceiverHello&) const = default;
};
Bytes encode_receiver_hello(uint32_t token, const ReceiverHello& hello);
// The host needs nothing beyond the header; last_delivered reads 0 when absent.
std::optional<ReceiverHello> decode_receiver_hello(ByteView datagram);

// ---- Kind 18, viewer → host (input socket): absolute pointer position.
struct MouseMove {
    uint32_t seq = 0;  // one counter with MouseDelta, the first datagram carries 1
    uint16_t x = 0;    // 0 ..= 65535 across the streamed display
    uint16_t y = 0;

    bool operator==(const MouseMove&) const = default;
};
Bytes encode_mouse_move(uint32_t token, const MouseMove& move);
// At least 16 bytes. Whether it is newer than the last one is mouse_seq_is_newer.
std::optional<MouseMove> decode_mouse_move(ByteView datagram);
// The host uses a MouseMove only when (seq − last) mod 2^32 lies in 1 ..= 0x80000000.
inline bool mouse_seq_is_newer(uint32_t seq, uint32_t last) {
    const uint32_t ahead = seq - last;
    return ahead >= 1 && ahead <= 0x8000'0000u;
}

// ---- Kind 19, viewer → host: fragments to send again.
struct Nack {
    uint32_t frame_id = 0;
    std::vector<uint16_t> indices;  // ascending; empty asks for the whole frame

    bool operator==(const Nack&) const = default;
};
// Writes at most the first kMaxNackIndices indices, with the count of those written.
Bytes encode_nack(uint32_t token, uint32_t frame_id, std::span<const uint16_t> indices);
inline Bytes encode_nack(uint32_t token, const Nack& nack) { return encode_nack(token, nack.frame_id, nack.indices); }
// At least 14 bytes and all n indices present (14 + 2 × n bytes), else the whole
// Nack is ignored. n is not limited beyond what the datagram holds.
std::optional<Nack> decode_nack(ByteView datagram);

// ---- Kind 20, viewer → host: clock probe.
struct Ping {
    uint64_t viewer_time_us = 0;

    bool operator==(const Ping&) const = default;
};
Bytes encode_ping(uint32_t token, const Ping& ping);
// At least 16 bytes.
std::optional<Ping> decode_ping(ByteView datagram);

// ---- Kind 21, host → viewer: the answer to a Ping. The long form (32 bytes,
// sessions with telemetry) carries host_recv_us; the short form (24 bytes) not.
struct Pong {
    uint64_t echo = 0;  // bytes 8 ..= 15 of the Ping, unchanged
    std::optional<uint64_t> host_recv_us;
    uint64_t host_send_us = 0;

    bool operator==(const Pong&) const = default;
};
Bytes encode_pong(uint32_t token, const Pong& pong);
// At least 24 bytes; 32 or more is the long form. The length alone tells them apart.
std::optional<Pong> decode_pong(ByteView datagram);

// ---- Kind 22, host → viewer: the last frame sent, repeated while video is idle.
struct FrameNotice {
    uint32_t last_sent = 0;

    bool operator==(const FrameNotice&) const = default;
};
Bytes encode_frame_notice(uint32_t token, const FrameNotice& notice);
// At least 12 bytes.
std::optional<FrameNotice> decode_frame_notice(ByteView datagram);

// ---- Kind 23, viewer → host (input socket): relative pointer motion in mouse counts.
struct MouseDelta {
    uint32_t seq = 0;  // the MouseMove counter; the host does not check it
    int16_t dx = 0;
    int16_t dy = 0;

    bool operator==(const MouseDelta&) const = default;
};
Bytes encode_mouse_delta(uint32_t token, const MouseDelta& delta);
// At least 16 bytes.
std::optional<MouseDelta> decode_mouse_delta(ByteView datagram);

// ---- Kind 24, host → viewer: a packet of sound.
struct AudioPacket {
    uint32_t seq = 0;
    uint64_t capture_time_us = 0;  // host clock; the viewer does not use it
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
    uint16_t frames = 0;
    ByteView samples;  // frames × channels i16 little-endian, interleaved, left first

    friend bool operator==(const AudioPacket& a, const AudioPacket& b) {
        return a.seq == b.seq && a.capture_time_us == b.capture_time_us && a.sample_rate == b.sample_rate &&
               a.channels == b.channels && a.frames == b.frames && std::ranges::equal(a.samples, b.samples);
    }
};
// The samples are written as given; they should hold frames × channels × 2 bytes,
// or the viewer ignores the packet.
Bytes encode_audio_packet(uint32_t token, const AudioPacket& packet);
// At least 27 bytes, channels ≠ 0, and exactly frames × channels × 2 bytes after
// offset 27. sample_rate is not checked.
std::optional<AudioPacket> decode_audio_packet(ByteView datagram);

// ---- Kind 25, viewer → host: the viewer's statistics of the last interval.
// Times are microseconds; the counters from frames_assembled on are cumulative.
struct StatsReport {
    uint8_t version = kStatsReportVersion;
    uint8_t flags = 0;  // kStatsClockValid, kStatsVsync, kStatsTearing
    uint16_t interval_ms = 0;
    uint32_t seq = 0;
    uint32_t last_delivered = 0;
    uint32_t rtt_min = 0;
    uint32_t rtt_p95 = 0;
    uint32_t network_mean = 0;
    uint32_t network_p95 = 0;
    uint32_t assembly_mean = 0;
    uint32_t assembly_p95 = 0;
    uint32_t queue_mean = 0;
    uint32_t queue_p95 = 0;
    uint32_t decode_mean = 0;
    uint32_t decode_p95 = 0;
    uint32_t present_mean = 0;
    uint32_t present_p95 = 0;
    uint32_t e2e_mean = 0;
    uint32_t e2e_p95 = 0;
    uint32_t frames_assembled = 0;
    uint32_t frames_presented = 0;
    uint32_t dropped_net = 0;
    uint32_t dropped_decoder = 0;
    uint32_t nacks = 0;
    uint32_t keyframe_requests = 0;
    uint32_t fragments_expected = 0;
    uint32_t fragments_lost = 0;
    uint16_t max_decoder_lag = 0;
    uint16_t max_batch = 0;
    uint32_t large_expected = 0;
    uint32_t large_lost = 0;

    bool operator==(const StatsReport&) const = default;
};
// Always the 120-byte layout.
Bytes encode_stats_report(uint32_t token, const StatsReport& report);
// At least 112 bytes and version 1 or 2; large_expected and large_lost read 0
// when the datagram ends before them. Whether the session runs telemetry is the
// caller's check.
std::optional<StatsReport> decode_stats_report(ByteView datagram);

// The header of any datagram: none when it is shorter than 8 bytes or lacks the magic.
std::optional<UdpHeader> read_datagram_header(ByteView datagram);

}  // namespace vesko
