#include "host/diagnostics.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/base/parse.h"
#include "core/log/logs.h"
#include "host/encoder.h"
#include "platform/codec_lock.h"

namespace vesko {

namespace {

// What the soak test asks of every encoder; the probe opens each encoder the same way.
constexpr uint32_t kEncoderFps = 144;
constexpr uint32_t kEncoderKbps = 50'000;
// The probe has no capture to size its encoders by, so it tries a common streaming size.
constexpr uint32_t kProbeWidth = 1280;
constexpr uint32_t kProbeHeight = 720;

constexpr uint32_t kCaptureTimeoutMs = 4;
constexpr auto kCreditWait = std::chrono::milliseconds(4);
constexpr uint64_t kSlowCaptureCloseMs = 20;

constexpr SwitchTestOptions kSwitchTestDefaults{};

constexpr VideoCodec kProbeCodecs[] = {VideoCodec::H264, VideoCodec::Hevc};

uint64_t ms_since(uint64_t start_us) {
    const uint64_t now = now_micros();
    return now > start_us ? (now - start_us) / 1000 : 0;
}

// start + ms, held at the end of the clock's range rather than wrapping round to the past.
uint64_t deadline_after(uint64_t start_us, uint64_t ms) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (ms > kMax / 1000 || start_us > kMax - ms * 1000) return kMax;
    return start_us + ms * 1000;
}

// The codec library for the length of one mode. A refused start is not reported: the mode
// runs on without it and leaves out the stop.
class CodecLibraryRun {
public:
    explicit CodecLibraryRun(CodecLibrary& library)
        : library_(library), started_(codec_library_startup(library).has_value()) {}
    CodecLibraryRun(const CodecLibraryRun&) = delete;
    CodecLibraryRun& operator=(const CodecLibraryRun&) = delete;
    ~CodecLibraryRun() {
        if (started_) codec_library_shutdown(library_);
    }

private:
    CodecLibrary& library_;
    bool started_;
};

// ---- the probe

void probe_display(const HostDisplay& display, const CaptureServices& capture_services) {
    const int64_t width = std::max<int64_t>(int64_t{display.right} - display.left, 0);
    const int64_t height = std::max<int64_t>(int64_t{display.bottom} - display.top, 0);
    log_line(fmt::format("display {} \"{}\" {} {}×{} at ({},{}){} on {} (vendor {:04X})", display.id, display.name,
                         display.device_name, width, height, display.left, display.top, display.primary ? " main" : "",
                         display.adapter, display.vendor_id));

    const uint64_t start = now_micros();
    auto capture = open_capture(display, capture_services);
    if (!capture) {
        log_line(fmt::format("    capture FAILED: {:#}", capture.error()));
        return;
    }
    const uint64_t open_ms = ms_since(start);
    log_line(fmt::format("    capture ok on {} native {}×{}", capture->adapter_name(), capture->output_width(),
                         capture->output_height()));
    log_line(fmt::format("    capture opened in {} ms ({})", open_ms, capture->open_timing()));
}

// "{label}: {name} ({adapter})", or without the parentheses for an encoder that names no adapter.
std::string encoder_text(VideoCodec codec, const EncoderCandidate& candidate) {
    const std::string adapter = candidate.hardware_vendor_id();
    if (adapter.empty()) return fmt::format("{}: {}", codec_label(codec), candidate.friendly_name());
    return fmt::format("{}: {} ({})", codec_label(codec), candidate.friendly_name(), adapter);
}

// encoder_text for every encoder that opens; the others are logged here.
std::vector<std::string> openable_encoders(EncoderEnumerator& encoders) {
    std::vector<std::string> found;
    for (const VideoCodec codec : kProbeCodecs) {
        for (const auto& candidate : find_video_encoders(encoders, codec)) {
            std::string text = encoder_text(codec, *candidate);
            // Only this candidate, so that the probe opens it through the encoder's own steps.
            const auto only = only_encoders(codec, {candidate});
            auto opened = open_video_encoder(*only, 0, kProbeWidth, kProbeHeight, kEncoderFps, kEncoderKbps, codec,
                                             make_frame_id_counter(), FrameSink{}, std::make_shared<EncoderStats>());
            if (!opened) {
                log_line(fmt::format("    {} cannot be opened: {:#}", text, opened.error()));
                continue;
            }
            encoder_shutdown(std::move(*opened));
            found.push_back(std::move(text));
        }
    }
    return found;
}

// ---- the soak test

using FrameCounter = std::shared_ptr<std::atomic<uint64_t>>;

struct SizeReport {
    uint64_t encoder_ms = 0;
    uint64_t frames_in = 0;
    uint64_t frames_out = 0;
    uint64_t close_ms = 0;
};

// Keeps the encoder fed until feed_ms have passed; returns how many pictures went in. On a
// still desktop the last image goes in again, so the encoder never runs dry.
Result<uint64_t> feed_encoder(DesktopCapture& capture, VideoEncoder& encoder, uint32_t width, uint32_t height,
                              uint64_t feed_ms) {
    const uint64_t deadline = deadline_after(now_micros(), feed_ms);
    uint64_t frames_in = 0;
    while (now_micros() < deadline) {
        auto captured = capture.capture_frame(kCaptureTimeoutMs);
        if (!captured) return fail(std::move(captured.error()));
        uint64_t capture_us = 0;
        if (captured->has_value()) {
            capture_us = **captured;
        } else {
            if (capture.copy_texture() == nullptr) continue;
            capture_us = now_micros();
        }
        if (encoder.credits() == 0 && !encoder.wait_for_credit(kCreditWait)) continue;
        auto picture = capture.convert_to_nv12(width, height);
        if (!picture) return fail(std::move(picture.error()));
        if (auto submitted = encoder.shared->submit(*picture, capture_us); !submitted) {
            return fail(std::move(submitted.error()));
        }
        ++frames_in;
    }
    return frames_in;
}

Result<SizeReport> encode_size(DesktopCapture& capture, uint32_t width, uint32_t height, uint64_t feed_ms,
                               const FrameCounter& frames, EncoderEnumerator& encoders) {
    const uint64_t base = frames->load();
    const uint64_t encoder_start = now_micros();
    auto opened =
        open_video_encoder(encoders, capture.vendor_id(), width, height, kEncoderFps, kEncoderKbps, VideoCodec::Hevc,
                           make_frame_id_counter(), counting_frame_sink(frames), std::make_shared<EncoderStats>());
    if (!opened) return fail(std::move(opened.error()));
    VideoEncoder encoder = std::move(*opened);
    SizeReport report;
    report.encoder_ms = ms_since(encoder_start);

    auto fed = feed_encoder(capture, encoder, width, height, feed_ms);
    if (!fed) {
        encoder_shutdown(std::move(encoder));
        return fail(std::move(fed.error()));
    }
    report.frames_in = *fed;

    const uint64_t close_start = now_micros();
    encoder_shutdown(std::move(encoder));
    report.frames_out = frames->load() - base;
    report.close_ms = ms_since(close_start);
    return report;
}

void run_round(uint32_t round, const HostDisplay& display, uint64_t feed_ms, const FrameCounter& frames,
               const DiagnosticServices& services) {
    const uint64_t round_start = now_micros();
    std::optional<DesktopCapture> capture;
    {
        auto opened = open_capture(display, services.capture);
        if (!opened) {
            log_line(fmt::format("round {} FAILED: {:#}", round, opened.error()));
            return;
        }
        capture.emplace(std::move(*opened));
    }
    const uint64_t capture_ms = ms_since(round_start);

    for (const auto& [width, height] : switch_test_sizes(round, capture->output_width(), capture->output_height())) {
        auto report = encode_size(*capture, width, height, feed_ms, frames, services.encoders);
        if (!report) {
            capture.reset();
            log_line(fmt::format("round {} FAILED: {:#}", round, report.error()));
            return;
        }
        log_line(fmt::format("round {}: {} {}x{}: capture {} ms ({}), encoder {} ms, {} in / {} out, close {} ms",
                             round, display.name, width, height, capture_ms, capture->open_timing(), report->encoder_ms,
                             report->frames_in, report->frames_out, report->close_ms));
    }

    const uint64_t close_start = now_micros();
    capture.reset();
    if (const uint64_t close_ms = ms_since(close_start); close_ms > kSlowCaptureCloseMs) {
        log_line(fmt::format("round {}: capture closed in {} ms", round, close_ms));
    }
}

}  // namespace

