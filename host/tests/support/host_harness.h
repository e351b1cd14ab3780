// What the host service and host session tests share: a host on loopback with fake
// session workers and a controlled clock, a small viewer built on the codec, and readers
// for host.log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/socket.h"
#include "core/protocol/messages.h"
#include "core/protocol/wire.h"
#include "host/host_service.h"
#include "host/session.h"
#include "host/udp.h"
#include "platform/fake/fake_input_sink.h"
#include "platform/testing/process_runner.h"

namespace vesko::testing {

using namespace std::chrono_literals;

// Polls pred every 2 ms until it holds or timeout passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    return eventually(pred, timeout, 2ms);
}

// A latch a fake worker waits on until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Bounded, so a failed test cannot hang a detached thread for ever.
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 30s, [&] { return open_; });
    }
    void arrive() { arrived_.store(true); }
    bool arrived() const { return arrived_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::atomic<bool> arrived_{false};
};

// A TimeSource for several threads: it moves only when told to or slept on, and keeps
// every sleep it was asked for. A sleep can be held at a gate, or made to oversleep.
class StepClock final : public TimeSource {
public:
    explicit StepClock(uint64_t start_us = 1'000'000'000) : now_(start_us) {}
    uint64_t now_us() override { return now_.load(); }
    void sleep_us(uint64_t us) override {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(us);
            gate = std::exchange(hold_next_, nullptr);
        }
        if (gate) {
            gate->arrive();
            gate->wait();
        }
        now_ += us + oversleep_us_.load();
    }
    void advance_us(uint64_t us) { now_ += us; }
    std::vector<uint64_t> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    // The next sleep waits at gate until the test opens it.
    void hold_next_sleep(std::shared_ptr<Gate> gate) {
        std::lock_guard lock(mutex_);
        hold_next_ = std::move(gate);
    }
    // Every later sleep moves the clock by this much more than it was asked for.
    void set_oversleep_us(uint64_t us) { oversleep_us_.store(us); }

private:
    std::atomic<uint64_t> now_;
    std::atomic<uint64_t> oversleep_us_{0};
    std::mutex mutex_;  // guards sleeps_ and hold_next_
    std::vector<uint64_t> sleeps_;
    std::shared_ptr<Gate> hold_next_;
};

class FakeClipboard final : public SessionClipboard {
public:
    void queue_peer_text(std::string text) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
    }
    void close_clipboard_window() override { closed_.store(true); }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    bool closed() const { return closed_.load(); }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::atomic<bool> closed_{false};
};

// What the fake workers were given and did, per session in start order. Shared with the
// detached worker threads, which may outlive a test.
struct FakeWorld {
    struct Injector {
        HostDisplay display;
        std::shared_ptr<FakeInputSink> sink;
        std::weak_ptr<InputInjector> injector;
    };
    struct Pipeline {
        std::shared_ptr<SessionControl> control;  // kept, so tests can look at the session's flags
        uint32_t session_id = 0;
        HostDisplay display;
        uint32_t requested_width = 0;
        uint32_t requested_height = 0;
        VideoCodec codec = VideoCodec::H264;
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    };
    struct Worker {
        std::weak_ptr<SessionControl> control;
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    };

    std::mutex mutex;  // guards everything below
    std::vector<HostDisplay> displays;
    std::vector<Injector> injectors;
    std::vector<Pipeline> pipelines;
    std::vector<Worker> cursors;
    std::vector<Worker> audios;
    std::vector<std::shared_ptr<FakeClipboard>> clipboards;
    // The nth call of open_injector / the pipeline (from 0) waits on gates[n] when there is one.
    std::map<size_t, std::shared_ptr<Gate>> injector_gates;
    std::map<size_t, std::shared_ptr<Gate>> pipeline_gates;
    // The pipeline's answer; none: ready at the requested size (the display's when 0 x 0).
    std::function<Result<PipelineReady>(const PipelineInputs&)> answer;
    bool video_present = true;

