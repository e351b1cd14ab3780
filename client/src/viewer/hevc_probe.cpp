#include "client/src/viewer/hevc_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vesko {

bool probe_hevc_support() { return avcodec_find_decoder(AV_CODEC_ID_HEVC) != nullptr; }

}  // namespace vesko
