// Whether this PC can decode HEVC.
#pragma once

#include <functional>
#include <mutex>

#include "platform/decode_hardware.h"
#include "platform/decoder_backend.h"

namespace vesko {

// The checks of the probe, in the order it runs them.
struct HevcProbeChecks {
    std::function<bool()> media_startup;     // the codec library's start; false skips the next two
    std::function<bool()> find_transform;    // the codec library can decode HEVC in hardware
    std::function<bool()> create_transform;  // the system's own HEVC decoder can be made
    std::function<void()> media_shutdown;
    std::function<bool()> hardware;  // the built-in decoder's adapter check, run once
};

// A run-once guard around the hardware check: concurrent first callers wait for one run.
class HardwareProbeOnce {
public:
    bool get(const std::function<bool()>& check) {
        std::call_once(once_, [&] { result_ = check(); });
        return result_;
    }

private:
    std::once_flag once_;
    bool result_ = false;
};

bool run_hevc_probe(const HevcProbeChecks& checks, HardwareProbeOnce& hardware_once);

// The adapter lists HEVC Main with NV12 output and a raw-bitstream configuration at 1920x1080.
bool probe_hevc_d3d11va(DecoderBackend& backend);

// True when this PC can decode HEVC in hardware: a software decoder would take more of
// the processors for HEVC than for H.264 (bench/decode_present_bench at 4K: 6.3 cores
// against 3.6), so without hardware the viewer is better served by H.264. Never fails.
bool probe_hevc_support(DecodeHardware& hardware);
bool probe_hevc_support();

}  // namespace vesko
