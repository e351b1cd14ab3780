#include "core/viewer/media_receive.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/saturate.h"

namespace vesko {

std::atomic<uint64_t> udp_rx_heartbeat{0};

namespace {

// Loss-recovery timing, microseconds (the NACK pass and the head-of-line check).
constexpr uint64_t kSrttFloorUs = 1000;
constexpr uint64_t kRetryMinUs = 4000;
constexpr uint64_t kRetryMaxUs = 60'000;
constexpr uint64_t kYoungMinUs = 3000;
// The missing rest of the newest frame is asked for once the stream has been
// silent for longer than this (real time): a socket wait that ended empty. On the
// receive clock a silence never shows as more than one step, so idle alone never
// reaches young after a frame's last datagram. A fragment held back by reordering
// on a LAN comes well within it.
constexpr uint64_t kTailSettleUs = kReceiveWaitUs;
// An empty slot older than this is asked for whole. The host sends frames in
// order from one socket, so a frame that a later one overtook completely is
// lost, not late: it gets the one pass a hole within a frame gets. Measured
// with 2999 µs, every frame after a burst that took whole frames waited those
// 3 ms, which doubled the p99 at 1 % loss in bursts of 5.
constexpr uint64_t kWholeFrameNackAgeUs = 999;
constexpr uint64_t kRtxSampleMaxUs = 100'000;
constexpr uint64_t kHeadMaxAgeUs = 400'000;
constexpr uint32_t kBigFrameFragments = 80;  // above this a head frame gets the keyframe hold

// Timers, microseconds of real time.
constexpr uint64_t kPingTelemetryUs = 50'000;
constexpr uint64_t kPingPlainUs = 200'000;
constexpr uint64_t kHelloEarlyUs = 50'000;  // until the first fragment
constexpr uint64_t kHelloSteadyUs = 1'000'000;
constexpr uint64_t kReportSpacingUs = 500'000;
constexpr uint64_t kStartupKeyframeAfterFragmentUs = 200'000;
constexpr uint64_t kStartupKeyframeAfterActivityUs = 50'000;

uint64_t sat_add(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t k) {
    return a > std::numeric_limits<uint64_t>::max() / k ? std::numeric_limits<uint64_t>::max() : a * k;
}
uint8_t sat_inc(uint8_t v) { return v == std::numeric_limits<uint8_t>::max() ? v : static_cast<uint8_t>(v + 1); }

bool is_large(uint32_t count) { return count > kLargeFrameFragments; }

}  // namespace

MediaReceiver::MediaReceiver(ReceiverConfig config, std::shared_ptr<SessionStats> stats,
                             std::shared_ptr<AudioJitterBuffer> audio, Sender<VideoFrame> frames,
                             ReceiverOutput& output)
    : config_(config), stats_(std::move(stats)), audio_(std::move(audio)), frames_(std::move(frames)), output_(output) {
    assert(stats_);
}

// ---- Clocks

void MediaReceiver::advance_receive_clock(uint64_t now_us) {
    if (last_datagram_us_ == 0) {
        rx_clock_us_ = now_us;
    } else {
        rx_clock_us_ += std::min(sat_sub(now_us, last_datagram_us_), kReceiveWaitUs);
    }
    last_datagram_us_ = now_us;
}

uint64_t MediaReceiver::receive_clock(uint64_t now_us) const {
    if (last_datagram_us_ == 0) return now_us;
    return rx_clock_us_ + std::min(sat_sub(now_us, last_datagram_us_), kReceiveWaitUs);
}

// ---- Sending

void MediaReceiver::send_receiver_hello(uint64_t now_us) {
    last_hello_us_ = now_us;
    output_.send_to_host(encode_receiver_hello(config_.token, ReceiverHello{last_delivered_}));
}

void MediaReceiver::send_ping(uint64_t now_us) {
    last_ping_us_ = now_us;
    output_.send_to_host(encode_ping(config_.token, Ping{now_us}));
}

void MediaReceiver::start(uint64_t now_us) {
    if (stats_->decoder_attached.load()) {
        hello_started_ = true;
        send_receiver_hello(now_us);
    }
    send_ping(now_us);
    last_report_us_ = now_us;
    last_tick_us_ = now_us;
    newest_us_ = now_us;
}

// ---- Datagrams

void MediaReceiver::on_datagram(ByteView datagram, uint64_t now_us) {
    const auto header = read_datagram_header(datagram);
    if (!header || header->token != config_.token) return;
    advance_receive_clock(now_us);
    switch (header->kind) {
        case kKindVideoFragment: on_video_fragment(datagram, header->flags, now_us); break;
        case kKindPong: on_pong(datagram, now_us); break;
        case kKindFrameNotice: on_frame_notice(datagram, now_us); break;
        case kKindAudioPacket: on_audio(datagram); break;
        default: break;
    }
}

bool MediaReceiver::drop_simulated() {
    if (drop_run_left_ > 0) {
        --drop_run_left_;
        ++loss_.dropped_simulated;
        return true;
    }
    const double fraction = config_.drop_fraction;
    // Written so that a not-a-number fraction still advances the generator (and drops nothing).
    if (fraction <= 0.0) return false;
    uint64_t x = config_.drop_rng;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    config_.drop_rng = x;
    const double r = static_cast<double>(x % 1'000'000) / 1'000'000.0;
    // A run of `burst` starts where a single loss would, burst times less often.
    const uint32_t burst = std::max<uint32_t>(config_.drop_burst, 1);
    if (!(fraction > r * burst)) return false;
    drop_run_left_ = burst - 1;
    ++loss_.dropped_simulated;
    return true;
}

// ---- Frame ids

std::optional<uint32_t> MediaReceiver::next_frame() const {
    if (!next_frame_) return std::nullopt;
    return static_cast<uint32_t>(*next_frame_);
}

// The key of a frame id, placed by its serial distance from the newest frame
// received; none for an id before the stream's start or further ahead than the
// host can have come since that frame.
std::optional<uint64_t> MediaReceiver::place_frame_id(uint32_t id, uint64_t now_us) const {
    const auto ahead = static_cast<int32_t>(id - static_cast<uint32_t>(newest_key_));
    if (ahead < 0) {
        const auto behind = static_cast<uint64_t>(-static_cast<int64_t>(ahead));
        if (behind > newest_key_) return std::nullopt;
        return newest_key_ - behind;
    }
    const uint64_t believable = kFramesAheadSlack + sat_sub(now_us, newest_us_) / kFastestFrameUs;
    if (static_cast<uint64_t>(ahead) > believable) return std::nullopt;
    return newest_key_ + static_cast<uint64_t>(ahead);
}

// The slot of key, unless it is gone or delivery has moved past it: making
// room for a frame may evict slots and move next_frame on.
FrameSlot* MediaReceiver::live_slot(uint64_t key) {
    if (before_next_frame(key)) return nullptr;
    auto it = slots_.find(key);
    return it == slots_.end() ? nullptr : &it->second;
}

void MediaReceiver::on_video_fragment(ByteView datagram, uint8_t flags, uint64_t now_us) {
    if (drop_simulated()) return;
    const auto fragment = decode_video_fragment(datagram);
    if (!fragment) return;
    const auto key = place_frame_id(fragment->frame_id, now_us);
    if (!key || before_next_frame(*key)) return;

    note_fragment(*key, now_us);
    const uint64_t rx = receive_clock(now_us);
    FrameSlot* slot = open_slot(*key, now_us, rx);
    if (slot == nullptr) return;
    std::optional<uint64_t> rtx_candidate;
    if (slot->count == 0) {
        slot = size_slot(*key, fragment->fragment_count, rx, rtx_candidate);
        if (slot == nullptr) return;
    }
    // index < count was checked by the decoder, and count equals the slot's, so
    // every per-fragment array holds index.
    const uint16_t index = fragment->fragment_index;
    if (fragment->fragment_count != slot->count || slot->received[index] != 0) return;

    store_fragment(*slot, *fragment, flags, rx);
    sample_retransmission(*slot, index, rx, rtx_candidate);
    if (slot->complete()) deliver_frames(now_us);
}

void MediaReceiver::note_fragment(uint64_t key, uint64_t now_us) {
    if (first_fragment_us_ == 0) first_fragment_us_ = now_us;
    if (first_activity_us_ == 0) first_activity_us_ = now_us;
    max_seen_ = std::max(max_seen_, key);
    if (key > newest_key_) {
        newest_key_ = key;
        newest_us_ = now_us;
    }
}

// The frame's slot, made empty when it has none yet.
FrameSlot* MediaReceiver::open_slot(uint64_t key, uint64_t now_us, uint64_t rx) {
    if (auto it = slots_.find(key); it != slots_.end()) return &it->second;
    FrameSlot fresh;
    fresh.created_us = now_us;
    fresh.first_rx_us = rx;
    slots_.emplace(key, std::move(fresh));
    // A flood of frame ids must not grow the map between ticks, nor before
    // the decoder is attached (the tick's prune waits for it).
    prune();
    return live_slot(key);
}

// The first fragment of a frame gives its slot the fragment count and the
// buffers; none when the budget has no room for it (or making room removed it).
FrameSlot* MediaReceiver::size_slot(uint64_t key, uint16_t count, uint64_t rx, std::optional<uint64_t>& rtx_candidate) {
    const uint64_t bytes = frame_buffer_bytes(count);
    if (!make_room_for(key, bytes)) return nullptr;
    FrameSlot* slot = live_slot(key);
    if (slot == nullptr) return nullptr;
    slot->count = count;
    slot->received.assign(count, 0);
    slot->counted_lost.assign(count, slot->whole_nacked ? 1 : 0);
    slot->accounted = slot->whole_nacked ? count : 0;
    slot->data = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    slot->data_bytes = bytes;
    slot->nack_time_us.assign(count, 0);
    slot->nack_count.assign(count, 0);
    slot->nack_due.reset(count);
    buffer_bytes_ += bytes;
    stats_->report_fragments_expected += count;
    if (is_large(count)) stats_->report_large_expected += count;
    if (slot->whole_nacked) {
        // A frame asked for as a whole counts every fragment as lost, once.
        stats_->report_fragments_lost += count;
        if (is_large(count)) stats_->report_large_lost += count;
    }
    if (slot->last_nack_us != 0) rtx_candidate = sat_sub(rx, slot->last_nack_us);
    return slot;
}

void MediaReceiver::store_fragment(FrameSlot& slot, const VideoFragment& fragment, uint8_t flags, uint64_t rx) {
    const uint16_t index = fragment.fragment_index;
    const size_t payload = fragment.payload.size();
    slot.received[index] = 1;
    if (slot.counted_lost[index] == 0) slot.accounted += 1;
    slot.received_count += 1;
    slot.nack_due.settle(index);
    slot.high_water = std::max<uint16_t>(slot.high_water, static_cast<uint16_t>(index + 1));
    slot.last_rx_us = rx;
    slot.keyframe = (flags & kFragmentKeyframe) != 0;
    slot.capture_us = fragment.capture_time_us;
    const uint64_t offset = uint64_t{index} * kFragmentPayloadBytes;
    std::copy(fragment.payload.begin(), fragment.payload.end(), slot.data.get() + offset);
    if (index == slot.count - 1) {
        slot.last_len = payload;
    } else if (payload < kFragmentPayloadBytes) {
        // A short fragment before the last leaves a hole that the frame's bytes
        // still span; it reads as zeros, never as what the buffer held before.
        std::fill(slot.data.get() + offset + payload, slot.data.get() + offset + kFragmentPayloadBytes, uint8_t{0});
    }
    stats_->bytes_received += payload;
}

// A fragment named in a Nack, or the first of a frame asked for as a whole,
// tells how long a request takes to be answered.
void MediaReceiver::sample_retransmission(const FrameSlot& slot, uint16_t index, uint64_t rx,
                                          std::optional<uint64_t> rtx_candidate) {
    std::optional<uint64_t> sample;
    if (slot.nack_time_us[index] != 0) {
        sample = sat_sub(rx, slot.nack_time_us[index]);
    } else {
        sample = rtx_candidate;
    }
    if (sample) rtx_us_ = std::max(std::min(*sample, kRtxSampleMaxUs), rtx_us_ - rtx_us_ / 16);
}

void MediaReceiver::on_pong(ByteView datagram, uint64_t now_us) {
    const auto pong = decode_pong(datagram);
    if (!pong) return;
    const uint64_t rtt = clock_.add_sample(*pong, now_us);
    stats_->record_rtt(rtt);
    srtt_us_ = smooth_rtt(srtt_us_, rtt);
}

void MediaReceiver::on_frame_notice(ByteView datagram, uint64_t now_us) {
    const auto notice = decode_frame_notice(datagram);
    if (!notice) return;
    const auto key = place_frame_id(notice->last_sent, now_us);
    if (!key) return;
    if (notice->last_sent != 0 && first_activity_us_ == 0) first_activity_us_ = now_us;
    max_seen_ = std::max(max_seen_, *key);
}

void MediaReceiver::on_audio(ByteView datagram) {
    const auto packet = decode_audio_packet(datagram);
    if (!packet || !audio_) return;
    audio_push(*audio_, packet->seq, packet->sample_rate, packet->channels, packet->samples);
}

// ---- Nack schedule

namespace {
constexpr uint64_t kSettled = std::numeric_limits<uint64_t>::max();
}  // namespace

void NackSchedule::reset(uint16_t count) {
    leaves_ = std::bit_ceil(std::max<uint32_t>(count, 1));
    tree_.assign(size_t{2} * leaves_, kSettled);
    std::fill(tree_.begin() + leaves_, tree_.begin() + leaves_ + count, uint64_t{0});
    for (uint32_t node = leaves_ - 1; node >= 1; --node) tree_[node] = std::min(tree_[2 * node], tree_[2 * node + 1]);
}

void NackSchedule::put(uint32_t index, uint64_t value) {
    uint32_t node = leaves_ + index;
    tree_[node] = value;
    // Up to where a minimum stays as it was: mostly the parent, whose other
    // child is a fragment not asked for yet.
    for (node /= 2; node >= 1; node /= 2) {
        const uint64_t least = std::min(tree_[2 * node], tree_[2 * node + 1]);
        if (tree_[node] == least) break;
        tree_[node] = least;
    }
}

void NackSchedule::asked(uint16_t index, uint64_t at) { put(index, at); }
void NackSchedule::settle(uint16_t index) { put(index, kSettled); }

uint32_t NackSchedule::next_due(uint32_t from, uint32_t end, uint64_t due_by) const {
    end = std::min(end, leaves_);
    if (from >= end) return end;
    // From the leaf at `from`, climb until a subtree to its right holds a due
    // fragment, then descend to the leftmost due leaf of that subtree.
    uint32_t node = leaves_ + from;
    while (tree_[node] > due_by) {
        while ((node & 1) != 0) node /= 2;  // a right child: what is right of it lies right of its parent
        if (node == 0) return end;          // climbed past the root
        ++node;
    }
    while (node < leaves_) {
        node *= 2;
        if (tree_[node] > due_by) ++node;
    }
    return std::min(node - leaves_, end);
}

// ---- Slots

void MediaReceiver::erase_slot(FrameSlots::iterator it) {
    buffer_bytes_ -= it->second.data_bytes;
    slots_.erase(it);
}

// Only for a slot on its way out: its per-fragment flags are left as they are.
void MediaReceiver::count_missing_as_lost(FrameSlot& slot) {
    const uint32_t lost = uint32_t{slot.count} - slot.accounted;
    slot.accounted = slot.count;
    stats_->report_fragments_lost += lost;
    if (is_large(slot.count)) stats_->report_large_lost += lost;
}

void MediaReceiver::drop_stale_frames(uint64_t key) {
    auto end = slots_.lower_bound(key);
    for (auto it = slots_.begin(); it != end;) {
        count_missing_as_lost(it->second);
        auto next = std::next(it);
        erase_slot(it);
        it = next;
    }
}

// The prune step's removal: the slot with the smallest id goes, and when it was
// one still to be delivered, the frame is counted dropped and a keyframe is needed.
void MediaReceiver::evict_oldest() {
    auto it = slots_.begin();
    const uint64_t id = it->first;
    count_missing_as_lost(it->second);
    erase_slot(it);
    if (next_frame_ && id >= *next_frame_) skip_frame(id);
}

void MediaReceiver::prune() {
    while (slots_.size() > kMaxSlots) evict_oldest();
}

// Frees older slots until a buffer of bytes fits the budget. A frame is only
// ever made room for by frames before it; when those are not enough it stays
// empty for now.
bool MediaReceiver::make_room_for(uint64_t id, uint64_t bytes) {
    while (buffer_bytes_ + bytes > kReassemblyBudgetBytes) {
        if (slots_.empty() || slots_.begin()->first >= id) return false;
        evict_oldest();
    }
    return true;
}

void MediaReceiver::give_up(FrameSlots::iterator it) {
    const uint64_t id = it->first;
    count_missing_as_lost(it->second);
    erase_slot(it);
    skip_frame(id);
}

// Delivery goes on after frame id, which will never be whole; only a keyframe may follow.
void MediaReceiver::skip_frame(uint64_t id) {
    next_frame_ = id + 1;
    need_keyframe_ = true;
    count_dropped(1);
}

void MediaReceiver::count_dropped(uint64_t frames) {
    stats_->frames_dropped += frames;
    stats_->report_dropped_net += static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX));
}

