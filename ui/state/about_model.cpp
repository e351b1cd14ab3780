#include "ui/state/about_model.h"

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "core/protocol/messages.h"

namespace vesko::ui {

std::array<std::string_view, 4> shortcut_keycaps(const Shortcut& shortcut) {
    return {"Ctrl", "Alt", "Shift", shortcut.letter};
}

std::string protocol_line() { return fmt::format("协议 v{}  ·  {}", kProtocolVersion, kPlatformName); }

std::string data_dir_text(const std::optional<std::filesystem::path>& dir) {
    // Linux paths are bytes; a name in another encoding must not reach the UI as broken UTF-8.
    return dir ? utf8_lossy(dir->string()) : std::string();
}

}  // namespace vesko::ui
