// What the machine's video hardware can decode, asked without opening a stream. On Linux
// a device is a DRM render node ("/dev/dri/renderD128") and the question goes to VAAPI:
// a profile counts when the driver lists it with a decoding (VLD) entry point.
//
// Any thread may ask; each call opens the device, asks and closes it again, so calls
// share nothing and cost a driver start each (tens of milliseconds): ask once per process.
#pragma once

#include <string>
#include <vector>

namespace vesko {

enum class NodeHevcDecode {
    CannotOpen,  // VAAPI does not start on the node; a decoder passes it over
    NoHevcMain,  // it starts but lists no HEVC Main decoding
    HevcMain,
};

class DecodeHardware {
public:
    virtual ~DecodeHardware() = default;
    // The render nodes in node order; empty on a machine without graphics devices.
    virtual std::vector<std::string> render_nodes() = 0;
    virtual NodeHevcDecode hevc_main(const std::string& node) = 0;
};

// True when the first render node VAAPI starts on, the one the viewer's decoder uses,
// decodes HEVC Main.
bool hardware_decodes_hevc(DecodeHardware& hardware);

// The render nodes of this machine, through VAAPI.
DecodeHardware& system_decode_hardware();

}  // namespace vesko