// ---- Delivery

void MediaReceiver::deliver_frames(uint64_t now_us) {
    for (;;) {
        if (!next_frame_) {
            auto key = std::find_if(slots_.begin(), slots_.end(),
                                    [](const auto& entry) { return entry.second.complete() && entry.second.keyframe; });
            if (key == slots_.end()) return;
            const uint64_t id = key->first;
            // Frames before the first keyframe cannot be decoded: lost fragments, not dropped frames.
            drop_stale_frames(id);
            next_frame_ = id;
        }
        const uint64_t f = *next_frame_;
        auto it = slots_.find(f);
        if (it != slots_.end() && it->second.complete()) {
            buffer_bytes_ -= it->second.data_bytes;
            FrameSlot slot = std::move(it->second);
            slots_.erase(it);
            next_frame_ = f + 1;
            if (need_keyframe_ && !slot.keyframe) {
                count_dropped(1);
                continue;
            }
            need_keyframe_ = false;

            VideoFrame frame;
            // Every byte copied here was written by a fragment: the slot is complete.
            const uint64_t length = reassembled_length(slot.count, slot.last_len);
            frame.data.assign(slot.data.get(), slot.data.get() + length);
            frame.capture_time = clock_.to_viewer_clock(slot.capture_us);
            frame.first_arrival_us = slot.created_us;
            frame.complete_us = now_us;
            frame.frame_id = static_cast<uint32_t>(f);
            frame.keyframe = slot.keyframe;
            frame.nacked = slot.frame_nacks != 0;

            stats_->record_assembly_time(sat_sub(now_us, slot.created_us));
            if (frame.capture_time) {
                const uint64_t v = *frame.capture_time;
                if (slot.frame_nacks == 0 && slot.created_us >= v) stats_->record_network_delay(slot.created_us - v);
                if (now_us > v) {
                    stats_->transfer_sum_us += now_us - v;
                    stats_->transfer_count += 1;
                }
            }
            stats_->frames_assembled += 1;
            stats_->report_assembled += 1;

            last_delivered_ = static_cast<uint32_t>(f);
            frames_.send(std::move(frame));
            continue;
        }
        // The head is missing or incomplete: a complete keyframe further on is jumped to at once.
        auto key = std::find_if(slots_.upper_bound(f), slots_.end(),
                                [](const auto& entry) { return entry.second.complete() && entry.second.keyframe; });
        if (key == slots_.end()) return;
        const uint64_t k = key->first;
        count_dropped(k - f);
        drop_stale_frames(k);
        next_frame_ = k;
        need_keyframe_ = false;
    }
}

