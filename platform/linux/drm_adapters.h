// The kernel's graphics devices (/sys/class/drm), to name the adapter behind an X monitor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vesko {

struct DrmAdapter {
    std::string card;                         // "card0"
    std::string description;                  // "amdgpu [1002:73bf]": the kernel driver and the PCI ids
    uint32_t vendor_id = 0;                   // PCI vendor id; 0 for a device that is not on PCI
    bool boot_vga = false;                    // the firmware's boot display device
    std::vector<std::vector<uint8_t>> edids;  // the EDID of each connector that has a monitor
};

// Every cardN under root (normally /sys/class/drm), ordered by N. Unreadable details stay
// empty; a missing root gives an empty list.
std::vector<DrmAdapter> scan_drm_adapters(const std::filesystem::path& root = "/sys/class/drm");

// The adapter a monitor with this EDID hangs on: the one with a connector reporting the same
// EDID; otherwise, when guess_without_edid, the boot display device, else the first adapter
// with a PCI vendor id. Null when nothing fits.
const DrmAdapter* find_drm_adapter(std::span<const DrmAdapter> adapters, std::span<const uint8_t> edid,
                                   bool guess_without_edid);

}  // namespace vesko
