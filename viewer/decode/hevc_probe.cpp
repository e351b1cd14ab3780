#include "viewer/decode/hevc_probe.h"

#include "platform/decoder_transform.h"
#include "viewer/decode/hevc_decoder.h"

namespace vesko {

bool run_hevc_probe(const HevcProbeChecks& checks, HardwareProbeOnce& hardware_once) {
    if (checks.media_startup()) {
        const bool found = checks.find_transform() || checks.create_transform();
        checks.media_shutdown();
        if (found) return true;
    }
    return hardware_once.get(checks.hardware);
}

bool probe_hevc_d3d11va(DecoderBackend& backend) {
    if (!hevc_main_supported(backend)) return false;
    return pick_decoder_config(backend, DecoderDesc{kHevcMainProfile, 1920, 1080}).has_value();
}

bool probe_hevc_support(DecodeHardware& hardware) {
    static HardwareProbeOnce hardware_once;
    // The codec library needs no start; this system has no decoder of its own besides it.
    const HevcProbeChecks checks{
        [] { return true; },
        [&] { return ffmpeg_has_hevc_decoder() && hardware_decodes_hevc(hardware); },
        [] { return false; },
        [] {},
        [] { return probe_hevc_d3d11va(*default_decoder_backend()); },
    };
    return run_hevc_probe(checks, hardware_once);
}

bool probe_hevc_support() { return probe_hevc_support(system_decode_hardware()); }

}  // namespace vesko
