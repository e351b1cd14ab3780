#include "core/protocol/discovery.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/socket.h"

namespace vesko {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReceiveWait = std::chrono::milliseconds(50);

bool is_loopback(uint32_t ip) { return (ip >> 24) == 127; }

Socket bound_udp_socket() {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return s;
    if (!bind_any_ipv4(s.fd(), 0)) s.reset();
    return s;
}

// The local address the system would use to reach ip:port; connecting a UDP socket sends nothing.
std::optional<uint32_t> route_source(uint32_t ip, uint16_t port) {
    Socket s = bound_udp_socket();
    if (!s) return std::nullopt;
    sockaddr_in to = ipv4_endpoint(ip, port);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
        return std::nullopt;
    }
    return ntohl(local.sin_addr.s_addr);
}

struct Datagram {
    size_t size = 0;
    uint32_t sender = 0;
};

// One datagram within the receive wait; none on timeout, error, a non-IPv4 sender or
// a datagram too large for the buffer (the system cuts those silently).
std::optional<Datagram> receive_one(int fd, uint8_t* buf, size_t cap) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kReceiveWait.count())) <= 0) return std::nullopt;
    auto got = recv_datagram(fd, std::span<uint8_t>(buf, cap), MSG_DONTWAIT);
    if (!got || !got->from_ipv4()) return std::nullopt;
    return Datagram{got->size, ntohl(got->ipv4().sin_addr.s_addr)};
}

void send_to(int fd, ByteView bytes, uint32_t ip, uint16_t port) {
    sockaddr_in to = ipv4_endpoint(ip, port);
    [[maybe_unused]] auto n =
        ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

int link_rank(std::string_view label) {
    if (label == kLinkWired) return 0;
    if (label.empty()) return 1;
    return 2;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string_view interface_label(const char* name) {
    const std::string base = fmt::format("/sys/class/net/{}", name);
    if (path_exists(base + "/wireless") || path_exists(base + "/phy80211")) return kLinkWifi;
    std::ifstream type_file(base + "/type");
    int type = 0;
    if (type_file >> type && type == 1) return kLinkWired;  // ARPHRD_ETHER
    return {};
}

}  // namespace

uint8_t link_code(std::string_view label) {
    if (label == kLinkWired) return 1;
    if (label == kLinkWifi) return 2;
    return 0;
}

std::string_view link_label(uint8_t code) {
    if (code == 1) return kLinkWired;
    if (code == 2) return kLinkWifi;
    return {};
}

Bytes encode_discovery_probe() {
    ByteWriter w = writer_with_capacity(10);
    w.write_udp_header(kKindDiscoveryProbe, 0, 0);
    w.put_u16(kDiscoveryVersion);
    return w.take();
}

bool is_discovery_probe(ByteView bytes) {
    return bytes.size() >= 3 && bytes[0] == kUdpMagic0 && bytes[1] == kUdpMagic1 && bytes[2] == kKindDiscoveryProbe;
}

Bytes encode_discovery_reply(const DiscoveryAnnouncement& a) {
    ByteWriter w = writer_with_capacity(256);
    w.write_udp_header(kKindDiscoveryReply, 0, 0);
    w.put_u16(a.version);
    w.put_u16(a.tcp_port);
    w.put_str8(a.name);
    w.write_display_list(a.displays);
    const size_t count = std::min(a.addresses.size(), kMaxAnnouncedAddresses);
    w.put_u8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const uint32_t ip = a.addresses[i].first;  // network order on the wire: first octet first
        for (int shift = 24; shift >= 0; shift -= 8) w.put_u8(static_cast<uint8_t>(ip >> shift));
        w.put_u8(a.addresses[i].second);
    }
    if (a.os) w.put_u8(*a.os);
    return w.take();
}

