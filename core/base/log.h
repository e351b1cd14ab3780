// The core library's diagnostic lines and the sink main installs for them.
#pragma once

#include <string_view>

namespace vesko {

// A plain function that takes one line without its line end.
using LogSink = void (*)(std::string_view line);

// Installs sink when none is installed yet; later calls change nothing.
void set_log_sink(LogSink sink);

// Hands line to the installed sink on the calling thread, or writes it and "\n"
// to standard error while none is installed.
void core_log(std::string_view line);

}  // namespace vesko