// ---- The tick

bool MediaReceiver::maybe_tick(uint64_t now_us) {
    if (sat_sub(now_us, last_tick_us_) <= kTickSpacingUs) return false;
    tick(now_us);
    return true;
}

uint64_t MediaReceiver::srtt_floor_us() const { return std::max(srtt_us_, kSrttFloorUs); }

uint64_t MediaReceiver::nack_retry_us() const {
    const uint64_t srtt = srtt_floor_us();
    const uint64_t from_rtx = (3 * rtx_us_) >> 1;  // rtx_us never exceeds 100 ms
    return std::min(std::max(std::max(from_rtx, sat_mul(srtt, 2)), kRetryMinUs), kRetryMaxUs);
}

void MediaReceiver::tick(uint64_t now_us) {
    last_tick_us_ = now_us;

    const uint64_t ping_every = config_.telemetry ? kPingTelemetryUs : kPingPlainUs;
    if (sat_sub(now_us, last_ping_us_) >= ping_every) send_ping(now_us);

    if (hello_started_) {
        const uint64_t hello_every = first_fragment_us_ == 0 ? kHelloEarlyUs : kHelloSteadyUs;
        if (sat_sub(now_us, last_hello_us_) >= hello_every) send_receiver_hello(now_us);
    } else if (stats_->decoder_attached.load()) {
        hello_started_ = true;
        last_report_us_ = now_us;
        send_receiver_hello(now_us);
    } else {
        // Until a decoder takes the frames: no reports, no Nacks, no give-ups.
        return;
    }

    if (config_.telemetry && sat_sub(now_us, last_report_us_) >= kReportSpacingUs) send_report(now_us);

    if (next_frame_) {
        fill_gaps(now_us);
    } else {
        startup_keyframe_request(now_us);
    }
    nack_pass(now_us);
    if (next_frame_) head_of_line_check(now_us);
    if (need_keyframe_) output_.request_keyframe_limited();
    prune();
}