DiagnosticServices default_diagnostic_services() {
    return DiagnosticServices{
        .displays = [] { return list_displays(); },
        .capture = default_capture_services(),
        .encoders = system_encoders(),
        .codec_library = system_codec_library(),
    };
}

void run_host_probe() { run_host_probe(default_diagnostic_services()); }

void run_host_probe(const DiagnosticServices& services) {
    open_log_file("host.log");
    CodecLibraryRun codec_library(services.codec_library);
    if (auto displays = services.displays(); !displays) {
        log_line(fmt::format("{}: {:#}", kNoDisplayText, displays.error()));
    } else {
        for (const HostDisplay& display : *displays) probe_display(display, services.capture);
    }
    for (const std::string& text : openable_encoders(services.encoders)) log_line(fmt::format("encoder {}", text));
}

SwitchTestOptions parse_switch_test_args(std::span<const std::string> args) {
    SwitchTestOptions options = kSwitchTestDefaults;
    if (args.empty()) return options;
    if (auto rounds = parse_unsigned<uint32_t>(args[0])) options.rounds = *rounds;
    if (args.size() > 1) {
        if (auto ms = parse_unsigned<uint64_t>(args[1])) options.ms = *ms;
    }
    return options;
}

std::vector<std::pair<uint32_t, uint32_t>> switch_test_sizes(uint32_t round, int32_t width, int32_t height) {
    const auto w = static_cast<uint32_t>(std::max(width, 0));
    const auto h = static_cast<uint32_t>(std::max(height, 0));
    std::vector<std::pair<uint32_t, uint32_t>> sizes{{w, h}};
    if (round % 2 == 1) {
        auto four_fifths_even = [](uint32_t side) { return static_cast<uint32_t>(uint64_t{side} * 4 / 5) & ~1u; };
        sizes.emplace_back(four_fifths_even(w), four_fifths_even(h));
    }
    return sizes;
}

void run_host_switch_test(std::span<const std::string> args) {
    run_host_switch_test(parse_switch_test_args(args), default_diagnostic_services());
}

void run_host_switch_test(const SwitchTestOptions& options, const DiagnosticServices& services) {
    open_log_file("switch-test.log");
    CodecLibraryRun codec_library(services.codec_library);
    const std::vector<HostDisplay> displays = services.displays().value_or(std::vector<HostDisplay>{});
    if (displays.empty()) {
        log_line("no displays");
        return;
    }

    // Counted up on each encoder's event thread, read here only between encoders.
    auto frames = std::make_shared<std::atomic<uint64_t>>(0);
    const uint64_t test_start = now_micros();
    for (uint32_t round = 0; round < options.rounds; ++round) {
        run_round(round, displays[round % displays.size()], options.ms, frames, services);
    }
    const uint64_t elapsed_us = now_micros() - test_start;
    log_line(fmt::format("done: {} rounds in {:.1f} s", options.rounds, static_cast<double>(elapsed_us) / 1e6));
}

}  // namespace vesko
