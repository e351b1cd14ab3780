#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/base/socket.h"
#include "core/protocol/discovery.h"

using namespace vesko;
using namespace std::chrono_literals;

namespace {

DiscoveredDevice device(std::string name, uint32_t ip, std::string_view local = {}, std::string_view host = {},
                        uint16_t port = 47800) {
    DiscoveredDevice d;
    d.name = std::move(name);
    d.ip = ip;
    d.tcp_port = port;
    d.local_link = local;
    d.host_link = host;
    return d;
}

DiscoveryAnnouncement announcement() {
    DiscoveryAnnouncement a;
    a.tcp_port = 47800;
    a.name = "书房-PC";
    a.displays = {{"DELL U2720Q", 1, 3840, 2160, true}, {"LG", 2, 1920, 1080, false}};
    a.addresses = {{0xC0A80105, 1}, {0xC0A80206, 2}};
    return a;
}

}  // namespace

TEST(Discovery, ProbeBytes) {
    EXPECT_EQ(encode_discovery_probe(), (Bytes{0x53, 0x4C, 0x30, 0, 0, 0, 0, 0, 2, 0}));
    EXPECT_TRUE(is_discovery_probe(encode_discovery_probe()));
}

TEST(Discovery, ReplyRoundTripAndHostLink) {
    const Bytes bytes = encode_discovery_reply(announcement());
    // header, version, port, str8 name...
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), (Bytes{0x53, 0x4C, 0x31, 0, 0, 0, 0, 0, 2, 0, 0xB8, 0xBA}));
    EXPECT_EQ(bytes.back(), 1);  // os: a Windows-kind host
    struct Case {
        uint32_t sender;
        std::string_view host_link;
    };
    for (const Case& c : {Case{0xC0A80105, kLinkWired}, Case{0xC0A80206, kLinkWifi}, Case{0xC0A80307, ""}}) {
        auto d = parse_announce(bytes, c.sender);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->name, "书房-PC");
        EXPECT_EQ(d->displays, announcement().displays);
        EXPECT_EQ(d->host_link, c.host_link);
        EXPECT_EQ(d->ip, c.sender);
        EXPECT_EQ(d->tcp_port, 47800);
        EXPECT_EQ(d->protocol_version, 2);
        EXPECT_EQ(d->os, 1);
        EXPECT_TRUE(d->local_link.empty());
    }
}

TEST(Discovery, ReplyAddressesAreNetworkOrder) {
    DiscoveryAnnouncement a;
    a.name = "h";
    a.addresses = {{0x0A000102, 1}};
    a.os = std::nullopt;
    const Bytes bytes = encode_discovery_reply(a);
    const Bytes tail(bytes.end() - 6, bytes.end());
    EXPECT_EQ(tail, (Bytes{1, 10, 0, 1, 2, 1}));

    a.addresses.assign(20, {0x0A000102, 2});
    const Bytes many = encode_discovery_reply(a);
    EXPECT_EQ(many.size(), 12 + 2 + 1 + 1 + 16 * 5u);
    EXPECT_EQ(many[15], 16);
}

TEST(Discovery, MalformedRepliesAreIgnored) {
    const Bytes good = encode_discovery_reply(announcement());
    auto without = [](DiscoveryAnnouncement a, auto change) {
        change(a);
        return encode_discovery_reply(a);
    };
    // No address count and no os byte: a device without addresses.
    Bytes minimal = without(announcement(), [](auto& a) {
        a.addresses.clear();
        a.os = std::nullopt;
    });
    minimal.pop_back();  // drop the count byte too
    auto d = parse_announce(minimal, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->os, 0);
    EXPECT_TRUE(d->host_link.empty());

    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> bad = {
        {"short", Bytes(good.begin(), good.begin() + 11)},
        {"wrong kind",
         [&] {
             Bytes b = good;
             b[2] = 0x30;
             return b;
         }()},
        {"wrong magic",
         [&] {
             Bytes b = good;
             b[0] = 'X';
             return b;
         }()},
        {"cut in address list", Bytes(good.begin(), good.end() - 3)},
        {"cut in display list", Bytes(good.begin(), good.begin() + 30)},
    };
    for (const auto& c : bad) EXPECT_FALSE(parse_announce(c.bytes, 1)) << c.what;
}

TEST(Discovery, MergeKeepsOneEntryPerAnswerAndPrefersRealAddresses) {
    std::vector<DiscoveredDevice> list;
    merge_found_host(list, device("A", 0x7F000001));
    merge_found_host(list, device("A", 0xC0A80105));                 // replaces the loopback answer
    merge_found_host(list, device("A", 0xC0A80105));                 // second sweep: dropped
    merge_found_host(list, device("A", 0x7F000001));                 // loopback after real: dropped
    merge_found_host(list, device("A", 0xC0A80206));                 // second link: kept
    merge_found_host(list, device("A", 0xC0A80105, {}, {}, 47900));  // another host port: kept
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ip, 0xC0A80105u);
    EXPECT_EQ(list[1].ip, 0xC0A80206u);
    EXPECT_EQ(list[2].tcp_port, 47900);
}

TEST(Discovery, AFloodOfMadeUpAnswersFillsTheListOnlyUpToItsBound) {
    std::vector<DiscoveredDevice> list;
    merge_found_host(list, device("real", 0x7F000001));
    for (uint32_t i = 0; i < 2 * kMaxFoundHosts; ++i)
        merge_found_host(list, device("flood" + std::to_string(i), 0x0A000000 + i));
    ASSERT_EQ(list.size(), kMaxFoundHosts);
    EXPECT_EQ(list[0].name, "real");
    // A full list still takes a host's real address in place of its loopback answer.
    merge_found_host(list, device("real", 0xC0A80105));
    ASSERT_EQ(list.size(), kMaxFoundHosts);
    EXPECT_EQ(list.back().name, "real");
    EXPECT_EQ(list.back().ip, 0xC0A80105u);
}

