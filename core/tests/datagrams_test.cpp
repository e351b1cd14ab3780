#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/protocol/datagrams.h"

using namespace vesko;

namespace {

constexpr uint32_t kToken = 0xA1B2C3D4;  // D4 C3 B2 A1 on the wire

// "53 4C 10 ..." → bytes; '|' separates fields for the reader and is skipped.
Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    EXPECT_EQ(high, -1) << "odd number of hex digits in " << text;
    return out;
}

Bytes truncated(Bytes b, size_t n) {
    b.resize(n);
    return b;
}
Bytes with_byte(Bytes b, size_t offset, uint8_t value) {
    b.at(offset) = value;
    return b;
}
Bytes with_u16(Bytes b, size_t offset, uint16_t value) {
    b.at(offset) = static_cast<uint8_t>(value);
    b.at(offset + 1) = static_cast<uint8_t>(value >> 8);
    return b;
}
Bytes padded(Bytes b, size_t extra, uint8_t fill = 0xEE) {
    b.insert(b.end(), extra, fill);
    return b;
}

// One encoder/decoder pair checked against bytes written from the layout tables.
struct ByteCase {
    std::string name;
    Bytes expected;
    Bytes encoded;
    bool decoded_equal;
};

template <class T>
ByteCase byte_case(std::string name, const T& value, Bytes encoded, std::optional<T> (*decode)(ByteView),
                   std::string_view expected) {
    auto decoded = decode(encoded);
    return {std::move(name), hex(expected), encoded, decoded && *decoded == value};
}

const Bytes kPayload = {0xAA, 0xBB, 0xCC};
const Bytes kSamples = {0x01, 0x00, 0xFF, 0xFF};  // left 1, right −1

Bytes fragment_bytes(const VideoFragment& f) {
    ByteWriter w;
    write_video_fragment(w, kToken, f);
    return w.take();
}

const VideoFragment kKeyFragment{kFragmentKeyframe, 0x01020304, 2, 3, 0x1122334455667788, kPayload};
const VideoFragment kEmptyFragment{0, 7, 0, 1, 0, {}};
const Nack kNack{0x0102, {1, 0x0203, 0xFFFF}};
const Nack kWholeFrameNack{0x0102, {}};
const Pong kShortPong{0x0102030405060708, std::nullopt, 0x1112131415161718};
const Pong kLongPong{0x0102030405060708, 0x2122232425262728, 0x1112131415161718};
const AudioPacket kAudio{1, 0x10, 48000, 2, 1, kSamples};

// Every u32 or u16 field holds the bytes of its own offsets, so the encoding of
// offsets 12 to 119 reads 0C 0D 0E ... 77.
const StatsReport kStats{
    .version = 2,
    .flags = kStatsClockValid | kStatsTearing,
    .interval_ms = 500,
    .seq = 0x0F0E0D0C,
    .last_delivered = 0x13121110,
    .rtt_min = 0x17161514,
    .rtt_p95 = 0x1B1A1918,
    .network_mean = 0x1F1E1D1C,
    .network_p95 = 0x23222120,
    .assembly_mean = 0x27262524,
    .assembly_p95 = 0x2B2A2928,
    .queue_mean = 0x2F2E2D2C,
    .queue_p95 = 0x33323130,
    .decode_mean = 0x37363534,
    .decode_p95 = 0x3B3A3938,
    .present_mean = 0x3F3E3D3C,
    .present_p95 = 0x43424140,
    .e2e_mean = 0x47464544,
    .e2e_p95 = 0x4B4A4948,
    .frames_assembled = 0x4F4E4D4C,
    .frames_presented = 0x53525150,
    .dropped_net = 0x57565554,
    .dropped_decoder = 0x5B5A5958,
    .nacks = 0x5F5E5D5C,
    .keyframe_requests = 0x63626160,
    .fragments_expected = 0x67666564,
    .fragments_lost = 0x6B6A6968,
    .max_decoder_lag = 0x6D6C,
    .max_batch = 0x6F6E,
    .large_expected = 0x73727170,
    .large_lost = 0x77767574,
};
constexpr std::string_view kStatsHex =
    "53 4C 19 00 D4 C3 B2 A1 | 02 | 05 | F4 01 |"
    "0C 0D 0E 0F | 10 11 12 13 | 14 15 16 17 | 18 19 1A 1B | 1C 1D 1E 1F |"
    "20 21 22 23 | 24 25 26 27 | 28 29 2A 2B | 2C 2D 2E 2F | 30 31 32 33 |"
    "34 35 36 37 | 38 39 3A 3B | 3C 3D 3E 3F | 40 41 42 43 | 44 45 46 47 |"
    "48 49 4A 4B | 4C 4D 4E 4F | 50 51 52 53 | 54 55 56 57 | 58 59 5A 5B |"
    "5C 5D 5E 5F | 60 61 62 63 | 64 65 66 67 | 68 69 6A 6B | 6C 6D | 6E 6F |"
    "70 71 72 73 | 74 75 76 77";

