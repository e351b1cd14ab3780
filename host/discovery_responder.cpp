#include "host/discovery_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/protocol/discovery.h"

namespace vesko {

namespace {
constexpr size_t kResponderBufferBytes = 512;
}

Result<Socket> open_discovery_socket(uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return fail_os("discovery socket");
    const int on = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!bind_any_ipv4(s.fd(), static_cast<uint16_t>(port + 2))) {
        return fail_os(fmt::format("bind discovery port {}", static_cast<uint16_t>(port + 2)));
    }
    return s;
}

Bytes build_discovery_reply(const std::string& name, uint16_t port, const std::vector<DisplayInfo>& displays) {
    DiscoveryAnnouncement a;
    a.tcp_port = port;
    a.name = name;
    a.displays = displays;
    a.addresses = local_links();
    a.os = 1;
    return encode_discovery_reply(a);
}

void run_discovery_responder(DiscoveryResponder r) {
    uint8_t buf[kResponderBufferBytes] = {};
    for (;;) {
        if (r.quit && r.quit->load()) return;
        auto got = recv_datagram(r.socket.fd(), buf);
        if (!got || got->size == 0) continue;
        if (!is_discovery_probe(ByteView(buf, got->size))) continue;
        if (!r.enabled->load()) continue;
        const Bytes reply =
            build_discovery_reply(r.name, r.port, r.displays ? r.displays() : std::vector<DisplayInfo>{});
        [[maybe_unused]] auto sent = ::sendto(r.socket.fd(), reply.data(), reply.size(), MSG_NOSIGNAL,
                                              reinterpret_cast<const sockaddr*>(&got->from), got->from_len);
    }
}

}  // namespace vesko
