// The viewer's media receive: the "udp-rx" thread of a session and the
// receiver it drives. The receiver reassembles video fragments into frames,
// hands them on in frame order from the first complete keyframe, asks for lost
// fragments with Nack, gives up frames that cannot be completed in time and asks
// for a keyframe instead, keeps the host clock offset from Ping/Pong, tells the
// host where to send media (ReceiverHello), reports statistics (StatsReport),
// pushes sound into the jitter buffer and can simulate loss (VESKO_DROP).
//
// MediaReceiver holds no socket and reads no clock: every call takes the real
// time (now_micros' time line) as an argument, so tests drive it with explicit
// times. udp_rx_loop wraps it around the media socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "core/base/bytes.h"
#include "core/base/channel.h"
#include "core/base/error.h"
#include "core/base/socket.h"
#include "core/base/thread.h"
#include "core/protocol/datagrams.h"
#include "core/viewer/audio_jitter.h"
#include "core/viewer/clock_sync.h"
#include "core/viewer/session_stats.h"

namespace vesko {

// One complete frame, as the frames channel carries it to the decoder.
struct VideoFrame {
    // The capture time on our now_micros clock; none while the host clock offset
    // is unknown or when the conversion would fall before our clock's origin.
    std::optional<uint64_t> capture_time;
    Bytes data;                     // the access unit
    uint64_t first_arrival_us = 0;  // when the frame's slot was made (normally its first fragment)
    uint64_t complete_us = 0;       // when the frame was handed over
    uint32_t frame_id = 0;
    bool keyframe = false;
    bool nacked = false;  // at least one Nack named the frame
};

// "udp-rx" stores now_micros here at the start of every loop pass; the session
// window's watchdog reads it to log stalls of the thread.
extern std::atomic<uint64_t> udp_rx_heartbeat;

// ---- Constants of the receiver.

inline constexpr uint64_t kReceiveWaitUs = 2000;  // the socket wait, and the receive clock's largest step
inline constexpr uint64_t kTickSpacingUs = 999;   // a tick runs once more than this has passed
inline constexpr uint32_t kGapFillIds = 64;       // empty slots made at most this far beyond next_frame
inline constexpr size_t kMaxSlots = 256;
inline constexpr uint8_t kMaxNacksPerFragment = 255;
inline constexpr uint32_t kLargeFrameFragments = 48;  // frames above this count in the "large" counters
inline constexpr uint64_t kStallThresholdUs = 50'000;
inline constexpr uint32_t kMaxStallLines = 200;
// What all slot buffers together may hold (each is count × 1376 bytes). Room
// for two frames of the largest size the wire allows (65535 fragments, about
// 86 MiB each); a first fragment that would pass it first evicts older slots.
inline constexpr uint64_t kReassemblyBudgetBytes = 192ull << 20;
// A frame id is believed only as far ahead of the newest frame received as the
// host can have come since: kFramesAheadSlack frames, plus one for every
// kFastestFrameUs that passed (no host sends faster than a frame a millisecond).
// A datagram naming a frame beyond that is ignored, so that one stray id cannot
// run delivery past the real stream, while a host back from an outage, whose
// ids moved on meanwhile, is still followed.
inline constexpr uint64_t kFramesAheadSlack = 256;
inline constexpr uint64_t kFastestFrameUs = 1000;

// Where the receiver's answers go.
class ReceiverOutput {
public:
    virtual ~ReceiverOutput() = default;
    // One datagram to the host's media address; a failure is dropped silently.
    virtual void send_to_host(ByteView datagram) = 0;
    // The session's shared keyframe limiter (one request per 200 ms); returns whether it sent.
    virtual bool request_keyframe_limited() = 0;
};

// What connect_session hands to the receiver; everything else starts empty.
struct ReceiverConfig {
    uint32_t token = 0;
    bool telemetry = false;    // HelloAck flags bit 3
    double drop_fraction = 0;  // VESKO_DROP / 100; 0 = off
    uint64_t drop_rng = 0;     // loss-simulation seed: now_micros ^ kDropSeedMix
    // VESKO_DROP_BURST: simulated losses come in runs of this many fragments,
    // as Wi-Fi loses them, at the same overall share; 0 or 1 = one at a time.
    uint32_t drop_burst = 0;
};

// What the receiver did about loss, counted over the session: the "udp-rx"
// loss line and benchmarks read it.
struct LossCounters {
    uint64_t nacks = 0;              // Nack datagrams sent
    uint64_t fragments_named = 0;    // indices they named
    uint64_t whole_frames = 0;       // Nacks naming no index: the whole frame
    uint64_t dropped_simulated = 0;  // fragments the loss simulation dropped
};

inline constexpr uint64_t kDropSeedMix = 0x9E3779B97F4A7C15ull;

// Which fragments of a frame a Nack may name at a given receive-clock time: a
// min-tree over the fragments' last Nack times, so that the NACK pass goes
// straight to the next fragment that is due instead of walking every fragment
// the frame's first datagram claimed.
class NackSchedule {
public:
    // count fragments, none asked for yet: all due.
    void reset(uint16_t count);
    // The fragment was named in a Nack at receive-clock time `at`.
    void asked(uint16_t index, uint64_t at);
    // The fragment is never to be named again (stored, or named as often as allowed).
    void settle(uint16_t index);
    // The lowest index in [from, end) that is not settled and was never named
    // or last named at or before `due_by`; end when there is none.
    uint32_t next_due(uint32_t from, uint32_t end, uint64_t due_by) const;

private:
    void put(uint32_t index, uint64_t value);