std::vector<ByteCase> byte_cases() {
    return {
        byte_case("VideoFragment keyframe", kKeyFragment, fragment_bytes(kKeyFragment), decode_video_fragment,
                  "53 4C 10 01 D4 C3 B2 A1 | 04 03 02 01 | 02 00 | 03 00 | 88 77 66 55 44 33 22 11 | AA BB CC"),
        byte_case("VideoFragment empty", kEmptyFragment, fragment_bytes(kEmptyFragment), decode_video_fragment,
                  "53 4C 10 00 D4 C3 B2 A1 | 07 00 00 00 | 00 00 | 01 00 | 00 00 00 00 00 00 00 00"),
        byte_case("ReceiverHello", ReceiverHello{0x0A0B0C0D}, encode_receiver_hello(kToken, {0x0A0B0C0D}),
                  decode_receiver_hello, "53 4C 11 00 D4 C3 B2 A1 | 0D 0C 0B 0A"),
        byte_case("MouseMove", MouseMove{1, 0xFFFF, 0x1234}, encode_mouse_move(kToken, {1, 0xFFFF, 0x1234}),
                  decode_mouse_move, "53 4C 12 00 D4 C3 B2 A1 | 01 00 00 00 | FF FF | 34 12"),
        byte_case("Nack", kNack, encode_nack(kToken, kNack), decode_nack,
                  "53 4C 13 00 D4 C3 B2 A1 | 02 01 00 00 | 03 00 | 01 00 03 02 FF FF"),
        byte_case("Nack whole frame", kWholeFrameNack, encode_nack(kToken, kWholeFrameNack), decode_nack,
                  "53 4C 13 00 D4 C3 B2 A1 | 02 01 00 00 | 00 00"),
        byte_case("Ping", Ping{0x0102030405060708}, encode_ping(kToken, {0x0102030405060708}), decode_ping,
                  "53 4C 14 00 D4 C3 B2 A1 | 08 07 06 05 04 03 02 01"),
        byte_case("Pong short", kShortPong, encode_pong(kToken, kShortPong), decode_pong,
                  "53 4C 15 00 D4 C3 B2 A1 | 08 07 06 05 04 03 02 01 | 18 17 16 15 14 13 12 11"),
        byte_case("Pong long", kLongPong, encode_pong(kToken, kLongPong), decode_pong,
                  "53 4C 15 00 D4 C3 B2 A1 | 08 07 06 05 04 03 02 01 | 28 27 26 25 24 23 22 21 |"
                  "18 17 16 15 14 13 12 11"),
        byte_case("FrameNotice", FrameNotice{120}, encode_frame_notice(kToken, {120}), decode_frame_notice,
                  "53 4C 16 00 D4 C3 B2 A1 | 78 00 00 00"),
        byte_case("MouseDelta", MouseDelta{5, -1, -32768}, encode_mouse_delta(kToken, {5, -1, -32768}),
                  decode_mouse_delta, "53 4C 17 00 D4 C3 B2 A1 | 05 00 00 00 | FF FF | 00 80"),
        byte_case("AudioPacket", kAudio, encode_audio_packet(kToken, kAudio), decode_audio_packet,
                  "53 4C 18 00 D4 C3 B2 A1 | 01 00 00 00 | 10 00 00 00 00 00 00 00 | 80 BB 00 00 | 02 | 01 00 |"
                  "01 00 FF FF"),
        byte_case("StatsReport", kStats, encode_stats_report(kToken, kStats), decode_stats_report, kStatsHex),
    };
}

// A valid datagram of every kind, with the decoder that accepts it.
struct KindCase {
    uint8_t kind;
    Bytes valid;
    std::function<bool(ByteView)> accepts;
};

template <class T>
std::function<bool(ByteView)> accepts(std::optional<T> (*decode)(ByteView)) {
    return [decode](ByteView d) { return decode(d).has_value(); };
}

