#include "core/base/socket.h"

#include <cerrno>

namespace vesko {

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