void MediaReceiver::send_report(uint64_t now_us) {
    StatsReportTick report_tick;
    report_tick.interval_ms = report_interval_ms(last_report_us_, now_us);
    last_report_us_ = now_us;
    report_seq_ += 1;
    report_tick.seq = report_seq_;
    report_tick.clock_valid = clock_.valid();
    report_tick.last_delivered = last_delivered_;
    const StatsReport report = build_stats_report(*stats_, report_tick);
    output_.send_to_host(encode_stats_report(config_.token, report));
}

void MediaReceiver::fill_gaps(uint64_t now_us) {
    const uint64_t first = *next_frame_;
    if (max_seen_ < first) return;
    const uint64_t last = std::min(max_seen_, first + kGapFillIds);
    for (uint64_t key = first; key <= last; ++key) {
        if (slots_.contains(key)) continue;
        FrameSlot empty;
        empty.created_us = now_us;
        empty.first_rx_us = receive_clock(now_us);
        slots_.emplace(key, std::move(empty));
    }
}

void MediaReceiver::startup_keyframe_request(uint64_t now_us) {
    const bool fragments_but_no_keyframe =
        first_fragment_us_ != 0 && sat_sub(now_us, first_fragment_us_) > kStartupKeyframeAfterFragmentUs;
    const bool notices_but_no_fragment = first_fragment_us_ == 0 && max_seen_ != 0 &&
                                         sat_sub(now_us, first_activity_us_) > kStartupKeyframeAfterActivityUs;
    if (fragments_but_no_keyframe || notices_but_no_fragment) output_.request_keyframe_limited();
}

