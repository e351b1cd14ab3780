// The parts of a monitor's EDID block that the host shows.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vesko {

// The text of the monitor-name descriptor (tag 0xFC) of the 128-byte base block: at most
// 13 characters, ended by a line feed or padding. Empty when the block is too short, has a
// wrong header or holds no such descriptor.
std::string edid_monitor_name(std::span<const uint8_t> edid);

}  // namespace vesko
