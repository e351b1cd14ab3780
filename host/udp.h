// The host's media transport: one UDP socket on port P + 1 shared by every
// session of the host, and its two threads. "host-udp-tx" cuts encoded frames
// into VideoFragment datagrams, paces them, keeps the last 32 frames to serve
// Nacks, sends the audio packets and repeats a FrameNotice while video is idle.
// "host-udp-rx" takes the datagrams of the current viewer only: it learns the
// viewer's media endpoint, hands pointer input to the session, queues Nacks for
// the sender, answers Ping and keeps the viewer's StatsReport samples.
//
// The transport serves one viewer at a time, the stream target, which the
// current session installs with install_stream_target and clears with
// clear_stream_target.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "core/base/error.h"
#include "core/base/socket.h"
#include "core/base/thread.h"
#include "core/protocol/datagrams.h"
#include "core/protocol/wire.h"
#include "host/encoder.h"
#include "host/udp_pacing.h"

namespace vesko {

// One kept StatsReport; field meanings are those of the datagram.
struct ViewerReportSample {
    uint32_t session_id = 0;  // the datagram's token
    uint32_t seq = 0;
    uint32_t rtt_min_us = 0;
    uint32_t rtt_p95_us = 0;
    uint32_t dropped_net = 0;
    uint32_t fragments_expected = 0;  // cumulative
    uint32_t fragments_lost = 0;      // cumulative

    bool operator==(const ViewerReportSample&) const = default;
};

// The session's input callables; "host-udp-rx" calls them with no lock held.
struct StreamCallbacks {
    std::function<void(uint16_t x, uint16_t y)> absolute_move;
    std::function<void(int16_t dx, int16_t dy)> relative_move;
    std::function<void()> keyframe_request;
};

// The viewer served now.
struct StreamTarget {
    std::optional<sockaddr_in> endpoint;  // learned from ReceiverHello; none until then
    std::shared_ptr<const StreamCallbacks> callbacks;
    uint32_t session_id = 0;  // 0 = no session
    uint32_t last_mouse_seq = 0;
    bool active = false;
    uint32_t peer_ipv4 = 0;  // the control connection's address, host byte order
    bool telemetry = false;
};

struct QueuedNack {
    std::vector<uint16_t> indices;  // empty = the whole frame
    uint32_t frame_id = 0;
    uint32_t token = 0;
};

struct QueuedDatagram {
    Bytes bytes;  // sent as they are
    uint32_t session_id = 0;
};

struct QueuedFrame {
    EncodedFrame frame;
    uint32_t session_id = 0;
};

// Everything handed to the sender.
struct SenderQueue {
    std::deque<QueuedNack> nacks;
    std::deque<QueuedDatagram> datagrams;
    std::deque<QueuedFrame> frames;  // oldest first
    uint64_t generation = 0;         // moved by reset_sender_queues: the sender forgets its history
    bool work = false;               // something was queued since the sender last looked
};

struct SenderQueueSizes {
    size_t nacks = 0;
    size_t datagrams = 0;
    size_t frames = 0;
};

// Where the transport's datagrams go; the production one sends on the media socket.
class DatagramOut {
public:
    virtual ~DatagramOut() = default;
    // A failure is ignored.
    virtual void send_to(const sockaddr_in& to, ByteView datagram) = 0;
};

// sendto on fd with MSG_NOSIGNAL; errors are dropped.
class SocketDatagramOut final : public DatagramOut {
public:
    explicit SocketDatagramOut(int fd) : fd_(fd) {}
    void send_to(const sockaddr_in& to, ByteView datagram) override;

private:
    int fd_;
};

// Shared by the host, both transport threads, every session, every video
// pipeline and frame sink, and the audio thread. Dropping the last reference
// closes the socket and frees the callables and everything queued.
class UdpTransport {
public:
    UdpTransport(Socket media_socket, uint16_t port);
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    const Socket socket;      // bound to 0.0.0.0:P+1
    const uint16_t udp_port;  // P + 1, sent in HelloAck

