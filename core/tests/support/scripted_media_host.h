// The media side of a host for viewer tests: one UDP socket on 127.0.0.1 that
// sends fragmented frames to the viewer, loses the fragments a rule picks,
// keeps the recent frames so that it can answer Nacks by sending again, answers
// Pings with Pongs and records what else the viewer sends (ReceiverHello,
// StatsReport). The control connection is scripted_host.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <netinet/in.h>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/socket.h"
#include "core/base/thread.h"
#include "core/protocol/datagrams.h"

namespace vesko::testing {

class ScriptedMediaHost {
public:
    // Whether one transmission of a fragment is lost on the way; attempt 0 is the
    // first send, 1 the first resend, and so on.
    using DropRule = std::function<bool(uint32_t frame_id, uint16_t index, uint32_t attempt)>;

    // Binds 127.0.0.1 at a free port and starts answering on its own thread.
    // telemetry: Pongs in the long form (with the host's receive time).
    static Result<std::unique_ptr<ScriptedMediaHost>> start(uint32_t token, bool telemetry = true);
    ScriptedMediaHost(const ScriptedMediaHost&) = delete;
    ScriptedMediaHost& operator=(const ScriptedMediaHost&) = delete;
    // Stops and joins the host's thread.
    ~ScriptedMediaHost();

    uint16_t port() const { return port_; }
    // 127.0.0.1 and port(): the viewer's host_addr.
    sockaddr_in address() const;

    void set_drop_rule(DropRule rule);
    // Where media goes: learned from the viewer's first ReceiverHello, or set here.
    void set_viewer(const sockaddr_in& viewer);
    bool wait_for_viewer(std::chrono::milliseconds timeout);

    // Cuts data into fragments and sends those the drop rule lets through, with
    // now_micros as the capture time. The frame is kept for resends (the last 64).
    void send_frame(uint32_t frame_id, ByteView data, bool keyframe);
    void send_frame_notice(uint32_t last_sent);
    // Any datagram, unchanged, to the viewer.
    void send_datagram(ByteView datagram);

    uint64_t nacks_received() const { return nacks_received_.load(); }
    uint64_t whole_frame_nacks() const { return whole_frame_nacks_.load(); }
    uint64_t fragments_sent() const { return fragments_sent_.load(); }
    uint64_t fragments_dropped() const { return fragments_dropped_.load(); }
    uint64_t fragments_resent() const { return fragments_resent_.load(); }
    uint64_t pings_answered() const { return pings_answered_.load(); }
    uint64_t receiver_hellos() const { return receiver_hellos_.load(); }
    // The last ReceiverHello's last_delivered.
    uint32_t last_hello_delivered() const { return last_hello_delivered_.load(); }
    // Datagram lengths of the StatsReports received, in order.
    std::vector<size_t> stats_report_sizes() const;
    std::optional<StatsReport> last_stats_report() const;

private:
    struct SentFrame {
        Bytes data;
        bool keyframe = false;
        uint64_t capture_us = 0;
        uint16_t count = 0;
        std::vector<uint32_t> attempts;  // transmissions so far, per fragment
    };

    ScriptedMediaHost(Socket socket, uint16_t port, uint32_t token, bool telemetry);
    void serve();
    void handle(ByteView datagram, const sockaddr_in& from);
    void resend(const Nack& nack);
    // Sends fragment index of frame unless the drop rule loses it. Lock held.
    void transmit(uint32_t frame_id, SentFrame& frame, uint16_t index);
    void send_to_viewer(ByteView datagram);

    Socket socket_;
    uint16_t port_ = 0;
    uint32_t token_ = 0;
    bool telemetry_ = true;
    std::atomic<bool> stop_{false};
    Thread thread_;

    // Guards viewer_, rule_, history_ and reports_; held for one frame's or one Nack's sends.
    mutable std::mutex mutex_;
    std::optional<sockaddr_in> viewer_;
    DropRule rule_;
    std::map<uint32_t, SentFrame> history_;
    std::vector<size_t> report_sizes_;
    std::optional<StatsReport> last_report_;

    std::atomic<uint64_t> nacks_received_{0};
    std::atomic<uint64_t> whole_frame_nacks_{0};
    std::atomic<uint64_t> fragments_sent_{0};
    std::atomic<uint64_t> fragments_dropped_{0};
    std::atomic<uint64_t> fragments_resent_{0};
    std::atomic<uint64_t> pings_answered_{0};
    std::atomic<uint64_t> receiver_hellos_{0};
    std::atomic<uint32_t> last_hello_delivered_{0};
};

}  // namespace vesko::testing
