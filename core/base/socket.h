// An owned socket descriptor. Closing happens once, when the owner drops it;
// threads blocked on the socket are woken with shutdown(), never by closing it
// under them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base/error.h"
#include "core/base/file_descriptor.h"

namespace vesko {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}

    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    explicit operator bool() const { return valid(); }

    // Wakes every thread blocked on the socket; the descriptor stays open.
    void shutdown_both() const {
        if (valid()) ::shutdown(fd(), SHUT_RDWR);
    }
    int release() { return fd_.release(); }
    void reset() { fd_.reset(); }

private:
    FileDescriptor fd_;
};

// One datagram as it arrived.
struct ReceivedDatagram {
    size_t size = 0;
    sockaddr_storage from{};
    socklen_t from_len = 0;

    bool from_ipv4() const { return from.ss_family == AF_INET; }
    const sockaddr_in& ipv4() const { return *reinterpret_cast<const sockaddr_in*>(&from); }
};

// Receives one datagram into buffer (flags as for recvmsg, e.g. MSG_DONTWAIT). Linux cuts
// a datagram longer than the buffer silently; that is reported as EMSGSIZE so that
// callers drop it instead of reading a cut one.
Result<ReceivedDatagram> recv_datagram(int fd, std::span<uint8_t> buffer, int flags = 0);

// The IPv4 endpoint ip:port, both given in host byte order.
sockaddr_in ipv4_endpoint(uint32_t ip, uint16_t port);
// Binds fd to port on every local IPv4 address (port 0: one the system picks); false with
// errno as bind(2) left it.
bool bind_any_ipv4(int fd, uint16_t port);

// "192.168.1.5" for an address in host byte order.
std::string ipv4_text(uint32_t ipv4);
// "192.168.1.5:47800".
std::string endpoint_text(const sockaddr_in& addr);

}  // namespace vesko
