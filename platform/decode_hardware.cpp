#include "platform/decode_hardware.h"

namespace vesko {

bool hardware_decodes_hevc(DecodeHardware& hardware) {
    for (const std::string& node : hardware.render_nodes()) {
        const NodeHevcDecode answer = hardware.hevc_main(node);
        if (answer != NodeHevcDecode::CannotOpen) return answer == NodeHevcDecode::HevcMain;
    }
    return false;
}

}  // namespace vesko