std::vector<KindCase> kind_cases() {
    return {
        {kKindVideoFragment, fragment_bytes(kKeyFragment), accepts(decode_video_fragment)},
        {kKindReceiverHello, encode_receiver_hello(kToken, {9}), accepts(decode_receiver_hello)},
        {kKindMouseMove, encode_mouse_move(kToken, {1, 2, 3}), accepts(decode_mouse_move)},
        {kKindNack, encode_nack(kToken, kNack), accepts(decode_nack)},
        {kKindPing, encode_ping(kToken, {4}), accepts(decode_ping)},
        {kKindPong, encode_pong(kToken, kLongPong), accepts(decode_pong)},
        {kKindFrameNotice, encode_frame_notice(kToken, {5}), accepts(decode_frame_notice)},
        {kKindMouseDelta, encode_mouse_delta(kToken, {6, 7, 8}), accepts(decode_mouse_delta)},
        {kKindAudioPacket, encode_audio_packet(kToken, kAudio), accepts(decode_audio_packet)},
        {kKindStatsReport, encode_stats_report(kToken, kStats), accepts(decode_stats_report)},
    };
}

}  // namespace

TEST(Datagrams, EveryKindEncodesToItsLayoutAndDecodesBack) {
    for (const auto& c : byte_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.encoded, c.expected);
        EXPECT_TRUE(c.decoded_equal);
    }
}

TEST(Datagrams, SizesMatchTheKindTable) {
    const Bytes full_payload(kFragmentPayloadBytes, 0x5A);
    const Bytes samples(size_t{kAudioFramesPerPacket} * kAudioChannels * 2, 0);
    const AudioPacket packet{1, 2, kAudioSampleRate, kAudioChannels, kAudioFramesPerPacket, samples};
    const std::vector<uint16_t> many(kMaxNackIndices + 100, 1);
    struct Case {
        const char* name;
        size_t size;
        size_t expected;
    } cases[] = {
        {"full VideoFragment", fragment_bytes({0, 1, 0, 1, 0, full_payload}).size(), 1400},
        {"AudioPacket of 240 stereo frames", encode_audio_packet(kToken, packet).size(), 987},
        {"StatsReport", encode_stats_report(kToken, {}).size(), 120},
        // More indices than the viewer ever sends are cut to 600 with a matching count.
        {"largest Nack", encode_nack(kToken, 1, many).size(), 1214},
    };
    for (const auto& c : cases) EXPECT_EQ(c.size, c.expected) << c.name;
    EXPECT_EQ(decode_nack(encode_nack(kToken, 1, many))->indices.size(), kMaxNackIndices);
    EXPECT_EQ(decode_audio_packet(encode_audio_packet(kToken, packet)), packet);
}

TEST(Datagrams, EachDecoderTakesOnlyItsOwnKindWithTheMagic) {
    const auto cases = kind_cases();
    for (const auto& decoder : cases) {
        SCOPED_TRACE(testing::Message() << "decoder of kind " << int(decoder.kind));
        EXPECT_TRUE(decoder.accepts(decoder.valid));
        EXPECT_FALSE(decoder.accepts({}));
        EXPECT_FALSE(decoder.accepts(truncated(decoder.valid, 7)));
        EXPECT_FALSE(decoder.accepts(with_byte(decoder.valid, 0, 0x54)));
        EXPECT_FALSE(decoder.accepts(with_byte(decoder.valid, 1, 0x4D)));
        for (uint8_t other : {uint8_t{0x30}, uint8_t{0x31}, uint8_t{15}, uint8_t{26}})
            EXPECT_FALSE(decoder.accepts(with_byte(decoder.valid, 2, other)));
        for (const auto& datagram : cases)
            if (datagram.kind != decoder.kind) {
                EXPECT_FALSE(decoder.accepts(datagram.valid)) << "datagram of kind " << int(datagram.kind);
            }
        // The header itself is read the same for every kind.
        auto header = read_datagram_header(decoder.valid);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->kind, decoder.kind);
        EXPECT_EQ(header->token, kToken);
    }
}

