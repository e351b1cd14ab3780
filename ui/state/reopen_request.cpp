#include "ui/state/reopen_request.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesko::ui {

namespace {

constexpr std::string_view kSocketName = "/vesko-ui";

std::string temporary_folder() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The temporary folder is shared by every user: another may have made the name first
// (as a folder of theirs, or a link to one) to receive or refuse our hand-over.
bool is_private_folder(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::optional<std::string> private_temporary_folder() {
    const std::string folder = fmt::format("{}/vesko-{}", temporary_folder(), ::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!is_private_folder(folder)) return std::nullopt;
    return folder;
}

}  // namespace

std::optional<std::string> reopen_socket_path() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir != nullptr && *dir != '\0') return std::string(dir) + std::string(kSocketName);
    auto folder = private_temporary_folder();
    if (!folder) return std::nullopt;
    return *folder + std::string(kSocketName);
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