    static PipelineReady ready_for(const PipelineInputs& in) {
        PipelineReady ready;
        ready.encoder_name = "Fake Encoder";
        ready.adapter_name = in.display.adapter;
        ready.width = in.requested_width != 0 ? in.requested_width : uint32_t(in.display.right - in.display.left);
        ready.height = in.requested_height != 0 ? in.requested_height : uint32_t(in.display.bottom - in.display.top);
        ready.codec = in.codec;
        return ready;
    }

    std::vector<Pipeline> pipeline_list() {
        std::lock_guard lock(mutex);
        return pipelines;
    }
    std::vector<Injector> injector_list() {
        std::lock_guard lock(mutex);
        return injectors;
    }
    size_t cursor_count() {
        std::lock_guard lock(mutex);
        return cursors.size();
    }
};

// Waits for stop without holding anything but the control.
inline void run_until_stopped(const std::shared_ptr<SessionControl>& control) {
    wait_until([&] { return control->stop.load(); }, 60s);
}

inline SessionWorkers fake_workers(const std::shared_ptr<FakeWorld>& world) {
    SessionWorkers w;
    w.displays = [world] {
        std::lock_guard lock(world->mutex);
        return world->displays;
    };
    w.open_injector = [world](const HostDisplay& display) -> Result<std::shared_ptr<InputInjector>> {
        auto sink = std::make_shared<FakeInputSink>(std::nullopt);
        auto injector = std::make_shared<InputInjector>(display, sink);
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(world->mutex);
            const size_t n = world->injectors.size();
            world->injectors.push_back({display, sink, injector});
            if (auto it = world->injector_gates.find(n); it != world->injector_gates.end()) gate = it->second;
        }
        if (gate) {
            gate->arrive();
            gate->wait();
        }
        return injector;
    };
    w.video = [world](PipelineInputs in) {
        std::shared_ptr<Gate> gate;
        std::shared_ptr<std::atomic<bool>> ended;
        std::function<Result<PipelineReady>(const PipelineInputs&)> answer;
        bool present = true;
        {
            std::lock_guard lock(world->mutex);
            const size_t n = world->pipelines.size();
            FakeWorld::Pipeline p;
            p.control = in.control;
            p.session_id = in.session_id;
            p.display = in.display;
            p.requested_width = in.requested_width;
            p.requested_height = in.requested_height;
            p.codec = in.codec;
            ended = p.ended;
            world->pipelines.push_back(p);
            if (auto it = world->pipeline_gates.find(n); it != world->pipeline_gates.end()) gate = it->second;
            answer = world->answer;
            present = world->video_present;
        }
        if (gate) {
            gate->arrive();
            gate->wait();
        }
        if (!present) return;  // drops the reply unanswered
        in.reply.send(answer ? answer(in) : Result<PipelineReady>(FakeWorld::ready_for(in)));
        run_until_stopped(in.control);
        ended->store(true);
    };
    w.cursor = [world](std::shared_ptr<SessionControl> control) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(world->mutex);
            world->cursors.push_back({control, ended});
        }
        run_until_stopped(control);
        ended->store(true);
    };
    w.audio = [world](std::shared_ptr<SessionControl> control, std::shared_ptr<UdpTransport>, uint32_t) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(world->mutex);
            world->audios.push_back({control, ended});
        }
        run_until_stopped(control);
        ended->store(true);
    };
    w.clipboard = [world](std::shared_ptr<SessionControl>) -> std::shared_ptr<SessionClipboard> {
        auto clipboard = std::make_shared<FakeClipboard>();
        std::lock_guard lock(world->mutex);
        world->clipboards.push_back(clipboard);
        return clipboard;
    };
    return w;
}

inline HostDisplay fake_display(std::string name, uint32_t id, int32_t left, int32_t width, int32_t height,
                                bool primary) {
    HostDisplay d;
    d.name = std::move(name);
    d.device_name = "FAKE-" + std::to_string(id);
    d.adapter = "Fake GPU";
    d.left = left;
    d.top = 0;
    d.right = left + width;
    d.bottom = height;
    d.id = id;
    d.primary = primary;
    return d;
}