TEST(Datagrams, ReceiverChecksOnLengthsCountsAndVersions) {
    const Bytes fragment_head = fragment_bytes(kEmptyFragment);  // 24 bytes, index 0 of 1
    const Bytes full_fragment = padded(fragment_head, kFragmentPayloadBytes);
    const Bytes nack = encode_nack(kToken, kNack);  // n = 3 at offset 12
    const Bytes whole_nack = encode_nack(kToken, kWholeFrameNack);
    const Bytes audio = encode_audio_packet(kToken, kAudio);  // channels at 24, frames at 25
    const Bytes audio_head = truncated(audio, kAudioHeadBytes);
    const Bytes stats = encode_stats_report(kToken, kStats);
    const Bytes pong = encode_pong(kToken, kLongPong);
    const auto video = accepts(decode_video_fragment);
    const auto nacks = accepts(decode_nack);
    const auto audios = accepts(decode_audio_packet);
    const auto reports = accepts(decode_stats_report);

    struct Case {
        const char* name;
        Bytes datagram;
        std::function<bool(ByteView)> accepts;
        bool accepted;
    } cases[] = {
        {"fragment of 23 bytes", truncated(fragment_head, 23), video, false},
        {"empty frame's fragment", fragment_head, video, true},
        {"fragment index equal to count", with_byte(fragment_head, 12, 1), video, false},
        {"fragment count 0", with_byte(fragment_head, 14, 0), video, false},
        {"fragment index 65535 of 65535", with_u16(with_u16(fragment_head, 12, 0xFFFF), 14, 0xFFFF), video, false},
        {"fragment index 65534 of 65535", with_u16(with_u16(fragment_head, 12, 0xFFFE), 14, 0xFFFF), video, true},
        {"fragment with 1376 payload bytes", full_fragment, video, true},
        {"fragment with 1377 payload bytes", padded(full_fragment, 1), video, false},
        {"ReceiverHello of the header alone", truncated(encode_receiver_hello(kToken, {9}), 8),
         accepts(decode_receiver_hello), true},
        {"MouseMove of 15 bytes", truncated(encode_mouse_move(kToken, {1, 2, 3}), 15), accepts(decode_mouse_move),
         false},
        {"Nack of 13 bytes", truncated(whole_nack, 13), nacks, false},
        {"Nack with n = 3 and two indices", truncated(nack, nack.size() - 2), nacks, false},
        {"Nack with n = 3 and one byte short", truncated(nack, nack.size() - 1), nacks, false},
        {"Nack with n = 65535 and no indices", with_u16(whole_nack, 12, 0xFFFF), nacks, false},
        {"Nack with bytes after its indices", padded(nack, 1), nacks, true},
        {"Ping of 15 bytes", truncated(encode_ping(kToken, {4}), 15), accepts(decode_ping), false},
        {"Pong of 16 bytes", truncated(pong, 16), accepts(decode_pong), false},
        {"Pong of 23 bytes", truncated(pong, 23), accepts(decode_pong), false},
        {"FrameNotice of 11 bytes", truncated(encode_frame_notice(kToken, {5}), 11), accepts(decode_frame_notice),
         false},
        {"MouseDelta of 15 bytes", truncated(encode_mouse_delta(kToken, {6, 7, 8}), 15), accepts(decode_mouse_delta),
         false},
        {"AudioPacket of 26 bytes", truncated(audio, 26), audios, false},
        {"AudioPacket with a sample byte too many", padded(audio, 1), audios, false},
        {"AudioPacket with a sample byte missing", truncated(audio, audio.size() - 1), audios, false},
        {"AudioPacket with 0 channels", with_byte(audio, 24, 0), audios, false},
        {"AudioPacket of 0 frames and no samples", with_byte(audio_head, 25, 0), audios, true},
        {"AudioPacket claiming 65535 frames of 255 channels", with_u16(with_byte(audio, 24, 0xFF), 25, 0xFFFF), audios,
         false},
        {"StatsReport of 111 bytes", truncated(stats, 111), reports, false},
        {"StatsReport of 112 bytes", truncated(stats, 112), reports, true},
        {"StatsReport version 0", with_byte(stats, 8, 0), reports, false},
        {"StatsReport version 1", with_byte(stats, 8, 1), reports, true},
        {"StatsReport version 3", with_byte(stats, 8, 3), reports, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.accepts(c.datagram), c.accepted) << c.name;
}

TEST(Datagrams, DecodedFieldsOfShortAndLongForms) {
    const Bytes pong = encode_pong(kToken, kLongPong);
    const Pong short_form{kLongPong.echo, std::nullopt, *kLongPong.host_recv_us};  // offset 16 read as host_send_us
    EXPECT_EQ(decode_pong(truncated(pong, 24)), short_form);
    EXPECT_EQ(decode_pong(truncated(pong, 31)), short_form);
    EXPECT_EQ(decode_pong(padded(pong, 4)), kLongPong);

    EXPECT_EQ(decode_receiver_hello(truncated(encode_receiver_hello(kToken, {9}), 8)), ReceiverHello{0});

    const Bytes stats = encode_stats_report(kToken, kStats);
    StatsReport v1 = kStats;
    v1.large_expected = 0;
    v1.large_lost = 0;
    EXPECT_EQ(decode_stats_report(truncated(stats, 112)), v1);
    v1.large_expected = kStats.large_expected;
    EXPECT_EQ(decode_stats_report(truncated(stats, 119)), v1);

    // The flags byte of a fragment travels whole; only bit 0 means keyframe.
    auto f = decode_video_fragment(with_byte(fragment_bytes(kKeyFragment), 3, 0xFE));
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->keyframe());
    EXPECT_TRUE(decode_video_fragment(fragment_bytes(kKeyFragment))->keyframe());
}

