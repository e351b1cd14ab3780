// The VAAPI answer on nodes that cannot start a driver; this machine has no render node.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/decode_hardware.h"

using namespace vesko;

namespace {

TEST(VaapiProbe, NodesThatDoNotStartAreNotAsked) {
    DecodeHardware& hardware = system_decode_hardware();
    EXPECT_EQ(hardware.hevc_main("/nonexistent/renderD128"), NodeHevcDecode::CannotOpen);
    // A file that opens but is no DRM device: the driver does not start on it.
    EXPECT_EQ(hardware.hevc_main("/dev/null"), NodeHevcDecode::CannotOpen);
    for (const std::string& node : hardware.render_nodes()) {
        EXPECT_TRUE(node.starts_with("/dev/dri/renderD")) << node;
    }
    if (!std::filesystem::exists("/dev/dri")) {
        EXPECT_FALSE(hardware_decodes_hevc(hardware));
    }
}

}  // namespace
