// Pushes fragmented frames through the real "udp-rx" path over 127.0.0.1 and
// prints what it sustains: frames per second and payload throughput with a
// window of frames in flight, and the latency the receiver adds (from the send
// of a frame's last fragment to its hand-over on the frames channel) with one
// frame in flight at a time.
//
//   udp_rx_bench [frames per run]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "core/base/clock.h"
#include "core/protocol/datagrams.h"
#include "core/viewer/media_receive.h"

using namespace vesko;

namespace {

constexpr uint32_t kToken = 0xBE7C'0001;
constexpr uint32_t kKeyframeEvery = 60;
constexpr uint32_t kWindowFrames = 8;
constexpr auto kRunLimit = std::chrono::seconds(30);

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

uint16_t port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The host's side, inline: one socket, one scratch datagram, fragments back to back.
class Sender {
public:
    Sender() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr = loopback(0);
        if (::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
        const int buffer = 8 << 20;
        setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    uint16_t port() const { return port_of(socket_.fd()); }
    void aim_at(uint16_t viewer_port) { viewer_ = loopback(viewer_port); }

    // Returns now_micros right after the last fragment left.
    uint64_t send_frame(uint32_t id, ByteView frame, bool keyframe) {
        const uint16_t count = *fragments_for_frame(frame.size());
        for (uint16_t i = 0; i < count; ++i) {
            scratch_.bytes().clear();
            write_video_fragment(scratch_, kToken,
                                 VideoFragment{static_cast<uint8_t>(keyframe ? kFragmentKeyframe : 0), id, i, count,
                                               now_micros(), fragment_payload(frame, i)});
            while (::sendto(socket_.fd(), scratch_.bytes().data(), scratch_.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&viewer_), sizeof viewer_) < 0 &&
                   errno == ENOBUFS) {
            }
        }
        return now_micros();
    }

private:
    Socket socket_;
    sockaddr_in viewer_{};
    ByteWriter scratch_;
};

struct Viewer {
    std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>(60, 100'000);
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    Receiver<VideoFrame> frames;
    Thread thread;
    uint16_t port = 0;

    explicit Viewer(uint16_t host_port) {
        auto socket = open_media_socket();
        if (!socket) std::abort();
        port = port_of(socket->fd());
        auto [tx, rx] = make_channel<VideoFrame>();
        frames = std::move(rx);
        stats->decoder_attached = true;
        ReceiverSetup setup;
        setup.socket = std::move(*socket);
        setup.host_addr = loopback(host_port);
        setup.request_keyframe_limited = [] { return false; };
        setup.stats = stats;
        setup.audio = std::make_shared<AudioJitterBuffer>();
        setup.closed = closed;
        setup.frames = std::move(tx);
        setup.config.token = kToken;
        auto started = start_udp_rx(std::move(setup));
        if (!started) std::abort();
        thread = std::move(*started);
    }
    ~Viewer() {
        closed->store(true);
        thread.join();
    }
};

double percentile(std::vector<uint64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return static_cast<double>(values[at]);
}

Bytes frame_of(size_t len, uint32_t id) {
    Bytes out(len);
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(i * 31 + id);
    return out;
}

void run_size(size_t frame_len, uint32_t frames) {
    const uint16_t fragments = *fragments_for_frame(frame_len);
    const Bytes frame = frame_of(frame_len, 7);

    // Throughput: up to kWindowFrames frames in flight.
    {
        Sender sender;
        Viewer viewer(sender.port());
        sender.aim_at(viewer.port);
        const auto start = std::chrono::steady_clock::now();
        const auto limit = start + kRunLimit;
        uint32_t sent = 0;
        uint32_t delivered = 0;
        uint64_t bytes = 0;
        while (delivered + viewer.stats->frames_dropped.load() < frames && std::chrono::steady_clock::now() < limit) {
            while (sent < frames && sent - delivered - viewer.stats->frames_dropped.load() < kWindowFrames) {
                ++sent;
                sender.send_frame(sent, frame, sent % kKeyframeEvery == 1);
            }
            if (auto got = viewer.frames.recv_timeout(std::chrono::milliseconds(100))) {
                ++delivered;
                bytes += got->data.size();
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf(
            "frame %7zu B (%4u fragments), window %u: %9.0f frames/s, %8.1f MB/s payload (%7.0f Mbit/s), "
            "%u of %u delivered, %llu dropped\n",
            frame_len, fragments, kWindowFrames, delivered / seconds, static_cast<double>(bytes) / seconds / 1e6,
            static_cast<double>(bytes) * 8 / seconds / 1e6, delivered, frames,
            static_cast<unsigned long long>(viewer.stats->frames_dropped.load()));
    }

    // Latency: one frame in flight at a time.
    {
        Sender sender;
        Viewer viewer(sender.port());
        sender.aim_at(viewer.port);
        std::vector<uint64_t> added;
        std::vector<uint64_t> assembly;
        const uint32_t rounds = std::min<uint32_t>(frames, 2000);
        for (uint32_t id = 1; id <= rounds; ++id) {
            const uint64_t last_sent = sender.send_frame(id, frame, id % kKeyframeEvery == 1);
            auto got = viewer.frames.recv_timeout(std::chrono::seconds(1));
            if (!got) continue;
            added.push_back(got->complete_us > last_sent ? got->complete_us - last_sent : 0);
            assembly.push_back(got->complete_us - got->first_arrival_us);
        }
        std::printf(
            "frame %7zu B (%4u fragments), one in flight: added latency median %6.0f us, p99 %6.0f us; "
            "first fragment to hand-over median %6.0f us, p99 %6.0f us (%zu frames)\n",
            frame_len, fragments, percentile(added, 0.5), percentile(added, 0.99), percentile(assembly, 0.5),
            percentile(assembly, 0.99), added.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t frames = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 5000;
    std::printf("udp-rx over 127.0.0.1, %u frames per run\n", frames);
    for (size_t len : {size_t{1000}, size_t{20'000}, size_t{100'000}, size_t{400'000}, size_t{2'000'000}}) {
        run_size(len, len >= 2'000'000 ? frames / 10 : frames);
    }
    return 0;
}