void MediaReceiver::nack_pass(uint64_t now_us) {
    const NackPassTimes times = nack_pass_times(now_us);
    std::vector<NackRequest> requests;
    for (auto& [key, slot] : slots_) {
        std::optional<NackRequest> request =
            slot.count == 0 ? nack_whole_frame(key, slot, times) : nack_fragments(key, slot, times);
        if (request) requests.push_back(std::move(*request));
    }
    send_nacks(requests);
}

MediaReceiver::NackPassTimes MediaReceiver::nack_pass_times(uint64_t now_us) const {
    NackPassTimes times;
    times.now_us = now_us;
    times.rx = receive_clock(now_us);
    const uint64_t srtt = srtt_floor_us();
    times.retry = nack_retry_us();
    times.young = std::max(sat_mul(srtt, 2), kYoungMinUs);
    times.due_by = sat_sub(times.rx, times.retry);
    times.stream_paused = last_datagram_us_ != 0 && sat_sub(now_us, last_datagram_us_) > kTailSettleUs;
    return times;
}

std::optional<MediaReceiver::NackRequest> MediaReceiver::nack_whole_frame(uint64_t key, FrameSlot& slot,
                                                                          const NackPassTimes& times) {
    const bool retry_due = slot.last_nack_us == 0 || sat_sub(times.rx, slot.last_nack_us) >= times.retry;
    if (key >= max_seen_ || sat_sub(times.now_us, slot.created_us) <= kWholeFrameNackAgeUs || !retry_due) {
        return std::nullopt;
    }
    slot.whole_nacked = true;
    slot.last_nack_us = times.rx;
    slot.frame_nacks = sat_inc(slot.frame_nacks);
    return NackRequest{static_cast<uint32_t>(key), {}};
}