std::optional<DiscoveredDevice> parse_announce(ByteView bytes, uint32_t sender_ip) {
    if (bytes.size() < 12 || bytes[0] != kUdpMagic0 || bytes[1] != kUdpMagic1 || bytes[2] != kKindDiscoveryReply) {
        return std::nullopt;
    }
    ByteReader r(bytes, 8);
    const uint16_t version = *r.get_u16();
    const uint16_t tcp_port = *r.get_u16();
    auto name = r.get_str8();
    if (!name) return std::nullopt;
    auto displays = r.read_display_list();
    if (!displays) return std::nullopt;
    std::string_view host_link;
    bool matched = false;
    if (auto count = r.get_u8(); count && *count > 0) {
        for (unsigned i = 0; i < *count; ++i) {
            auto raw = r.get_bytes(4);
            auto code = r.get_u8();
            if (!raw || !code) return std::nullopt;
            const uint32_t ip = static_cast<uint32_t>((*raw)[0]) << 24 | static_cast<uint32_t>((*raw)[1]) << 16 |
                                static_cast<uint32_t>((*raw)[2]) << 8 | (*raw)[3];
            if (!matched && ip == sender_ip) {
                matched = true;
                host_link = link_label(*code);
            }
        }
    }
    const uint8_t os = r.get_u8().value_or(0);
    DiscoveredDevice d;
    d.name = std::move(*name);
    d.displays = std::move(*displays);
    d.host_link = host_link;
    d.ip = sender_ip;
    d.tcp_port = tcp_port;
    d.protocol_version = version;
    d.os = os;
    return d;
}

bool sort_found_hosts(const DiscoveredDevice& a, const DiscoveredDevice& b) {
    if (a.name != b.name) return a.name < b.name;  // std::string compares bytes as unsigned chars
    const int ra = link_rank(a.local_link) + link_rank(a.host_link);
    const int rb = link_rank(b.local_link) + link_rank(b.host_link);
    if (ra != rb) return ra < rb;
    return a.ip < b.ip;
}

void finish_found_hosts(std::vector<DiscoveredDevice>& devices) {
    const auto interfaces = local_interfaces();
    std::erase_if(devices, [&](const DiscoveredDevice& d) {
        if (is_loopback(d.ip)) return true;
        return std::any_of(interfaces.begin(), interfaces.end(), [&](const LocalInterface& i) { return i.ip == d.ip; });
    });
    for (auto& d : devices) {
        d.local_link = {};
        auto on_link = std::find_if(interfaces.begin(), interfaces.end(),
                                    [&](const LocalInterface& i) { return ((i.ip ^ d.ip) & i.mask) == 0; });
        if (on_link != interfaces.end()) {
            d.local_link = on_link->label;
            continue;
        }
        if (auto source = route_source(d.ip, 9)) {
            auto via = std::find_if(interfaces.begin(), interfaces.end(),
                                    [&](const LocalInterface& i) { return i.ip == *source; });
            if (via != interfaces.end()) d.local_link = via->label;
        }
    }
    std::stable_sort(devices.begin(), devices.end(), sort_found_hosts);
}

void merge_found_host(std::vector<DiscoveredDevice>& devices, DiscoveredDevice device) {
    const auto same_host = [&](const DiscoveredDevice& e) {
        return e.name == device.name && e.tcp_port == device.tcp_port;
    };
    if (std::any_of(devices.begin(), devices.end(),
                    [&](const DiscoveredDevice& e) { return same_host(e) && e.ip == device.ip; })) {
        return;
    }
    if (is_loopback(device.ip)) {
        if (std::any_of(devices.begin(), devices.end(), same_host)) return;
    } else {
        std::erase_if(devices, [&](const DiscoveredDevice& e) { return same_host(e) && is_loopback(e.ip); });
    }
    if (devices.size() >= kMaxFoundHosts) return;
    devices.push_back(std::move(device));
}

