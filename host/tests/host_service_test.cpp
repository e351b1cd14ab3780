// The host service: start-up, its failures, the password store and the backend the
// desktop application drives, with fake session workers on loopback.
#include <gtest/gtest.h>

#include "core/services/host_backend.h"
#include "host/host_service.h"
#include "host/tests/support/host_harness.h"

using namespace vesko;
using namespace vesko::testing;

namespace {

class HostServiceTest : public HostTestBase {};

// A port block whose three ports nobody holds right now.
bool block_is_free(uint16_t base) {
    return bind_loopback(SOCK_STREAM, base, true) && bind_loopback(SOCK_DGRAM, static_cast<uint16_t>(base + 1)) &&
           bind_loopback(SOCK_DGRAM, static_cast<uint16_t>(base + 2));
}

// A free block P, P + 1, P + 2 and a socket the test holds on one of them.
struct TakenPort {
    uint16_t base = 0;
    Socket socket;
};
TakenPort take_port(int offset, int type) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        const uint16_t base = random_port_block();
        if (!block_is_free(base)) continue;
        Socket s = bind_loopback(type, static_cast<uint16_t>(base + offset), type == SOCK_STREAM);
        if (s) return {base, std::move(s)};
    }
    return {};
}

// A port block whose control port nobody holds right now.
uint16_t free_port_block() {
    for (int attempt = 0; attempt < 40; ++attempt) {
        const uint16_t base = random_port_block();
        if (block_is_free(base)) return base;
    }
    return 0;
}

TEST_F(HostServiceTest, BannerNamesTheHostItsPortsAndDisplays) {
    world_->displays = {fake_display("DELL U2720Q", 0, 0, 2560, 1440, true)};
    auto host = start_test_host(params_);
    ASSERT_TRUE(host) << fmt::format("{:#}", host.error());
    const uint16_t p = (*host)->port;
    EXPECT_TRUE(
        log().wait_for(fmt::format("vesko host \"PC1\" listening on TCP {} / UDP {} (discovery {}), 1 display(s): DELL "
                                   "U2720Q 2560×1440 [Fake GPU]",
                                   p, p + 1, p + 2)));
    EXPECT_EQ((*host)->name, "PC1");
    EXPECT_EQ((*host)->udp->udp_port, p + 1);
    // All three ports are the host's now.
    EXPECT_FALSE(bind_loopback(SOCK_STREAM, p, true));
    EXPECT_FALSE(bind_loopback(SOCK_DGRAM, static_cast<uint16_t>(p + 1)));
    EXPECT_FALSE(bind_loopback(SOCK_DGRAM, static_cast<uint16_t>(p + 2)));
}

TEST_F(HostServiceTest, NoDisplayStillStarts) {
    world_->displays.clear();
    auto host = start_test_host(params_);
    ASSERT_TRUE(host) << fmt::format("{:#}", host.error());
    const uint16_t p = (*host)->port;
    EXPECT_TRUE(log().wait_for(fmt::format(
        "vesko host \"PC1\" listening on TCP {} / UDP {} (discovery {}), 0 display(s): ", p, p + 1, p + 2)));
}