std::optional<MediaReceiver::NackRequest> MediaReceiver::nack_fragments(uint64_t key, FrameSlot& slot,
                                                                        const NackPassTimes& times) {
    if (slot.complete()) return std::nullopt;
    const uint32_t limit = fragment_nack_limit(key, slot, times);
    std::vector<uint16_t> indices = name_due_fragments(slot, limit, times);
    if (indices.empty()) return std::nullopt;
    slot.last_nack_us = times.rx;
    slot.frame_nacks = sat_inc(slot.frame_nacks);
    return NackRequest{static_cast<uint32_t>(key), std::move(indices)};
}

uint32_t MediaReceiver::fragment_nack_limit(uint64_t key, FrameSlot& slot, const NackPassTimes& times) const {
    const uint64_t idle = sat_sub(times.rx, std::max(slot.first_rx_us, slot.last_rx_us));
    // In the newest frame a hole may just be reordering: only holes below the
    // previous pass's high-water mark are asked for until the frame goes idle,
    // or until the stream pauses: a frame leaves the host in one paced run,
    // so once nothing at all has come for the settle time the rest of it is
    // lost, not late.
    const bool still_arriving =
        idle < times.young && !times.stream_paused && (key >= max_seen_ || slot.last_nack_us != 0);
    const uint32_t limit = still_arriving ? slot.prev_high_water : slot.count;
    slot.prev_high_water = slot.high_water;
    return limit;
}

std::vector<uint16_t> MediaReceiver::name_due_fragments(FrameSlot& slot, uint32_t limit, const NackPassTimes& times) {
    std::vector<uint16_t> indices;
    uint32_t newly_lost = 0;
    for (uint32_t i = slot.nack_due.next_due(0, limit, times.due_by); i < limit;
         i = slot.nack_due.next_due(i + 1, limit, times.due_by)) {
        ++fragment_states_visited_;
        const auto index = static_cast<uint16_t>(i);
        slot.nack_time_us[i] = times.rx;
        slot.nack_count[i] += 1;
        if (slot.nack_count[i] == kMaxNacksPerFragment) {
            slot.nack_due.settle(index);
        } else {
            slot.nack_due.asked(index, times.rx);
        }
        if (slot.counted_lost[i] == 0) {
            slot.counted_lost[i] = 1;
            slot.accounted += 1;
            ++newly_lost;
        }
        indices.push_back(index);
        if (indices.size() == kMaxNackIndices) break;
    }
    stats_->report_fragments_lost += newly_lost;
    if (is_large(slot.count)) stats_->report_large_lost += newly_lost;
    return indices;
}

void MediaReceiver::send_nacks(const std::vector<NackRequest>& requests) {
    for (const NackRequest& request : requests) {
        output_.send_to_host(encode_nack(config_.token, request.id, request.indices));
        stats_->nacks_sent += 1;
        stats_->report_nacks += 1;
        loss_.nacks += 1;
        loss_.fragments_named += request.indices.size();
        if (request.indices.empty()) loss_.whole_frames += 1;
    }
}