TEST(Discovery, SortByNameThenLinkRankThenAddress) {
    std::vector<DiscoveredDevice> list = {
        device("b", 1),
        device("a", 9, kLinkWifi, kLinkWifi),
        device("a", 8, kLinkWired, ""),
        device("a", 7, kLinkWired, kLinkWired),
        device("ab", 1),
        device("a", 6, "", kLinkWired),
    };
    std::stable_sort(list.begin(), list.end(), sort_found_hosts);
    std::vector<std::pair<std::string, uint32_t>> order;
    for (const auto& d : list) order.emplace_back(d.name, d.ip);
    const std::vector<std::pair<std::string, uint32_t>> expect = {{"a", 7}, {"a", 6},  {"a", 8},
                                                                  {"a", 9}, {"ab", 1}, {"b", 1}};
    EXPECT_EQ(order, expect);
}

TEST(Discovery, FinishRemovesThisPcAndLoopback) {
    std::vector<DiscoveredDevice> list = {device("self", 0x7F000001), device("link-local", 0xA9FE0102)};
    for (const auto& i : local_interfaces()) list.push_back(device("own", i.ip));
    finish_found_hosts(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "link-local");  // skipped by local_interfaces, so it stays
}

TEST(Discovery, TargetsIncludeTheFixedPairSortedAndUnique) {
    const auto targets = broadcast_targets();
    EXPECT_TRUE(std::is_sorted(targets.begin(), targets.end()));
    EXPECT_NE(std::find(targets.begin(), targets.end(), 0xFFFFFFFFu), targets.end());
    EXPECT_NE(std::find(targets.begin(), targets.end(), 0x7F000001u), targets.end());
    EXPECT_EQ(std::adjacent_find(targets.begin(), targets.end()), targets.end());
}

TEST(Discovery, LocalInterfacesSkipLoopbackAndOddPrefixes) {
    for (const auto& i : local_interfaces()) {
        EXPECT_NE(i.ip >> 24, 127u);
        EXPECT_NE(i.ip >> 16, 0xA9FEu);
        const int prefix = __builtin_popcount(i.mask);
        EXPECT_GE(prefix, 1);
        EXPECT_LE(prefix, 30);
    }
}

// A responder on 127.0.0.1:P+2 that answers a bounded number of probes.
TEST(Discovery, ProbeHostOnLoopback) {
    Socket s(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = static_cast<uint16_t>(ntohs(addr.sin_port) - 2);
    std::atomic<int> probes{0};
    std::thread responder([&] {
        const Bytes reply = encode_discovery_reply(announcement());
        for (int i = 0; i < 20; ++i) {
            pollfd p{s.fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[64];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = ::recvfrom(s.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n > 0 && is_discovery_probe(ByteView(buf, static_cast<size_t>(n)))) {
                ++probes;
                ::sendto(s.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
                return;
            }
        }
    });
    auto found = probe_host("127.0.0.1", port, 450ms);
    responder.join();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "书房-PC");
    EXPECT_EQ(found->ip, 0x7F000001u);
    EXPECT_EQ(probes.load(), 1);

    EXPECT_FALSE(probe_host("127.0.0.1", port, 0ms));
    EXPECT_FALSE(probe_host("no-such-host.invalid", port, 100ms));
}

// The system cuts a datagram longer than the 2048-byte buffer without a word;
// such a reply is ignored, even though its first 2048 bytes parse.
TEST(Discovery, OversizedReplyIsIgnored) {
    Socket s(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = static_cast<uint16_t>(ntohs(addr.sin_port) - 2);
    std::thread responder([&] {
        const Bytes oversized = [] {
            DiscoveryAnnouncement big = announcement();
            big.name = "too-big";
            Bytes bytes = encode_discovery_reply(big);
            bytes.resize(kDiscoveryBufferBytes + 1000, 0);  // bytes after the os byte are not read
            return bytes;
        }();
        const Bytes fitting = encode_discovery_reply(announcement());
        for (int i = 0; i < 50; ++i) {
            pollfd p{s.fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[64];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = ::recvfrom(s.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n > 0 && is_discovery_probe(ByteView(buf, static_cast<size_t>(n)))) {
                for (const Bytes* reply : {&oversized, &fitting}) {
                    ::sendto(s.fd(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
                }
                return;
            }
        }
    });
    auto found = probe_host("127.0.0.1", port, 3s);
    responder.join();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "书房-PC");
}

TEST(Discovery, NativeSizeTakesTheDisplayElseThePrimary) {
    const std::vector<DisplayInfo> displays = {{"a", 1, 1920, 1080, false}, {"b", 2, 2560, 1440, true}};
    EXPECT_EQ(native_size_of(displays, 1), (DisplaySize{1920, 1080}));
    EXPECT_EQ(native_size_of(displays, 9), (DisplaySize{2560, 1440}));
    EXPECT_EQ(native_size_of({{"a", 1, 800, 600, false}}, 9), std::nullopt);

    SessionParams known;
    known.native_size = DisplaySize{1, 1};
    known.host = "no-such-host.invalid";
    probe_native_size(known);
    EXPECT_EQ(known.native_size, (DisplaySize{1, 1}));
}