TEST_F(HostServiceTest, EmptyPasswordNeverStartsTheHost) {
    params_.password.clear();
    params_.port = free_port_block();
    ASSERT_NE(params_.port, 0);
    const size_t threads = thread_count();
    auto refused = host_start(params_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "被控端密码不能为空");
    EXPECT_EQ(thread_count(), threads);
    EXPECT_TRUE(bind_loopback(SOCK_STREAM, params_.port, true)) << "nothing was bound";

    params_.password = kPassword;
    ServiceHostBackend backend(params_);
    backend.set_password("123456");  // before any start: no effect
    auto started = backend.start(params_.port, "", [](std::optional<std::string>) {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "被控端密码不能为空");
    EXPECT_EQ(backend.host(), nullptr);
    backend.stop();
    backend.disconnect();

    ServiceHostBackend second(params_);
    Status s = fail("not started");
    for (int attempt = 0; attempt < 40 && !s; ++attempt) s = second.start(random_port_block(), kPassword, nullptr);
    ASSERT_TRUE(s) << fmt::format("{:#}", s.error());
    // Neither a later empty password nor an empty start replaces the password.
    second.set_password("");
    EXPECT_FALSE(second.start(1, "", nullptr));
    EXPECT_TRUE(check_password(*second.host(), kPassword));
    EXPECT_FALSE(check_password(*second.host(), ""));
}

TEST(CheckPassword, MatchesOnlyTheWholeStoredPassword) {
    HostShared shared;
    EXPECT_FALSE(check_password(shared, "")) << "nothing stored: nothing matches";
    EXPECT_FALSE(check_password(shared, "123456"));
    store_password(shared, "123456");
    struct Case {
        const char* presented;
        bool matches;
    };
    const Case cases[] = {
        {"123456", true}, {"12345", false}, {"1234567", false}, {"123457", false}, {"", false}, {"023456", false},
    };
    for (const Case& c : cases) EXPECT_EQ(check_password(shared, c.presented), c.matches) << c.presented;
    store_password(shared, "");
    EXPECT_TRUE(check_password(shared, "123456")) << "an empty password is never stored";
    store_password(shared, std::string("7\0"
                                       "8",
                                       3));
    EXPECT_TRUE(check_password(shared, std::string("7\0"
                                                   "8",
                                                   3)));
    EXPECT_FALSE(check_password(shared, "7"));
}

TEST_F(HostServiceTest, TakenControlPortFailsAndReleasesEverything) {
    TakenPort taken = take_port(0, SOCK_STREAM);
    ASSERT_TRUE(taken.socket);
    params_.port = taken.base;
    const size_t threads = thread_count();
    auto host = host_start(params_);
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().message(), fmt::format("TCP 端口 {} 已被占用（另一个被控端在运行？）", taken.base));
    EXPECT_EQ(host.error().os_code(), EADDRINUSE);
    EXPECT_TRUE(host.error().full().find("os error") != std::string::npos) << host.error().full();
    EXPECT_EQ(thread_count_settled_at(threads), threads) << "the transport's threads were stopped";
    EXPECT_TRUE(bind_loopback(SOCK_DGRAM, static_cast<uint16_t>(taken.base + 1))) << "the media socket was closed";
    EXPECT_TRUE(bind_loopback(SOCK_DGRAM, static_cast<uint16_t>(taken.base + 2)));
}

TEST_F(HostServiceTest, TakenMediaPortFails) {
    TakenPort taken = take_port(1, SOCK_DGRAM);
    ASSERT_TRUE(taken.socket);
    params_.port = taken.base;
    const size_t threads = thread_count();
    auto host = host_start(params_);
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().message(), fmt::format("UDP 端口 {} 已被占用", taken.base + 1));
    EXPECT_EQ(thread_count(), threads);
    EXPECT_TRUE(bind_loopback(SOCK_STREAM, taken.base, true)) << "the control port was never bound";
}

TEST_F(HostServiceTest, ControlPortOfAStoppedHostCanBeBoundAgainAtOnce) {
    // A connection of an earlier host lingering in TIME_WAIT does not keep the port.
    const uint16_t port = free_port_block();
    ASSERT_NE(port, 0);
    {
        Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;  // as the earlier host's listener had, and so its connections
        ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener.fd(), 4), 0);
        auto client = TestViewer::connect(port, "127.0.0.1");
        ASSERT_TRUE(client);
        Socket accepted(::accept(listener.fd(), nullptr, nullptr));
        accepted.reset();  // the server side closes first and keeps TIME_WAIT
        client->read_until_closed(2s);
    }
    params_.port = port;
    auto host = host_start(params_);
    EXPECT_TRUE(host) << fmt::format("{:#}", host.error());
}

TEST_F(HostServiceTest, InvalidPortsAreRefused) {
    for (uint16_t port : {uint16_t{0}, uint16_t{65534}, uint16_t{65535}}) {
        params_.port = port;
        auto host = host_start(params_);
        EXPECT_FALSE(host) << port;
    }
}

class BackendTest : public HostTestBase {
protected:
    // Starts the backend on a free port block; returns the port.
    uint16_t start_backend() {
        backend_ = std::make_unique<ServiceHostBackend>(params_);
        for (int attempt = 0; attempt < 40; ++attempt) {
            const uint16_t port = random_port_block();
            if (backend_->start(port, kPassword, sink())) return port;
        }
        ADD_FAILURE() << "no free port block";
        return 0;
    }
    HostStatusSink sink() {
        auto texts = texts_;
        return [texts](std::optional<std::string> text) {
            std::lock_guard lock(texts->mutex);
            texts->list.push_back(std::move(text));
        };
    }
    std::vector<std::optional<std::string>> texts() {
        std::lock_guard lock(texts_->mutex);
        return texts_->list;
    }
    std::shared_ptr<HostSession> current() {
        // The backend's mutex (inside host()) is never taken while current_mutex is held.
        const auto host = backend_->host();
        std::lock_guard lock(host->current_mutex);
        return host->current;
    }
    void TearDown() override {
        if (backend_ && backend_->host()) {
            EXPECT_TRUE(wait_until([&] { return current() == nullptr; }));
        }
        HostTestBase::TearDown();
    }

