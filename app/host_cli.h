// "--host": options of the command-line host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/protocol/ports.h"

namespace vesko {

struct HostCliOptions {
    std::string password;
    uint32_t max_fps = 240;
    uint32_t max_kbps = 400000;
    uint16_t port = kDefaultControlPort;
};

// Reads the arguments after "--host". "--debug" sets VESKO_ENC_DEBUG=1 at once.
Result<HostCliOptions> parse_host_args(const std::vector<std::string>& args);

// Starts hosting with the options and parks the calling thread for good; returns only an error.
Error run_host_from_args(const std::vector<std::string>& args);

}  // namespace vesko
