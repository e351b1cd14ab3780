// The hand-over between two starts of the desktop application: the running one listens on a
// local socket at $XDG_RUNTIME_DIR/vesko-ui; a later start without arguments sends it
// "reopen" and exits instead of starting a second application.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesko::ui {

inline constexpr std::string_view kReopenCommand = "reopen";
// A command longer than this is not ours: the server drops the connection.
inline constexpr size_t kReopenMaxBytes = 64;

// $XDG_RUNTIME_DIR/vesko-ui; none without a runtime folder (then there is no hand-over).
std::optional<std::string> reopen_socket_path();

// Sends "reopen\n" to a listening application; false when none listens at path.
bool send_reopen(const std::string& path);

// Whether bytes received so far hold a complete command line; the command (without the
// line end) once they do, nothing while more may come.
std::optional<std::string> reopen_command(std::string_view received);

}  // namespace vesko::ui
