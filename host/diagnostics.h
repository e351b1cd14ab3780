// The two host diagnostic modes: "--host-probe" checks what this PC's host path can use
// (displays, capture, encoders); "--host-switch-test" opens and closes captures and
// encoders round after round and logs how long each step took. Both log through the
// process log and never fail: whatever they find is a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/capture.h"
#include "host/displays.h"
#include "platform/codec_library.h"
#include "platform/encoder_transform.h"

namespace vesko {

// What the modes run on: production uses default_diagnostic_services(); tests fakes.
struct DiagnosticServices {
    std::function<Result<std::vector<HostDisplay>>()> displays;  // fails when the display system cannot be reached
    CaptureServices capture;
    EncoderEnumerator& encoders;
    CodecLibrary& codec_library;
};

// This desktop's displays, the X capture, the system's encoders and codec library.
DiagnosticServices default_diagnostic_services();

// "--host-probe": logs to "host.log".
void run_host_probe();
void run_host_probe(const DiagnosticServices& services);

struct SwitchTestOptions {
    uint32_t rounds = 20;
    uint64_t ms = 300;  // how long each size of a round is fed

    bool operator==(const SwitchTestOptions&) const = default;
};

// [ROUNDS [MS]]; a missing or unparsable value gives its default, later arguments are ignored.
SwitchTestOptions parse_switch_test_args(std::span<const std::string> args);

// The sizes one round encodes: the capture's size, and in odd rounds also four fifths of
// it, each side rounded down to an even number.
std::vector<std::pair<uint32_t, uint32_t>> switch_test_sizes(uint32_t round, int32_t width, int32_t height);

// "--host-switch-test" with the arguments after it: logs to "switch-test.log".
void run_host_switch_test(std::span<const std::string> args);
void run_host_switch_test(const SwitchTestOptions& options, const DiagnosticServices& services);

}  // namespace vesko
