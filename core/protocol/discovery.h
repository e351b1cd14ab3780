// Finding hosts on the LAN by UDP broadcast, and this PC's IPv4 interfaces.
//
// Discovery datagrams go to UDP port P + 2 of a host whose control port is P.
// Nothing here reports errors: failures give shorter or empty answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol/wire.h"
#include "core/viewer/stream_params.h"

namespace vesko {

inline constexpr uint8_t kKindDiscoveryProbe = 0x30;
inline constexpr uint8_t kKindDiscoveryReply = 0x31;
inline constexpr uint16_t kDiscoveryVersion = 2;
inline constexpr size_t kMaxAnnouncedAddresses = 16;
inline constexpr size_t kDiscoveryBufferBytes = 2048;

inline constexpr std::string_view kLinkWired = "有线";
inline constexpr std::string_view kLinkWifi = "Wi-Fi";

// One host found on the LAN.
struct DiscoveredDevice {
    std::string name;
    std::vector<DisplayInfo> displays;
    std::string_view local_link;  // this PC's link that reaches the host; set by finish_found_hosts
    std::string_view host_link;   // the host's link that answered
    uint32_t ip = 0;              // first octet in the high byte
    uint16_t tcp_port = 0;
    uint16_t protocol_version = 0;
    uint8_t os = 0;

    bool operator==(const DiscoveredDevice&) const = default;
};

// One usable IPv4 address of this PC.
struct LocalInterface {
    std::string_view label;  // "有线", "Wi-Fi" or empty
    uint32_t ip = 0;
    uint32_t mask = 0;
};

// What a host's responder puts in its reply.
struct DiscoveryAnnouncement {
    uint16_t version = kDiscoveryVersion;
    uint16_t tcp_port = 0;
    std::string name;
    std::vector<DisplayInfo> displays;
    std::vector<std::pair<uint32_t, uint8_t>> addresses;  // (IPv4, link code), at most 16 written
    std::optional<uint8_t> os = 1;
};

Bytes encode_discovery_probe();
Bytes encode_discovery_reply(const DiscoveryAnnouncement& announcement);
// Whether bytes are a probe a responder should answer: "S", "L", 0x30; nothing else is looked at.
bool is_discovery_probe(ByteView bytes);

std::optional<DiscoveredDevice> parse_announce(ByteView bytes, uint32_t sender_ip);
bool sort_found_hosts(const DiscoveredDevice& a, const DiscoveredDevice& b);
void finish_found_hosts(std::vector<DiscoveredDevice>& devices);
// Hosts one scan keeps at most: a peer flooding the scan with made-up answers must not
// grow the list (and the merge's work with it) without bound.
inline constexpr size_t kMaxFoundHosts = 256;
// The scan's merge rule for one new answer (duplicates, loopback answers); a new host
// beyond kMaxFoundHosts is dropped.
void merge_found_host(std::vector<DiscoveredDevice>& devices, DiscoveredDevice device);

void broadcast_probe(int socket_fd, ByteView probe, uint16_t port);
// The probe's targets in send order.
std::vector<uint32_t> broadcast_targets();

std::vector<DiscoveredDevice> discover_hosts(uint16_t port, std::chrono::milliseconds timeout);
std::optional<DiscoveredDevice> probe_host(std::string_view host, uint16_t port, std::chrono::milliseconds timeout);

// Fills native_size, when unknown, from the host's reply: the display with display_id,
// else the primary display; unknown when the host does not answer within 0.5 s.
void probe_native_size(SessionParams& params);
// The choice probe_native_size makes among a host's displays.
std::optional<DisplaySize> native_size_of(const std::vector<DisplayInfo>& displays, uint32_t display_id);

std::vector<LocalInterface> local_interfaces();
std::vector<std::pair<uint32_t, uint8_t>> local_links();

uint8_t link_code(std::string_view label);
std::string_view link_label(uint8_t code);

}  // namespace vesko
