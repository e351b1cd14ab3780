// Where the program keeps its files, and the name this computer goes by.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesko {

// The data folder: $APPDATA/vesko, else $XDG_CONFIG_HOME/vesko, else ~/.config/vesko.
// None when no variable names a folder. The folder is not created here.
std::optional<std::filesystem::path> data_dir();

// data_dir() created with its missing parents (mode 0700); none when there is no
// data folder or it cannot be created.
std::optional<std::filesystem::path> ensure_data_dir();

// The device and host name: $COMPUTERNAME, else the system host name, else fallback.
std::string computer_name(std::string_view fallback);

}  // namespace vesko