    std::atomic<uint64_t> pacing_mbps;
    // AudioPacket sequence: a packet carries the low 32 bits; never reset.
    std::atomic<uint64_t> audio_seq{0};
    // For the pipeline's statistics line; never reset.
    std::atomic<uint64_t> frames_sent{0};
    std::atomic<uint64_t> bytes_sent{0};
    std::atomic<uint64_t> fragments_resent{0};
    std::atomic<uint64_t> resends_skipped{0};
    std::atomic<uint64_t> latency_sum_us{0};    // capture to start of sending
    std::atomic<uint64_t> send_time_sum_us{0};  // start of sending to the last fragment out

    // Points the transport at a new session: new callables, no endpoint, the
    // session's token, peer address and telemetry flag, the mouse sequence back to
    // 0; then reset_sender_queues.
    void install_stream_target(uint32_t session_id, uint32_t peer_ipv4, bool telemetry, StreamCallbacks callbacks);
    // end_session's part: when session_id is still the target's, clears the target
    // and calls reset_sender_queues. Returns whether it did.
    bool clear_stream_target(uint32_t session_id);
    // The session served now; 0 when none.
    uint32_t target_session_id() const;

    // Empties the report ring, drops everything queued and tells the sender to
    // forget its history, pacing deadline and notice state.
    void reset_sender_queues();
    void wake_sender();

    // The encoder's frame sink.
    void queue_encoded_frame(uint32_t session_id, EncodedFrame frame);
    // A finished datagram (AudioPacket), sent unpaced ahead of the next fragments.
    void queue_datagram(Bytes datagram, uint32_t session_id);
    // A viewer's loss report, as "host-udp-rx" queues it.
    void queue_nack(uint32_t token, Nack nack);
    SenderQueueSizes queued_sizes();

    // One viewer report into the ring; the oldest gives way when it is full.
    void keep_viewer_report(const ViewerReportSample& sample);
    // The video pipeline's drain of the report ring, oldest first; the ring is left empty.
    std::vector<ViewerReportSample> take_viewer_reports();

    // What "host-udp-rx" does with one datagram received at recv_us from `from`;
    // replies (Pong) go to out.
    void handle_datagram(ByteView datagram, const sockaddr_in& from, uint64_t recv_us, DatagramOut& out);

    // Both loops return: sets the stop flag, shuts the socket down (which wakes
    // "host-udp-rx" out of its receive; the descriptor stays open until the last
    // reference goes) and wakes the sender.
    void stop_loops();
    bool stopping() const { return quit_.load(); }

private:
    friend class UdpSender;          // the state of "host-udp-tx", which works the queues and reads the target
    friend class UdpTransportProbe;  // tests look into the queues

    struct AcceptedDatagram {
        std::shared_ptr<const StreamCallbacks> callbacks;
        bool telemetry = false;
    };

    // Marks the queue as having work and moves the wake word; the caller wakes the
    // sender after releasing queue_mutex_. Done under the mutex, so the sender, which
    // reads the word under it before it waits, cannot miss the change.
    void signal_work_locked();
    void wake_after_signal();
    std::optional<AcceptedDatagram> accept_for_target(uint32_t token, const sockaddr_in& from) const;
    void on_receiver_hello(uint32_t token, const sockaddr_in& from, const AcceptedDatagram& accepted);
    void on_mouse_move(uint32_t token, const MouseMove& move, const AcceptedDatagram& accepted);

    // Locks: target_lock_, queue_mutex_ and reports_mutex_ are never held together,
    // and no callable is called with any of them held.
    mutable std::shared_mutex target_lock_;  // guards target_
    StreamTarget target_;
    std::mutex queue_mutex_;  // guards queue_
    SenderQueue queue_;
    std::mutex reports_mutex_;                // guards reports_
    std::deque<ViewerReportSample> reports_;  // oldest first, at most kReportsKept

