#include "ui/state/reopen_request.h"

#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesko::ui {

std::optional<std::string> reopen_socket_path() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return std::string(dir) + "/vesko-ui";
}

bool send_reopen(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool sent = false;
    // A stale socket file refuses at once; a live server accepts from its backlog.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        std::string line = std::string(kReopenCommand) + "\n";
        sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
        if (sent) {
            // Let the server read before we close: wait (briefly) for it to close its side.
            ::shutdown(fd, SHUT_WR);
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 2000);
        }
    }
    ::close(fd);
    return sent;
}

std::optional<std::string> reopen_command(std::string_view received) {
    const size_t end = received.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(received.substr(0, end));
}

}  // namespace vesko::ui