void MediaReceiver::head_of_line_check(uint64_t now_us) {
    auto it = slots_.find(*next_frame_);
    if (it == slots_.end()) return;
    const FrameSlot& slot = it->second;
    if (slot.complete()) return;

    const uint64_t rx = receive_clock(now_us);
    const uint64_t srtt = srtt_floor_us();
    const uint64_t retry = nack_retry_us();
    // A keyframe or a big frame takes longer to repair, and losing it costs more.
    const uint64_t hold =
        (slot.keyframe || slot.count > kBigFrameFragments)
            ? std::min<uint64_t>(std::max<uint64_t>(sat_add(sat_mul(srtt, 4), 30'000), 40'000), 60'000)
            : std::min<uint64_t>(std::max<uint64_t>(sat_add(sat_mul(srtt, 3), 15'000), 20'000), 35'000);
    const uint64_t limit = std::max(hold, sat_add(srtt, sat_mul(retry, 2)));
    const uint64_t idle = sat_sub(rx, std::max(slot.first_rx_us, slot.last_rx_us));
    const uint64_t age = sat_sub(now_us, slot.created_us);
    if (age <= kHeadMaxAgeUs && idle <= limit) return;

    give_up(it);
    output_.request_keyframe_limited();
    deliver_frames(now_us);
}

// ---- Loss simulation setting

std::optional<double> parse_drop_percent(std::string_view text) {
    std::string_view digits = text;
    // from_chars takes no plus sign; the number syntax does.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    double value = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (ptr != end) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Valid syntax beyond double's range: the standard parse gives infinity
        // or (nearly) zero, which strtod reproduces.
        return std::strtod(std::string(digits).c_str(), nullptr);
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

double drop_fraction_from_environment() {
    const char* text = std::getenv("VESKO_DROP");
    if (text == nullptr) return 0;
    const auto percent = parse_drop_percent(text);
    return percent ? *percent / 100.0 : 0;
}

uint32_t drop_burst_from_environment() {
    const char* text = std::getenv("VESKO_DROP_BURST");
    if (text == nullptr) return 0;
    const std::string_view digits(text);
    uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
    return std::min(value, kMaxDropBurst);
}

// ---- The media socket

namespace {

constexpr int kMiB = 1 << 20;
constexpr int kReceiveBufferLadder[] = {16 * kMiB, 8 * kMiB, 6 * kMiB, 4 * kMiB, 2 * kMiB};
constexpr int kSendBufferBytes = 1 * kMiB;
constexpr int kMediaTos = 0xB8;

int granted_receive_buffer(int fd) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0) return 0;
    return value;
}

// Linux does not refuse a receive buffer beyond net.core.rmem_max, it clamps it
// (and reports twice the value it keeps): a read-back below the request is the
// refusal. SO_RCVBUFFORCE passes the limit where the process may.
bool ask_receive_buffer(int fd, int bytes) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0 && granted_receive_buffer(fd) >= bytes) {
        return true;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return false;
    return granted_receive_buffer(fd) >= bytes;
}

}  // namespace

Result<Socket> open_media_socket() {
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return fail(Error::from_errno());
    for (int bytes : kReceiveBufferLadder) {
        if (ask_receive_buffer(socket.fd(), bytes)) break;
    }
    const int send_bytes = kSendBufferBytes;
    (void)setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes);
    const int tos = kMediaTos;
    (void)setsockopt(socket.fd(), IPPROTO_IP, IP_TOS, &tos, sizeof tos);

    if (!bind_any_ipv4(socket.fd(), 0)) return fail(Error::from_errno());
    return socket;
}

uint64_t socket_receive_buffer_bytes(const Socket& socket) {
    return static_cast<uint64_t>(std::max(granted_receive_buffer(socket.fd()), 0));
}

// ---- The thread

namespace {

// The receiver's answers over the media socket and the session's control channel.
class SocketOutput final : public ReceiverOutput {
public:
    SocketOutput(int fd, sockaddr_in host, std::function<bool()> keyframe)
        : fd_(fd), host_(host), keyframe_(std::move(keyframe)) {}

    void send_to_host(ByteView datagram) override {
        (void)::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&host_),
                       sizeof host_);
    }
    bool request_keyframe_limited() override { return keyframe_ ? keyframe_() : false; }

private:
    int fd_;
    sockaddr_in host_;
    std::function<bool()> keyframe_;
};

struct Received {
    size_t size = 0;
    sockaddr_in from{};
};

// Waits at most kReceiveWaitUs for one datagram. poll is used rather than
// SO_RCVTIMEO, which Linux rounds up to scheduler ticks. A datagram longer than
// the buffer is a failed receive.
Result<Received> receive_datagram(int fd, std::span<uint8_t> buffer) {
    pollfd waiting{fd, POLLIN, 0};
    const timespec wait{0, static_cast<long>(kReceiveWaitUs * 1000)};
    const int ready = ::ppoll(&waiting, 1, &wait, nullptr);
    if (ready < 0) return fail(Error::from_errno());
    if (ready == 0) return fail(Error::from_os(ETIMEDOUT));

    auto got = recv_datagram(fd, buffer, MSG_DONTWAIT);
    if (!got) return fail(std::move(got.error()));
    Received received;
    received.size = got->size;
    if (got->from_ipv4()) received.from = got->ipv4();
    return received;
}

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Other: return "Other";
        case ErrorKind::InvalidData: return "InvalidData";
        case ErrorKind::UnexpectedEof: return "UnexpectedEof";
        case ErrorKind::WriteZero: return "WriteZero";
        case ErrorKind::TimedOut: return "TimedOut";
        case ErrorKind::ConnectionRefused: return "ConnectionRefused";
        case ErrorKind::ConnectionReset: return "ConnectionReset";
        case ErrorKind::NotFound: return "NotFound";
        case ErrorKind::PermissionDenied: return "PermissionDenied";
        case ErrorKind::Interrupted: return "Interrupted";
        case ErrorKind::WouldBlock: return "WouldBlock";
        case ErrorKind::Cancelled: return "Cancelled";
        case ErrorKind::Rejected: return "Rejected";
    }
    return "Other";
}