    // What "host-udp-tx" sleeps on; incremented under queue_mutex_ before every wake.
    std::atomic<uint32_t> wake_word_{0};
    // Set only by stop_loops: both loops return.
    std::atomic<bool> quit_{false};
};

// The media socket: IPv4 UDP on 0.0.0.0:udp_port (0 picks a free port), address
// reuse, a 4 MiB send and a 1 MiB receive buffer (beyond the system's limits
// where the process may force them; the sizes obtained are logged) and type of
// service 0xB8. Option failures are no error; a taken port fails with
// "UDP 端口 {} 已被占用".
Result<Socket> open_host_media_socket(uint16_t udp_port);

using ThreadSpawner = std::function<Result<Thread>(std::string_view, ThreadPriority, std::function<void()>)>;

// The transport with its two threads. Production detaches it once the host has
// started (the threads then run to the end of the process); dropping it without
// detaching stops and joins both threads, so a failed host start leaves nothing behind.
class RunningUdpTransport {
public:
    RunningUdpTransport() = default;
    RunningUdpTransport(RunningUdpTransport&&) noexcept = default;
    RunningUdpTransport& operator=(RunningUdpTransport&& other) noexcept;
    ~RunningUdpTransport() { stop(); }

    const std::shared_ptr<UdpTransport>& transport() const { return transport_; }
    // Stops both loops and joins their threads.
    void stop();
    void detach();

private:
    friend Result<RunningUdpTransport> start_udp_transport(uint16_t, const ThreadSpawner&);
    std::shared_ptr<UdpTransport> transport_;
    Thread rx_;
    Thread tx_;
};

// Opens the media socket on udp_port (P + 1), builds the transport (no viewer,
// empty queues, 750 Mbit/s) and starts "host-udp-rx" and "host-udp-tx" (highest
// priority). On any failure everything already made is released.
Result<RunningUdpTransport> start_udp_transport(uint16_t udp_port, const ThreadSpawner& spawn = spawn_thread);

// The thread bodies; they return only once stop_loops has run.
void host_udp_receive_loop(std::shared_ptr<UdpTransport> transport);
void host_udp_send_loop(std::shared_ptr<UdpTransport> transport);

// queue_encoded_frame bound to the transport and the session, for the encoder.
FrameSink transport_frame_sink(std::shared_ptr<UdpTransport> transport, uint32_t session_id);

// The state of "host-udp-tx": history, scratch datagram, pacer and notice
// state. Owned by that thread alone.
class UdpSender {
public:
    UdpSender(UdpTransport& transport, SenderClock& clock, DatagramOut& out);

    // One pass of the send loop: serve loss reports and datagrams, or send the
    // oldest frame, or wait for work; then the idle notice.
    void run_once();

    size_t history_size() const { return history_.size(); }
    uint32_t last_frame_id() const { return last_frame_id_; }

private:
    // A frame of the history, shared with the send that is still under way.
    struct SentFrame {
        Bytes data;
        uint16_t count = 0;
        uint16_t sent = 0;                // fragments sent so far
        std::vector<uint64_t> resent_us;  // per fragment: last resend time, 0 = never resent
        uint64_t capture_us = 0;
        uint32_t frame_id = 0;
        uint32_t session_id = 0;
        bool keyframe = false;
    };

    struct TargetView {
        std::optional<sockaddr_in> endpoint;
        uint32_t session_id = 0;
    };

    TargetView read_target() const;
    void read_rate();
    void forget_history();
    SentFrame& remember(SentFrame frame);
    void send_frame(QueuedFrame queued, const sockaddr_in& endpoint);
    size_t build_fragment(const SentFrame& frame, uint16_t index, const sockaddr_in& endpoint);
    void repeat_final_fragment(const SentFrame& frame, const sockaddr_in& endpoint);
    void pace_send(uint64_t cost_bytes, bool wait);
    bool loss_reports_waiting();
    void resend_requested();
    void notice_check();

    UdpTransport& transport_;
    SenderClock& clock_;
    DatagramOut& out_;
    ByteWriter scratch_;
    std::vector<SentFrame> history_;  // insertion order, oldest first; at most kSentFramesKept
    Pacer pacer_;
    std::optional<uint64_t> last_send_us_;
    uint32_t last_frame_id_ = 0;
    uint64_t seen_generation_ = 0;
    uint64_t rate_mbps_;
};

}  // namespace vesko
