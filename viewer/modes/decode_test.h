// "--decode-test": decodes an HEVC elementary stream with the built-in decoder and with the
// codec library's decoder, compares their pictures byte for byte and times both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "platform/decoder_backend.h"

namespace vesko {

struct DecodeTestDevice {
    std::shared_ptr<DecoderBackend> backend;
    // Sees every access unit before the decoders do (a recording backend wants its sets).
    std::function<void(ByteView)> on_access_unit;
    std::function<void(std::string_view)> print;
    // How long one wait for the GPU may poll before it counts as finished.
    std::chrono::milliseconds gpu_wait_limit{2000};
};

// The arguments after "--decode-test".
Status run_decode_test(std::span<const std::string> args, const DecodeTestDevice& device);
// Over this machine's adapter, printing to standard output.
Status run_decode_test(std::span<const std::string> args);

std::vector<ByteView> split_access_units(ByteView bytes);
Result<std::vector<uint64_t>> parse_number_list(std::string_view text);
std::string format_decode_timing(std::vector<double> call_ms, std::vector<double> gpu_ms);
// Polls the event query until the GPU is idle; a failing query is polled again, but only
// until `limit` has passed (a lost device never finishes).
Status wait_for_gpu(DecoderBackend& backend, std::chrono::milliseconds limit);

}  // namespace vesko