    std::vector<uint64_t> tree_;  // tree_[1] is the root; leaf i is tree_[leaves_ + i]
    uint32_t leaves_ = 0;
};

// One frame being received.
struct FrameSlot {
    uint16_t count = 0;  // 0 = empty slot (made by the gap filler, no fragment yet)
    Bytes received;      // count flags
    Bytes counted_lost;  // count flags: already counted as lost
    // count × 1376 bytes, fragment i at i × 1376. Left uninitialised, so that
    // only the pages fragments land in are ever touched: a first fragment that
    // claims 65535 fragments costs no 90 MB of zeroing.
    std::unique_ptr<uint8_t[]> data;
    uint64_t data_bytes = 0;
    std::vector<uint64_t> nack_time_us;  // receive clock of the last Nack naming the fragment
    Bytes nack_count;
    NackSchedule nack_due;
    uint64_t last_len = 0;
    uint64_t capture_us = 0;    // host clock
    uint64_t created_us = 0;    // real time
    uint64_t first_rx_us = 0;   // receive clock
    uint64_t last_rx_us = 0;    // receive clock; 0 = none
    uint64_t last_nack_us = 0;  // receive clock; 0 = never
    uint16_t received_count = 0;
    uint16_t accounted = 0;  // fragments received or counted lost, so that the rest is counted without a walk
    uint16_t high_water = 0;
    uint16_t prev_high_water = 0;
    bool whole_nacked = false;
    bool keyframe = false;
    uint8_t frame_nacks = 0;

    bool complete() const { return count != 0 && received_count == count; }
};

// The frames being received by their place in the stream: a frame id placed on a
// 64-bit line by comparing it with the newest frame as a serial number, so that
// order, distances and "next" run on across the wrap of the 32-bit id. The low
// 32 bits of a key are the frame id; the stream's first ids are their own keys.
using FrameSlots = std::map<uint64_t, FrameSlot>;

// The state of one session's "udp-rx" and everything it does with a datagram or a tick.
class MediaReceiver {
public:
    MediaReceiver(ReceiverConfig config, std::shared_ptr<SessionStats> stats, std::shared_ptr<AudioJitterBuffer> audio,
                  Sender<VideoFrame> frames, ReceiverOutput& output);

    // The loop's start: ReceiverHello when the decoder is already attached, the first Ping.
    void start(uint64_t now_us);
    // One datagram that came from the host's media endpoint, received at now_us.
    void on_datagram(ByteView datagram, uint64_t now_us);
    // Runs the tick when more than kTickSpacingUs have passed since the last one;
    // returns whether it ran.
    bool maybe_tick(uint64_t now_us);
    // The tick itself.
    void tick(uint64_t now_us);

