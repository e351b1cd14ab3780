#include <thread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "core/protocol/discovery.h"
#include "host/discovery_responder.h"

using namespace vesko;
using namespace std::chrono_literals;

namespace {

uint16_t free_udp_port() {
    Socket s(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

class ResponderTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int attempt = 0; attempt < 20 && !socket_; ++attempt) {
            port_ = static_cast<uint16_t>(free_udp_port() - 2);
            auto s = open_discovery_socket(port_);
            if (s) socket_ = std::move(*s);
        }
        ASSERT_TRUE(socket_.valid());
        const int fd = socket_.fd();
        wake_fd_ = fd;
        DiscoveryResponder r;
        r.name = name_;
        r.socket = std::move(socket_);
        r.enabled = enabled_;
        r.port = port_;
        r.displays = [this] {
            ++enumerations_;
            return displays_;
        };
        r.quit = quit_;
        thread_ = std::thread(run_discovery_responder, std::move(r));
        client_ = Socket(::socket(AF_INET, SOCK_DGRAM, 0));
    }
    void TearDown() override {
        quit_->store(true);
        ::shutdown(wake_fd_, SHUT_RDWR);
        thread_.join();
    }

    // Sends bytes to the responder and returns its answer, or none within the wait: a
    // short one where no answer is expected, a long one where one is, so that a slow
    // answer is neither missed nor taken for the answer to the next probe.
    std::optional<Bytes> ask(const Bytes& probe, bool answer_expected = true) {
        sockaddr_in to = ipv4_endpoint(INADDR_LOOPBACK, static_cast<uint16_t>(port_ + 2));
        ::sendto(client_.fd(), probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{client_.fd(), POLLIN, 0};
        if (::poll(&p, 1, answer_expected ? 10'000 : 300) <= 0) return std::nullopt;
        Bytes buf(2048);
        const ssize_t n = ::recv(client_.fd(), buf.data(), buf.size(), 0);
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

    // Whether the responder's socket holds no datagram any more, waiting at most 10 s.
    bool wait_until_received() {
        const auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            int pending = 0;
            if (::ioctl(wake_fd_, FIONREAD, &pending) == 0 && pending == 0) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    std::string name_ = "host";
    uint16_t port_ = 0;
    Socket socket_, client_;
    int wake_fd_ = -1;
    std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> quit_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<DisplayInfo> displays_ = {{"Main", 1, 1920, 1080, true}};
    std::atomic<int> enumerations_{0};
    std::thread thread_;
};

}  // namespace

TEST_F(ResponderTest, AnswersOnlyProbes) {
    struct Case {
        Bytes probe;
        bool answered;
    };
    const Case cases[] = {
        {{0x53, 0x4C, 0x30}, true},  {encode_discovery_probe(), true}, {{0x53, 0x4C}, false},
        {{0x53, 0x4C, 0x31}, false}, {{0x4C, 0x53, 0x30}, false},
    };
    for (const auto& c : cases) {
        auto reply = ask(c.probe, c.answered);
        EXPECT_EQ(reply.has_value(), c.answered) << c.probe.size();
        if (reply) {
            auto d = parse_announce(*reply, 0x7F000001);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->name, "host");
            EXPECT_EQ(d->tcp_port, port_);
            EXPECT_EQ(d->displays, displays_);
            EXPECT_EQ(d->os, 1);
        }
    }
}

TEST_F(ResponderTest, SilentWhileDisabledAndFreshDisplaysPerReply) {
    enabled_->store(false);
    EXPECT_FALSE(ask(encode_discovery_probe(), false));
    // The responder has taken the probe in (and so looked at the flag) before it changes.
    EXPECT_TRUE(wait_until_received());
    enabled_->store(true);
    ASSERT_TRUE(ask(encode_discovery_probe()));
    const int before = enumerations_.load();
    ASSERT_TRUE(ask(encode_discovery_probe()));
    EXPECT_EQ(enumerations_.load(), before + 1);
}

TEST(DiscoveryReply, LongNamesAreCutAtACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 100; ++i) name += "\xE4\xBD\xA0";  // 300 bytes
    const Bytes reply = build_discovery_reply(name, 47800, {});
    auto d = parse_announce(reply, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name.size(), 255u);
    EXPECT_EQ(d->name, name.substr(0, 255));
}
