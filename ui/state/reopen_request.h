// The hand-over between two starts of the desktop application: the running one listens on a
// local socket of this user's (reopen_socket_path); a later start without arguments sends it
// "reopen" and exits instead of starting a second application.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesko::ui {

inline constexpr std::string_view kReopenCommand = "reopen";
// A command longer than this is not ours: the server drops the connection.
inline constexpr size_t kReopenMaxBytes = 64;

// $XDG_RUNTIME_DIR/vesko-ui. Without a runtime folder, vesko-ui in a folder of this user's
// own under the temporary folder ($TMPDIR, else /tmp): vesko-UID, created mode 0700, and
// used only while it is a real folder owned by this user that no one else may enter, so
// that no other user can answer or squat the hand-over. None when there is no such
// folder (then there is no hand-over).
std::optional<std::string> reopen_socket_path();

// Sends "reopen\n" to a listening application; false when none listens at path.
bool send_reopen(const std::string& path);

// Whether bytes received so far hold a complete command line; the command (without the
// line end) once they do, nothing while more may come.
std::optional<std::string> reopen_command(std::string_view received);

}  // namespace vesko::ui