    // Hands over every frame that can be handed over now.
    void deliver_frames(uint64_t now_us);
    // Removes every slot below key, counting its missing fragments as lost.
    void drop_stale_frames(uint64_t key);
    void send_receiver_hello(uint64_t now_us);
    void send_ping(uint64_t now_us);

    // The receive clock read at real time now_us.
    uint64_t receive_clock(uint64_t now_us) const;

    // Read-only views for the loop's stall line and for tests.
    const FrameSlots& slots() const { return slots_; }
    std::optional<uint32_t> next_frame() const;
    std::optional<uint64_t> next_frame_key() const { return next_frame_; }
    uint32_t max_seen() const { return static_cast<uint32_t>(max_seen_); }
    uint32_t last_delivered() const { return last_delivered_; }
    bool need_keyframe() const { return need_keyframe_; }
    bool hello_started() const { return hello_started_; }
    uint64_t rtx_us() const { return rtx_us_; }
    uint64_t srtt_us() const { return srtt_us_; }
    uint64_t buffer_bytes() const { return buffer_bytes_; }
    const ClockSync& clock() const { return clock_; }
    // Fragment states the ticks looked at so far (the NACK pass's candidates).
    uint64_t fragment_states_visited() const { return fragment_states_visited_; }
    const LossCounters& loss_counters() const { return loss_; }

private:
    void advance_receive_clock(uint64_t now_us);
    std::optional<uint64_t> place_frame_id(uint32_t id, uint64_t now_us) const;
    bool before_next_frame(uint64_t key) const { return next_frame_ && key < *next_frame_; }
    FrameSlot* live_slot(uint64_t key);
    void on_video_fragment(ByteView datagram, uint8_t flags, uint64_t now_us);
    void note_fragment(uint64_t key, uint64_t now_us);
    FrameSlot* open_slot(uint64_t key, uint64_t now_us, uint64_t rx);
    FrameSlot* size_slot(uint64_t key, uint16_t count, uint64_t rx, std::optional<uint64_t>& rtx_candidate);
    void store_fragment(FrameSlot& slot, const VideoFragment& fragment, uint8_t flags, uint64_t rx);
    void sample_retransmission(const FrameSlot& slot, uint16_t index, uint64_t rx,
                               std::optional<uint64_t> rtx_candidate);
    void on_pong(ByteView datagram, uint64_t now_us);
    void on_frame_notice(ByteView datagram, uint64_t now_us);
    void on_audio(ByteView datagram);
    bool drop_simulated();

    bool make_room_for(uint64_t key, uint64_t bytes);
    void evict_oldest();
    void count_missing_as_lost(FrameSlot& slot);
    void give_up(FrameSlots::iterator it);
    void skip_frame(uint64_t id);
    // Frames the network cost: counted for the statistics line and for the report.
    void count_dropped(uint64_t frames);
    void fill_gaps(uint64_t now_us);
    void startup_keyframe_request(uint64_t now_us);
    void send_report(uint64_t now_us);
    // The clock readings and thresholds one NACK pass applies to every frame.
    struct NackPassTimes {
        uint64_t now_us = 0;  // real time
        uint64_t rx = 0;      // receive clock
        uint64_t retry = 0;   // how long a named fragment waits before it is named again
        uint64_t young = 0;   // a frame idle for less than this may still be arriving
        // A fragment named at or before this is due again; one never named always is.
        uint64_t due_by = 0;
        bool stream_paused = false;
    };
    struct NackRequest {
        uint32_t id = 0;
        std::vector<uint16_t> indices;  // none: the whole frame
    };
    void nack_pass(uint64_t now_us);
    NackPassTimes nack_pass_times(uint64_t now_us) const;
    // A frame that no fragment has come for yet, once it is old enough and newer ones came.
    std::optional<NackRequest> nack_whole_frame(uint64_t key, FrameSlot& slot, const NackPassTimes& times);
    std::optional<NackRequest> nack_fragments(uint64_t key, FrameSlot& slot, const NackPassTimes& times);
    // The fragments below this may be named in this pass; moves the frame's previous
    // high-water mark on to the current one.
    uint32_t fragment_nack_limit(uint64_t key, FrameSlot& slot, const NackPassTimes& times) const;
    // The due fragments below limit, at most kMaxNackIndices, each marked as named now (or
    // settled after its last naming) and counted as lost the first time.
    std::vector<uint16_t> name_due_fragments(FrameSlot& slot, uint32_t limit, const NackPassTimes& times);
    void send_nacks(const std::vector<NackRequest>& requests);
    void head_of_line_check(uint64_t now_us);
    void prune();
    uint64_t nack_retry_us() const;
    uint64_t srtt_floor_us() const;
    void erase_slot(FrameSlots::iterator it);