std::string describe_receive_error(const std::optional<Error>& error) {
    if (!error) return "None";
    if (error->os_code() != 0) return fmt::format("{} (os error {})", kind_name(error->kind()), error->os_code());
    return std::string(kind_name(error->kind()));
}

constexpr uint64_t kLossLineSpacingUs = 5'000'000;

// Every few seconds in which the receiver asked for anything or the loss
// simulation dropped anything, one line with what it did in them.
class LossLine {
public:
    explicit LossLine(uint64_t now_us) : since_us_(now_us) {}

    void maybe_write(const LossCounters& now_counters, uint64_t now_us) {
        if (sat_sub(now_us, since_us_) < kLossLineSpacingUs) return;
        const LossCounters& was = written_;
        if (now_counters.nacks != was.nacks || now_counters.dropped_simulated != was.dropped_simulated) {
            core_log(fmt::format(
                "udp-rx loss recovery over {:.1f} s: {} Nacks naming {} fragments and {} whole frames, {} fragments "
                "dropped by the loss simulation",
                static_cast<double>(now_us - since_us_) / 1e6, now_counters.nacks - was.nacks,
                now_counters.fragments_named - was.fragments_named, now_counters.whole_frames - was.whole_frames,
                now_counters.dropped_simulated - was.dropped_simulated));
        }
        written_ = now_counters;
        since_us_ = now_us;
    }

private:
    LossCounters written_;
    uint64_t since_us_;
};

}  // namespace

void udp_rx_loop(ReceiverSetup setup) {
    set_current_thread_priority(ThreadPriority::TimeCritical);
    SocketOutput output(setup.socket.fd(), setup.host_addr, std::move(setup.request_keyframe_limited));
    MediaReceiver receiver(setup.config, setup.stats, setup.audio, std::move(setup.frames), output);

    receiver.start(now_micros());
    std::vector<uint8_t> buffer(kDatagramBufferBytes);
    if (setup.closed->load()) return;

    uint32_t stall_lines = 0;
    uint64_t pass_end = now_micros();
    LossLine loss_line(pass_end);
    do {
        udp_rx_heartbeat.store(now_micros());

        auto received = receive_datagram(setup.socket.fd(), buffer);
        const uint64_t t_recv = now_micros();
        const uint64_t recv_time = sat_sub(t_recv, pass_end);
        std::string_view label = "recv";
        std::optional<Error> recv_error;
        if (!received) {
            recv_error = std::move(received.error());
        } else if (received->from.sin_family == AF_INET &&
                   received->from.sin_addr.s_addr == setup.host_addr.sin_addr.s_addr &&
                   received->from.sin_port == setup.host_addr.sin_port) {
            // The host sends all media from the one socket it named in HelloAck;
            // anything else on its address is not the session's.
            receiver.on_datagram(ByteView(buffer.data(), received->size), t_recv);
            label = "handle";
        }

        const uint64_t now = now_micros();
        uint64_t step_time = sat_sub(now, t_recv);
        if (receiver.maybe_tick(now)) {
            const uint64_t tick_time = sat_sub(now_micros(), now);
            if (tick_time > step_time) {
                step_time = tick_time;
                label = "tick";
            }
        }

        if ((recv_time > kStallThresholdUs || step_time > kStallThresholdUs) && stall_lines < kMaxStallLines) {
            ++stall_lines;
            const auto next = receiver.next_frame();
            core_log(fmt::format("udp-rx stall: recv {} ms, {} {} ms, err={}, frames pending {}, next {}, max_seen {}",
                                 recv_time / 1000, label, step_time / 1000, describe_receive_error(recv_error),
                                 receiver.slots().size(), next ? fmt::format("Some({})", *next) : std::string("None"),
                                 receiver.max_seen()));
        }
        pass_end = now_micros();
        loss_line.maybe_write(receiver.loss_counters(), pass_end);
    } while (!setup.closed->load());
}

Result<Thread> start_udp_rx(ReceiverSetup setup) {
    // std::function wants a copyable callable; the setup (socket, channel end) is moved once.
    auto held = std::make_shared<ReceiverSetup>(std::move(setup));
    return spawn_thread("udp-rx", ThreadPriority::TimeCritical, [held] { udp_rx_loop(std::move(*held)); });
}

}  // namespace vesko