// Whether nobody holds port now. Checked without address reuse: the host's UDP sockets
// reuse addresses, and a second socket that reuses them binds the same UDP port alongside
// (and takes its datagrams), so only a bind without it sees such a holder.
inline bool port_is_free(int type, uint16_t port) {
    Socket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    return s && bind_any_ipv4(s.fd(), port);
}

// A random control port P whose block P, P + 1, P + 2 no other test's block overlaps (blocks
// start at multiples of three), below the system's ephemeral ports (32768 on), so that no
// outgoing connection holds one of them; free when drawn, as far as a bind can tell, since
// hosts started as processes pick their ports elsewhere.
inline uint16_t random_port_block() {
    static std::mt19937 rng(std::random_device{}());
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    uint16_t base = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        base = static_cast<uint16_t>(std::uniform_int_distribution<int>(3'334, 10'900)(rng) * 3);
        if (port_is_free(SOCK_STREAM, base) && port_is_free(SOCK_DGRAM, static_cast<uint16_t>(base + 1)) &&
            port_is_free(SOCK_DGRAM, static_cast<uint16_t>(base + 2))) {
            break;
        }
    }
    return base;
}

// Tries random port blocks until host_start succeeds.
inline Result<std::shared_ptr<HostShared>> start_test_host(const HostStartParams& params) {
    Result<std::shared_ptr<HostShared>> last = fail("no port tried");
    for (int attempt = 0; attempt < 40; ++attempt) {
        HostStartParams p = params;
        p.port = random_port_block();
        last = host_start(std::move(p));
        if (last) return last;
    }
    return last;
}

// A socket bound to 127.0.0.1 (or another loopback address) on port, without address reuse.
inline Socket bind_loopback(int type, uint16_t port, bool listen_too = false) {
    Socket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!bind_any_ipv4(s.fd(), port)) return {};
    if (listen_too && ::listen(s.fd(), 4) != 0) return {};
    return s;
}

inline size_t thread_count() {
    // ThreadSanitizer's runtime starts a thread of its own with the process's first one;
    // starting one before the first count puts it in every count.
    static const bool runtime_threads_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtime_threads_started;
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(dir);
    }
    return n;
}

// The thread count once it has come to expected, or the count after 10 s: a joined
// thread stays listed for a moment after the join returns, while the kernel reaps it.
inline size_t thread_count_settled_at(size_t expected) {
    size_t n = thread_count();
    wait_until([&] { return (n = thread_count()) == expected; });
    return n;
}

// A viewer's control connection from a chosen loopback address.
class TestViewer {
public:
    static std::unique_ptr<TestViewer> connect(uint16_t port, const char* from) {
        auto v = std::unique_ptr<TestViewer>(new TestViewer());
        v->socket_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(v->socket_.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return nullptr;
        const sockaddr_in host = ipv4_endpoint(INADDR_LOOPBACK, port);
        if (::connect(v->socket_.fd(), reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0) return nullptr;
        v->from_ = from;
        return v;
    }

    const std::string& from() const { return from_; }
    int fd() const { return socket_.fd(); }

    void send_raw(ByteView bytes) { ASSERT_TRUE(send_all(socket_.fd(), bytes)); }
    void send(uint8_t type, ByteView payload) {
        auto frame = build_frame(type, payload);
        ASSERT_TRUE(frame);
        send_raw(*frame);
    }
    template <class M>
    void send_message(const M& m) {
        auto payload = encode(m);
        if constexpr (requires { payload.has_value(); }) {
            ASSERT_TRUE(payload);
            send(M::kType, *payload);
        } else {
            send(M::kType, payload);
        }
    }

    // The next frame; none when the host closed the connection or timeout passed.
    std::optional<Frame> read(std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (buffer_.size() >= 4) {
                const uint32_t len = uint32_t(buffer_[0]) | uint32_t(buffer_[1]) << 8 | uint32_t(buffer_[2]) << 16 |
                                     uint32_t(buffer_[3]) << 24;
                if (len >= 1 && buffer_.size() >= 4 + size_t{len}) {
                    Frame f;
                    f.type = buffer_[4];
                    f.payload.assign(buffer_.begin() + 5, buffer_.begin() + 4 + len);
                    buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + len);
                    return f;
                }
            }
            if (!fill(end)) return std::nullopt;
        }
    }

