// The desktop's monitors as the display system reports them, for the host's display list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace vesko {

struct MonitorInfo {
    std::string device_name;    // the display system's name for the monitor ("HDMI-1", "screen")
    std::string friendly_name;  // the monitor's own model name; empty when it reports none
    std::string adapter;        // a description of the graphics device that drives it
    uint32_t vendor_id = 0;     // the PCI vendor id of that device; 0 when there is none
    // Desktop pixels; right and bottom are exclusive.
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool primary = false;  // the display system marks it as its primary monitor
};

// The active monitors of the desktop, in the display system's order. Fails only when the
// display system cannot be reached or cannot list monitors at all; a detail that cannot be
// read (model name, adapter) is left empty or 0. x_display names the X display (empty:
// the DISPLAY variable).
Result<std::vector<MonitorInfo>> list_monitors(const std::string& x_display = {});

}  // namespace vesko
