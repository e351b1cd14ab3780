#include "core/base/socket.h"

#include <cerrno>

#include <fmt/format.h>

namespace vesko {

sockaddr_in ipv4_endpoint(uint32_t ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip);
    addr.sin_port = htons(port);
    return addr;
}

bool bind_any_ipv4(int fd, uint16_t port) {
    const sockaddr_in addr = ipv4_endpoint(INADDR_ANY, port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::string ipv4_text(uint32_t ipv4) {
    return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
}

std::string endpoint_text(const sockaddr_in& addr) {
    return fmt::format("{}:{}", ipv4_text(ntohl(addr.sin_addr.s_addr)), ntohs(addr.sin_port));
}

Result<ReceivedDatagram> recv_datagram(int fd, std::span<uint8_t> buffer, int flags) {
    ReceivedDatagram got;
    iovec vec{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &got.from;
    msg.msg_namelen = sizeof got.from;
    msg.msg_iov = &vec;
    msg.msg_iovlen = 1;
    // MSG_TRUNC makes the result the datagram's real length.
    const ssize_t n = ::recvmsg(fd, &msg, flags | MSG_TRUNC);
    if (n < 0) return fail(Error::from_errno());
    if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > buffer.size()) {
        return fail(Error::from_os(EMSGSIZE));
    }
    got.size = static_cast<size_t>(n);
    got.from_len = msg.msg_namelen;
    return got;
}

}  // namespace vesko