    // Everything the host sends until it closes; none when it has not closed within timeout
    // (0: only what has arrived already counts).
    std::optional<Bytes> read_until_closed(std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!eof_) {
            if (!fill(end) && !eof_) return std::nullopt;
        }
        return buffer_;
    }

    bool closed_by_host(std::chrono::milliseconds timeout = 10s) { return read_until_closed(timeout).has_value(); }

    // The accepted HelloAck, or a failure naming what came instead.
    Result<HelloAck> read_hello_ack() {
        auto frame = read();
        if (!frame) return fail("no HelloAck");
        if (frame->type != msg_type::kHelloAck) return fail(fmt::format("type {} instead of HelloAck", frame->type));
        auto answer = decode_hello_ack(frame->payload);
        if (!answer) return fail(std::move(answer.error()));
        if (auto* reject = std::get_if<HelloReject>(&*answer)) return fail(fmt::format("status {}", reject->status));
        return std::get<HelloAck>(*answer);
    }

    void close() { socket_.reset(); }

private:
    TestViewer() = default;

    // Reads what has arrived, waiting until end; false on timeout or the host's close.
    bool fill(std::chrono::steady_clock::time_point end) {
        if (eof_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{socket_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
        uint8_t chunk[4096];
        const ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        return true;
    }

    Socket socket_;
    std::string from_;
    Bytes buffer_;
    bool eof_ = false;
};

inline Hello test_hello(std::string password) {
    Hello h;
    h.width = 1280;
    h.height = 720;
    h.fps = 60;
    h.kbps = 20'000;
    h.codec = kCodecH264;
    h.flags = 0;
    h.display_id = 1;
    h.password = std::move(password);
    return h;
}

// The seven bytes of a HelloAck rejection from this host: status and host kind.
inline Bytes reject_bytes(uint8_t status) { return Bytes{0x03, 0x00, 0x00, 0x00, 0x02, status, kHostKindWindows}; }

// host.log in the data folder the test chose through APPDATA.
class HostLog {
public:
    explicit HostLog(std::filesystem::path path) : path_(std::move(path)) {}
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Messages of the lines, without their time stamps.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            const auto close = line.find("] ");
            out.push_back(close == std::string::npos ? line : line.substr(close + 2));
        }
        return out;
    }
    size_t count(const std::string& message) const {
        size_t n = 0;
        for (const auto& m : messages()) n += m == message;
        return n;
    }
    size_t count_prefix(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& m : messages()) n += m.rfind(prefix, 0) == 0;
        return n;
    }
    bool wait_for(const std::string& message, std::chrono::milliseconds timeout = 10s) const {
        return wait_until([&] { return count(message) > 0; }, timeout);
    }
    bool wait_for_prefix(const std::string& prefix, std::chrono::milliseconds timeout = 10s) const {
        return wait_until([&] { return count_prefix(prefix) > 0; }, timeout);
    }

private:
    std::filesystem::path path_;
};

// Each test gets its own data folder (and so its own host.log) and host name.
class HostTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesko-host-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("APPDATA", root_.c_str(), 1);
        ::setenv("COMPUTERNAME", "PC1", 1);
        world_ = std::make_shared<FakeWorld>();
        world_->displays = {fake_display("Left", 0, 0, 2560, 1440, false),
                            fake_display("Main", 1, 2560, 1920, 1080, true)};
        // Hosts of earlier tests in this process keep running and keep reading their clock,
        // up to the process's very end.
        static auto* clocks = new std::vector<std::shared_ptr<StepClock>>;
        clock_ = clocks->emplace_back(std::make_shared<StepClock>());
        params_.password = kPassword;
        params_.workers = fake_workers(world_);
        params_.time = clock_.get();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    HostLog log() const { return HostLog(root_ / "vesko" / "host.log"); }

    static constexpr const char* kPassword = "246810";

    std::filesystem::path root_;
    std::shared_ptr<FakeWorld> world_;
    std::shared_ptr<StepClock> clock_;
    HostStartParams params_;
};

}  // namespace vesko::testing