TEST(Datagrams, FragmentArithmetic) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    constexpr uint64_t kLargestFrame = uint64_t{kMaxFragmentCount} * kFragmentPayloadBytes;
    struct Case {
        uint64_t frame_len;
        std::optional<uint16_t> count;
        uint64_t last_payload;
    } cases[] = {
        {0, 1, 0},
        {1, 1, 1},
        {1376, 1, 1376},
        {1377, 2, 1},
        {3000, 3, 248},
        {kLargestFrame, 65535, 1376},
        {kLargestFrame + 1, std::nullopt, 0},
        // A length near 2^64 must not wrap into a small count.
        {kMax, std::nullopt, 0},
        {kMax - 1374, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame_len);
        EXPECT_EQ(fragments_for_frame(c.frame_len), c.count);
        if (!c.count) continue;
        EXPECT_EQ(fragment_payload_size(c.frame_len, *c.count - 1u), c.last_payload);
        EXPECT_EQ(fragment_payload_size(c.frame_len, *c.count), 0u);
        EXPECT_EQ(reassembled_length(*c.count, c.last_payload), c.frame_len);
    }
    // Indices far past the end give nothing, however the product would wrap.
    EXPECT_EQ(fragment_payload_size(3000, kMax), 0u);
    EXPECT_EQ(fragment_payload_size(kMax, kMax / 1376 + 1), 0u);
    EXPECT_EQ(fragment_payload_size(kMax, kMax / 1376), kMax % 1376);
    EXPECT_EQ(reassembled_length(0, 100), 0u);
    EXPECT_EQ(reassembled_length(2, 5000), 2752u);  // never past the frame buffer
    EXPECT_EQ(frame_buffer_bytes(65535), 90'176'160u);
}

TEST(Datagrams, FrameSurvivesFragmentingAndReassembly) {
    Bytes frame(3000);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint16_t count = *fragments_for_frame(frame.size());
    ASSERT_EQ(count, 3);

    ByteWriter scratch = writer_with_capacity(kMaxVideoFragmentBytes);
    const uint8_t* storage = scratch.bytes().data();
    Bytes rebuilt(frame_buffer_bytes(count));
    uint64_t last_len = 0;
    const size_t expected_sizes[] = {1400, 1400, 272};
    for (uint16_t i = 0; i < count; ++i) {
        scratch.bytes().clear();
        write_video_fragment(scratch, kToken, {kFragmentKeyframe, 42, i, count, 99, fragment_payload(frame, i)});
        EXPECT_EQ(scratch.size(), expected_sizes[i]);
        EXPECT_EQ(scratch.bytes().data(), storage) << "the scratch datagram was reallocated";
        auto f = decode_video_fragment(scratch.bytes());
        ASSERT_TRUE(f);
        EXPECT_EQ(f->fragment_index, i);
        EXPECT_EQ(f->fragment_count, count);
        std::ranges::copy(f->payload, rebuilt.begin() + f->fragment_index * kFragmentPayloadBytes);
        if (i == count - 1) last_len = f->payload.size();
    }
    rebuilt.resize(reassembled_length(count, last_len));
    EXPECT_EQ(rebuilt, frame);
}

TEST(Datagrams, MouseMoveIsUsedOnlyWhenNewer) {
    struct Case {
        uint32_t last;
        uint32_t seq;
        bool newer;
    } cases[] = {
        {5, 7, true},
        {7, 6, false},
        {7, 7, false},
        {0, 0, false},  // a first move with seq 0 after the target was installed
        {0, 1, true},
        {0xFFFFFFFF, 0, true},
        {10, 10 + 0x80000000u, true},
        {10, 10 + 0x80000001u, false},
        {0x90000000u, 0x10000000u, true},  // 0x80000000 ahead across the wrap
    };
    for (const auto& c : cases)
        EXPECT_EQ(mouse_seq_is_newer(c.seq, c.last), c.newer) << "last " << c.last << " seq " << c.seq;
}
