// LAN scans run only inside private network namespaces made by the test.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/base/socket.h"
#include "core/protocol/discovery.h"
#include "platform/testing/test_network.h"

using namespace vesko;
using namespace std::chrono_literals;

namespace {

// Answers probes on UDP port+2 until stop is set (bounded to 5 s).
void scripted_responder(uint16_t port, const DiscoveryAnnouncement& a, std::atomic<bool>& ready,
                        std::atomic<bool>& stop, std::atomic<int>& answered) {
    Socket s(::socket(AF_INET, SOCK_DGRAM, 0));
    const int on = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port + 2));
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    ready = true;
    const Bytes reply = encode_discovery_reply(a);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        pollfd p{s.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(s.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0 && is_discovery_probe(ByteView(buf, static_cast<size_t>(n)))) {
            ::sendto(s.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            ++answered;
        }
    }
}

}  // namespace

TEST(DiscoveryNetns, ScanListsTheResponderWithItsLinks) {
    auto net = vesko::testing::TestNetwork::create(2);
    if (!net) GTEST_SKIP() << "no test network: " << net.error().full();

    DiscoveryAnnouncement a;
    a.tcp_port = 47800;
    a.name = "客厅";
    a.displays = {{"Built-in", 1, 2560, 1600, true}};
    a.addresses = {{vesko::testing::TestNetwork::address_value(0), 1}};
    std::atomic<bool> ready{false}, stop{false};
    std::atomic<int> answered{0};
    std::thread responder([&] { net->run_in(0, [&] { scripted_responder(47800, a, ready, stop, answered); }); });
    while (!ready) std::this_thread::sleep_for(5ms);

    std::vector<DiscoveredDevice> found;
    std::vector<LocalInterface> scanner_interfaces;
    net->run_in(1, [&] {
        scanner_interfaces = local_interfaces();
        found = discover_hosts(47800, 800ms);
    });
    // The responder also answers probes from its own namespace, and those are removed as this PC's.
    std::vector<DiscoveredDevice> self_scan;
    net->run_in(0, [&] { self_scan = discover_hosts(47800, 300ms); });
    stop = true;
    responder.join();

    ASSERT_EQ(scanner_interfaces.size(), 1u);
    EXPECT_EQ(scanner_interfaces[0].ip, vesko::testing::TestNetwork::address_value(1));
    EXPECT_EQ(scanner_interfaces[0].label, kLinkWired);  // a veth is an Ethernet-type link
    ASSERT_EQ(found.size(), 1u) << "two sweeps, one entry";
    EXPECT_EQ(found[0].name, "客厅");
    EXPECT_EQ(found[0].ip, vesko::testing::TestNetwork::address_value(0));
    EXPECT_EQ(found[0].displays, a.displays);
    EXPECT_EQ(found[0].host_link, kLinkWired);
    EXPECT_EQ(found[0].local_link, kLinkWired);
    EXPECT_GE(answered.load(), 2);
    EXPECT_TRUE(self_scan.empty()) << "answers from this PC are removed";
}
