// The libavcodec encoders behind system_encoders(): which ones this machine can run and
// in what order they are offered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/encoder_transform.h"

namespace vesko {

struct RenderNode {
    std::string path;        // "/dev/dri/renderD128"
    uint32_t vendor_id = 0;  // PCI vendor id of the device; 0 when unknown
};

// The graphics devices the hardware encoders can use.
struct EncoderDevices {
    bool nvidia = false;                   // the NVIDIA driver is loaded
    std::vector<RenderNode> render_nodes;  // ordered by node number
};

// Reads sys_root/class/drm/renderD*/device/vendor and looks for the NVIDIA driver under
// proc_root/driver/nvidia.
EncoderDevices scan_encoder_devices(const std::filesystem::path& sys_root = "/sys",
                                    const std::filesystem::path& proc_root = "/proc");

// The candidates for codec, best first: NVENC (when the NVIDIA driver is loaded), Quick
// Sync (when an Intel device is present), VAAPI on each render node, then the software
// encoder, which needs no device and so is offered on every machine. Only encoders that
// this libavcodec contains are listed.
std::vector<std::shared_ptr<EncoderCandidate>> ffmpeg_encoder_candidates(VideoCodec codec,
                                                                         const EncoderDevices& devices);

}  // namespace vesko