    ReceiverConfig config_;
    std::shared_ptr<SessionStats> stats_;
    std::shared_ptr<AudioJitterBuffer> audio_;
    Sender<VideoFrame> frames_;
    ReceiverOutput& output_;
    ClockSync clock_;

    FrameSlots slots_;
    uint64_t buffer_bytes_ = 0;  // sum of the slots' data sizes
    std::optional<uint64_t> next_frame_;
    // The newest frame a fragment arrived for (0 before the first: the stream's
    // ids start at 1) and when: the reference for placing ids and believing them.
    uint64_t newest_key_ = 0;
    uint64_t newest_us_ = 0;
    uint64_t first_fragment_us_ = 0;
    uint64_t first_activity_us_ = 0;
    uint64_t last_hello_us_ = 0;
    uint64_t last_ping_us_ = 0;
    uint64_t last_report_us_ = 0;
    uint64_t last_tick_us_ = 0;
    uint64_t srtt_us_ = 0;
    uint64_t last_datagram_us_ = 0;
    uint64_t rx_clock_us_ = 0;
    uint64_t rtx_us_ = 0;
    uint32_t report_seq_ = 0;
    uint64_t max_seen_ = 0;
    uint32_t last_delivered_ = 0;
    bool need_keyframe_ = false;
    bool hello_started_ = false;
    uint64_t fragment_states_visited_ = 0;
    uint32_t drop_run_left_ = 0;  // fragments the current simulated burst still takes
    LossCounters loss_;
};

// The whole text as a decimal floating-point number (sign, digits, fraction,
// exponent, inf, infinity, nan); none when it does not parse.
std::optional<double> parse_drop_percent(std::string_view text);
// VESKO_DROP / 100, or 0 when the variable is unset or does not parse.
double drop_fraction_from_environment();
// VESKO_DROP_BURST as a run length of at most kMaxDropBurst, or 0 when the
// variable is unset or not a whole decimal number.
inline constexpr uint32_t kMaxDropBurst = 1000;
uint32_t drop_burst_from_environment();

// The media socket of a session: IPv4 UDP bound to 0.0.0.0 port 0, a receive
// buffer of 16 MiB (else 8, 6, 4, 2 MiB; all refused is no error), a 1 MiB send
// buffer and type of service 0xB8 (both best effort). Waits are done with
// poll() by udp_rx_loop, so the socket carries no receive timeout.
Result<Socket> open_media_socket();
// The receive buffer the kernel granted, for logs and tests.
uint64_t socket_receive_buffer_bytes(const Socket& socket);

// Everything "udp-rx" owns, moved into the thread by connect_session.
struct ReceiverSetup {
    Socket socket;            // from open_media_socket
    sockaddr_in host_addr{};  // the control connection's IPv4 address with HelloAck's udp_port
    // The session ControlChannel's request_keyframe_limited. The callable keeps
    // its own reference to the channel: "tcp-tx" ends once udp-rx has let go of it.
    std::function<bool()> request_keyframe_limited;
    std::shared_ptr<SessionStats> stats;
    std::shared_ptr<AudioJitterBuffer> audio;
    std::shared_ptr<std::atomic<bool>> closed;
    Sender<VideoFrame> frames;
    ReceiverConfig config;
};

// The body of "udp-rx": returns once closed is set (within one 2 ms wait and
// the current pass). Releases everything the setup held when it returns; the
// frames channel then shows its reader the end of the stream.
void udp_rx_loop(ReceiverSetup setup);

// Starts "udp-rx" (time-critical priority) running udp_rx_loop. The thread's
// stop signal is setup.closed.
Result<Thread> start_udp_rx(ReceiverSetup setup);

}  // namespace vesko