    struct Texts {
        std::mutex mutex;
        std::vector<std::optional<std::string>> list;
    };
    std::shared_ptr<Texts> texts_ = std::make_shared<Texts>();
    std::unique_ptr<ServiceHostBackend> backend_;
};

TEST_F(BackendTest, SecondStartKeepsThePortAndReEnables) {
    const uint16_t port = start_backend();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(backend_->permissions().empty());
    backend_->open_permission_settings(0);
    const uint16_t other = free_port_block();
    ASSERT_NE(other, 0);
    ASSERT_TRUE(backend_->start(other, kPassword, sink()));
    EXPECT_EQ(backend_->host()->port, port);
    EXPECT_TRUE(bind_loopback(SOCK_STREAM, other, true)) << "the second port was never bound";
    EXPECT_TRUE(wait_until([&] { return log().count("host enabled") == 2; }));
}

TEST_F(BackendTest, StopEndsTheViewerAndClosesNewConnections) {
    const uint16_t port = start_backend();
    ASSERT_NE(port, 0);
    auto v = TestViewer::connect(port, "127.0.0.40");
    ASSERT_TRUE(v);
    v->send_message(test_hello(kPassword));
    auto ack = v->read_hello_ack();
    ASSERT_TRUE(ack) << fmt::format("{:#}", ack.error());
    ASSERT_TRUE(wait_until([&] { return texts().size() == 1; }));
    EXPECT_EQ(texts()[0], "127.0.0.40 · 1280×720 · Main");

    // A connection still in its handshake when hosting is switched off does not get in.
    auto early = TestViewer::connect(port, "127.0.0.41");
    ASSERT_TRUE(early);
    ASSERT_TRUE(wait_until([&] { return backend_->host()->handshakes->in_progress() == 1; }));

    backend_->stop();
    EXPECT_EQ(v->read_until_closed(),
              (Bytes{0x02, 0x00, 0x00, 0x00, msg_type::kSessionEnd, SessionEnd::kDisconnectedOnHost}));
    EXPECT_TRUE(log().wait_for("host disabled"));
    EXPECT_TRUE(log().wait_for("session ended (disconnected on the host)"));
    EXPECT_TRUE(wait_until([&] { return texts().size() == 2; }));
    EXPECT_EQ(texts()[1], std::nullopt);

    early->send_message(test_hello(kPassword));
    EXPECT_EQ(early->read_until_closed(), Bytes{});

    auto late = TestViewer::connect(port, "127.0.0.42");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->read_until_closed(), Bytes{}) << "closed at once without a reply";

    // Switched on again, hosting takes viewers again.
    ASSERT_TRUE(backend_->start(port, kPassword, sink()));
    auto again = TestViewer::connect(port, "127.0.0.43");
    ASSERT_TRUE(again);
    again->send_message(test_hello(kPassword));
    EXPECT_TRUE(again->read_hello_ack());
}

TEST_F(BackendTest, DisconnectWithoutViewerDoesNothing) {
    const uint16_t port = start_backend();
    ASSERT_NE(port, 0);
    backend_->disconnect();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(texts().empty());
    EXPECT_EQ(log().count_prefix("session ended"), 0u);
    EXPECT_TRUE(backend_->host()->enabled->load());
}

TEST_F(BackendTest, NewPasswordAppliesToTheNextHello) {
    const uint16_t port = start_backend();
    ASSERT_NE(port, 0);
    auto running = TestViewer::connect(port, "127.0.0.44");
    ASSERT_TRUE(running);
    running->send_message(test_hello(kPassword));
    ASSERT_TRUE(running->read_hello_ack());

    backend_->set_password("135791");
    auto old = TestViewer::connect(port, "127.0.0.45");
    ASSERT_TRUE(old);
    old->send_message(test_hello(kPassword));
    EXPECT_EQ(old->read_until_closed(), reject_bytes(kStatusWrongPassword));
    EXPECT_FALSE(running->read(100ms)) << "the running session is not affected";

    auto renewed = TestViewer::connect(port, "127.0.0.46");
    ASSERT_TRUE(renewed);
    renewed->send_message(test_hello("135791"));
    EXPECT_TRUE(renewed->read_hello_ack());
    EXPECT_EQ(running->read_until_closed(),
              (Bytes{0x02, 0x00, 0x00, 0x00, msg_type::kSessionEnd, SessionEnd::kReplaced}));
}

}  // namespace
