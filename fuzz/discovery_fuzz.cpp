// Hostile discovery replies, as anyone on the LAN can send them to a scanning
// viewer. The first four bytes (little-endian) are the sender's address, the rest
// the datagram. Beyond "no crash, no out-of-bounds read": a reply the parser
// accepts, written again by the host's encoder, reads back as the same host, and
// the scan's merge keeps one entry for a host that answers twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/base/utf8.h"
#include "core/protocol/discovery.h"

using namespace vesko;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// Names that invalid bytes grew past a str8 are cut when written again, so only
// hosts whose texts fit are compared whole.
bool texts_fit(const DiscoveredDevice& d) {
    if (d.name.size() > 255) return false;
    for (const DisplayInfo& display : d.displays) {
        if (display.name.size() > 255) return false;
    }
    return true;
}

void check_reencodes(const DiscoveredDevice& d) {
    DiscoveryAnnouncement a;
    a.version = d.protocol_version;
    a.tcp_port = d.tcp_port;
    a.name = d.name;
    a.displays = d.displays;
    if (!d.host_link.empty()) a.addresses = {{d.ip, link_code(d.host_link)}};
    a.os = d.os;
    auto again = parse_announce(encode_discovery_reply(a), d.ip);
    require(again.has_value());
    if (texts_fit(d)) require(*again == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint32_t sender =
        uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
    // Longer datagrams never reach the parser: the receive buffer is this long.
    if (size - 4 > kDiscoveryBufferBytes) return 0;
    auto device = parse_announce(ByteView(data + 4, size - 4), sender);
    if (!device) return 0;
    require(device->ip == sender && device->local_link.empty());
    require(utf8_valid(device->name) && device->displays.size() <= 255);
    for (const DisplayInfo& display : device->displays) require(utf8_valid(display.name));
    check_reencodes(*device);

    std::vector<DiscoveredDevice> found;
    merge_found_host(found, *device);
    merge_found_host(found, *device);
    require(found.size() == 1 && found.front() == *device);
    return 0;
}