std::vector<uint32_t> broadcast_targets() {
    std::vector<uint32_t> targets = {0xFFFFFFFF, 0x7F000001};
    const auto interfaces = local_interfaces();
    for (const auto& i : interfaces) targets.push_back(i.ip | ~i.mask);
    if (interfaces.empty()) {
        auto source = route_source(0xC0A8FFFF, 9);          // 192.168.255.255
        if (!source) source = route_source(0x0AFFFFFF, 9);  // 10.255.255.255
        if (source) targets.push_back((*source & 0xFFFFFF00) | 0xFF);
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    return targets;
}

void broadcast_probe(int socket_fd, ByteView probe, uint16_t port) {
    const uint16_t to_port = static_cast<uint16_t>(port + 2);
    for (uint32_t target : broadcast_targets()) send_to(socket_fd, probe, target, to_port);
}

std::vector<DiscoveredDevice> discover_hosts(uint16_t port, std::chrono::milliseconds timeout) {
    std::vector<DiscoveredDevice> devices;
    Socket s = bound_udp_socket();
    if (!s) return devices;
    const int on = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    const Bytes probe = encode_discovery_probe();
    broadcast_probe(s.fd(), probe, port);
    const auto start = Clock::now();
    bool second_sweep = false;
    uint8_t buf[kDiscoveryBufferBytes];
    for (;;) {
        const auto elapsed = Clock::now() - start;
        if (elapsed >= timeout) break;
        if (!second_sweep && elapsed > timeout / 2) {
            broadcast_probe(s.fd(), probe, port);
            second_sweep = true;
        }
        auto got = receive_one(s.fd(), buf, sizeof buf);
        if (!got) continue;
        auto device = parse_announce(ByteView(buf, got->size), got->sender);
        if (!device) continue;
        merge_found_host(devices, std::move(*device));
    }
    finish_found_hosts(devices);
    return devices;
}

std::optional<DiscoveredDevice> probe_host(std::string_view host, uint16_t port, std::chrono::milliseconds timeout) {
    const uint16_t to_port = static_cast<uint16_t>(port + 2);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string host_text(host);
    if (::getaddrinfo(host_text.c_str(), std::to_string(to_port).c_str(), &hints, &found) != 0 || !found) {
        return std::nullopt;
    }
    const uint32_t target = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);

    Socket s = bound_udp_socket();
    if (!s) return std::nullopt;
    const Bytes probe = encode_discovery_probe();
    const auto step = timeout / 3;
    const auto start = Clock::now();
    int sent = 0;
    uint8_t buf[kDiscoveryBufferBytes];
    for (;;) {
        const auto elapsed = Clock::now() - start;
        if (elapsed >= timeout) return std::nullopt;
        if (sent < 3 && elapsed >= sent * step) {
            send_to(s.fd(), probe, target, to_port);
            ++sent;
        }
        auto got = receive_one(s.fd(), buf, sizeof buf);
        if (!got) continue;
        if (!is_loopback(target) && got->sender != target) continue;
        if (auto device = parse_announce(ByteView(buf, got->size), target)) return device;
    }
}

std::optional<DisplaySize> native_size_of(const std::vector<DisplayInfo>& displays, uint32_t display_id) {
    auto it = std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.id == display_id; });
    if (it == displays.end()) {
        it = std::find_if(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.primary; });
    }
    if (it == displays.end()) return std::nullopt;
    return DisplaySize{it->width, it->height};
}

void probe_native_size(SessionParams& params) {
    if (params.native_size) return;
    auto device = probe_host(params.host, params.port, std::chrono::milliseconds(500));
    if (!device) return;
    params.native_size = native_size_of(device->displays, params.display_id);
}

std::vector<LocalInterface> local_interfaces() {
    std::vector<LocalInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if (!(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_RUNNING)) continue;
        const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
        const int prefix = __builtin_popcount(mask);
        if ((ip >> 16) == 0xA9FE || prefix < 1 || prefix > 30 || is_loopback(ip)) continue;
        out.push_back(LocalInterface{interface_label(it->ifa_name), ip, 0xFFFFFFFFu << (32 - prefix)});
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<std::pair<uint32_t, uint8_t>> local_links() {
    std::vector<std::pair<uint32_t, uint8_t>> out;
    for (const auto& i : local_interfaces()) out.emplace_back(i.ip, link_code(i.label));
    return out;
}

}  // namespace vesko
