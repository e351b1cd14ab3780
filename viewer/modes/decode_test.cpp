#include "viewer/modes/decode_test.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/regular_file.h"
#include "core/hevc/hevc_bitstream.h"
#include "core/hevc/hevc_params.h"
#include "viewer/decode/video_decoder.h"

namespace vesko {

namespace {

using Clock = std::chrono::steady_clock;

// Far above a test recording (minutes of 4K video), far below what would strain memory.
constexpr uint64_t kMaxStreamBytes = uint64_t{1} << 30;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool is_keyframe(ByteView unit) {
    for (ByteView nal : split_annexb(unit)) {
        if ((nal[0] & 0x70) == 0x20) return true;
    }
    return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Result<uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail("invalid digit found in string");
    uint64_t value = 0;
    bool too_large = false;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) too_large = true;
        value = value * 10 + digit;
    }
    if (too_large) return fail("number too large to fit in target type");
    return value;
}

// The picture as W x H luma rows and H / 2 rows of interleaved chroma.
Result<Bytes> read_back_picture(const DecodedPicture& picture, uint32_t width, uint32_t height) {
    if (picture.planes[0] == nullptr || picture.planes[1] == nullptr || width > picture.width ||
        height > picture.height) {
        return fail("Map");
    }
    Bytes out;
    out.reserve(uint64_t{width} * height * 3 / 2);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = picture.planes[0] + uint64_t{y} * picture.strides[0];
        out.insert(out.end(), row, row + width);
    }
    for (uint32_t y = 0; y < height / 2; ++y) {
        if (picture.layout == PictureLayout::Nv12) {
            const uint8_t* row = picture.planes[1] + uint64_t{y} * picture.strides[1];
            out.insert(out.end(), row, row + width);
        } else {
            const uint8_t* cb = picture.planes[1] + uint64_t{y} * picture.strides[1];
            const uint8_t* cr = picture.planes[2] + uint64_t{y} * picture.strides[2];
            for (uint32_t x = 0; x < width / 2; ++x) {
                out.push_back(cb[x]);
                out.push_back(cr[x]);
            }
        }
    }
    return out;
}

struct DecoderRun {
    std::vector<double> call_ms, gpu_ms;
    std::map<int64_t, Bytes> pictures;
    uint32_t count = 0;
};

}  // namespace

std::vector<ByteView> split_access_units(ByteView b) {
    const size_t length = b.size();
    std::vector<std::pair<size_t, size_t>> starts;
    if (length >= 4) {
        for (size_t i = 0; i + 3 < length;) {
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
                starts.emplace_back(i > 0 && b[i - 1] == 0 ? i - 1 : i, i + 3);
                i += 3;
            } else {
                ++i;
            }
        }
    }
    std::vector<ByteView> units;
    size_t current = 0;
    bool seen_slice = false;
    for (auto [s, p] : starts) {
        const uint8_t type = (b[p] >> 1) & 0x3F;
        const bool first_slice = type < 32 && p + 2 < length && (b[p + 2] & 0x80) != 0;
        if (seen_slice && ((type >= 32 && type <= 35) || type == 39 || first_slice)) {
            units.push_back(b.subspan(current, s - current));
            current = s;
            seen_slice = false;
        }
        if (type < 32) seen_slice = true;
    }
    if (current < length) units.push_back(b.subspan(current));
    return units;
}

Result<std::vector<uint64_t>> parse_number_list(std::string_view text) {
    std::vector<uint64_t> out;
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
        auto value = parse_u64(piece);
        if (!value) return fail(std::move(value.error()));
        out.push_back(*value);
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

std::string format_decode_timing(std::vector<double> call_ms, std::vector<double> gpu_ms) {
    auto stats = [](std::vector<double>& list) -> std::pair<double, double> {
        if (list.empty()) return {0.0, 0.0};
        std::sort(list.begin(), list.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
        double sum = 0;
        for (double v : list) sum += v;
        const size_t p95 = std::min(list.size() * 95 / 100, list.size() - 1);
        return {sum / static_cast<double>(list.size()), list[p95]};
    };
    const auto [call_mean, call_p95] = stats(call_ms);
    const auto [gpu_mean, gpu_p95] = stats(gpu_ms);
    return fmt::format("decode call {:.2f} ms (p95 {:.2f}), until the GPU finished {:.2f} ms (p95 {:.2f})", call_mean,
                       call_p95, gpu_mean, gpu_p95);
}

Status wait_for_gpu(DecoderBackend& backend, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    for (;;) {
        auto idle = backend.gpu_idle();
        if (idle && *idle) return {};
        if (Clock::now() - start >= limit) {
            std::string text = fmt::format("the GPU did not finish within {} ms", limit.count());
            if (!idle) return fail(hr_error(std::move(text), idle.error()));
            return fail(std::move(text));
        }
        std::this_thread::yield();
    }
}

namespace {

struct DecodeTestArgs {
    std::string path;
    std::vector<uint64_t> drops;
    // With drops a lost reference is expected and the run resumes at the next keyframe;
    // without, it is a fault of the decoder.
    bool drop_given = false;
};

Result<DecodeTestArgs> parse_decode_test_args(std::span<const std::string> args) {
    std::optional<std::string> path;
    DecodeTestArgs out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--drop") {
            if (i + 1 >= args.size()) return fail("--drop needs N,N...");
            auto list = parse_number_list(args[++i]);
            if (!list) return fail(std::move(list.error()).context("--drop"));
            out.drops = std::move(*list);
            out.drop_given = true;
        } else {
            path = args[i];
        }
    }
    if (!path) return fail("usage: --decode-test FILE.h265 [--drop N,N...]");
    out.path = std::move(*path);
    return out;
}

Result<Sps> first_sps(ByteView bytes, const std::string& path) {
    for (ByteView nal : split_annexb(bytes)) {
        if ((nal[0] & 0x7E) != 0x42) continue;
        return parse_sps(nal);
    }
    return fail(fmt::format("no SPS in {}", path));
}

void print_stream_summary(const DecodeTestDevice& device, const std::string& path, const std::vector<ByteView>& units,
                          const Sps& sps) {
    size_t keyframes = 0;
    for (ByteView unit : units) keyframes += is_keyframe(unit) ? 1u : 0u;
    device.print(fmt::format("{}: {} access units ({} keyframes), {}x{}, DPB {}, scaling lists {}\n", path,
                             units.size(), keyframes, sps.pic_width_in_luma_samples, sps.pic_height_in_luma_samples,
                             sps.max_dec_pic_buffering, sps.scaling_list_enabled_flag));
}

// The built-in decoder and, where the codec library has one, its decoder beside it; each
// unit goes to both and their pictures are compared when both have the same sample time.
class DecodeComparison {
public:
    DecodeComparison(const DecodeTestDevice& device, const DecodeTestArgs& args, const Sps& sps, VideoDecoder builtin,
                     std::optional<VideoDecoder> libav)
        : device_(device),
          args_(args),
          libav_(std::move(libav)),
          builtin_(std::move(builtin)),
          width_(sps.pic_width_in_luma_samples & ~1u),
          height_(sps.pic_height_in_luma_samples & ~1u) {}

    Status run(const std::vector<ByteView>& units) {
        for (size_t n = 0; n < units.size(); ++n) {
            if (auto step = feed_unit(n, units[n]); !step) return step;
        }
        return {};
    }

    Status report() const {
        const auto& print = device_.print;
        print(
            fmt::format("D3D11VA: {} pictures, {}\n", ours_.count, format_decode_timing(ours_.call_ms, ours_.gpu_ms)));
        if (libav_) {
            print(fmt::format("MF:      {} pictures, {}\n", theirs_.count,
                              format_decode_timing(theirs_.call_ms, theirs_.gpu_ms)));
            print(fmt::format("compared {} pictures: {} identical, {} different\n", identical_ + different_, identical_,
                              different_));
            if (first_difference_) print(fmt::format("first difference: {}\n", *first_difference_));
        }
        if (args_.drop_given) {
            print(fmt::format("loss: D3D11VA reported a missing reference at frames [{}], resumed at keyframes [{}]\n",
                              fmt::join(losses_, ", "), fmt::join(resumed_, ", ")));
        }
        if (different_ > 0) return fail("D3D11VA output differs from Media Foundation");
        return {};
    }

private:
    Status feed_unit(size_t n, ByteView unit) {
        const bool keyframe = is_keyframe(unit);
        if (std::find(args_.drops.begin(), args_.drops.end(), n) != args_.drops.end()) {
            device_.print(fmt::format("frame {}: dropped{}\n", n, keyframe ? " (keyframe)" : ""));
            return {};
        }
        if (waiting_) {
            if (!keyframe) return {};
            resumed_.push_back(n);
        }
        if (auto followed = follow_picture_size(n, unit); !followed) return followed;
        if (device_.on_access_unit) device_.on_access_unit(unit);
        const uint32_t frame = static_cast<uint32_t>(n);
        if (auto decoded = decode_into(builtin_, ours_, unit, frame); !decoded) {
            device_.print(fmt::format("frame {}: D3D11VA: {:#}\n", n, decoded.error()));
            if (!args_.drop_given) return fail(fmt::format("D3D11VA failed on frame {} of an intact stream", n));
            start_over_after_loss(n);
            return {};
        }
        if (libav_) {
            if (auto decoded = decode_into(*libav_, theirs_, unit, frame); !decoded) {
                return fail(std::move(decoded.error()).context("MF decode"));
            }
        }
        compare_matching_pictures();
        if (!libav_) ours_.pictures.clear();
        waiting_ = false;
        return {};
    }

    // A new SPS may change the picture size the pictures are read back at.
    Status follow_picture_size(size_t n, ByteView unit) {
        for (ByteView nal : split_annexb(unit)) {
            if (nal_unit_type(nal) != kNalSps) continue;
            auto parsed = parse_sps(nal);
            if (!parsed) return fail(std::move(parsed.error()));
            const uint32_t w = parsed->pic_width_in_luma_samples & ~1u, h = parsed->pic_height_in_luma_samples & ~1u;
            if (w != width_ || h != height_) {
                device_.print(fmt::format("frame {}: picture size {}x{}\n", n, parsed->pic_width_in_luma_samples,
                                          parsed->pic_height_in_luma_samples));
                width_ = w;
                height_ = h;
            }
        }
        return {};
    }

    // Decodes one unit; a picture's bytes go into the map under its sample time.
    Result<bool> decode_into(VideoDecoder& decoder, DecoderRun& into, ByteView unit, uint32_t frame) {
        const auto t0 = Clock::now();
        DecodeOutput out = decode_access_unit(decoder, unit, frame);
        const auto t1 = Clock::now();
        // A wait that gives up counts as finished, said once: the timings are then short.
        if (auto waited = wait_for_gpu(*device_.backend, device_.gpu_wait_limit); !waited && !gpu_wait_noted_) {
            device_.print(fmt::format("frame {}: {:#}; counted as finished\n", frame, waited.error()));
            gpu_wait_noted_ = true;
        }
        const auto t2 = Clock::now();
        if (out.kind == DecodeOutput::Kind::Failed) return fail(std::move(*out.error));
        if (!out.picture) return false;
        into.call_ms.push_back(millis(t1 - t0));
        into.gpu_ms.push_back(millis(t2 - t0));
        ++into.count;
        auto picture = read_back_picture(*out.picture, width_, height_);
        if (!picture) return fail(std::move(picture.error()));
        into.pictures[out.picture->sample_time.value_or(-1)] = std::move(*picture);
        return true;
    }

    void start_over_after_loss(size_t n) {
        losses_.push_back(n);
        flush_decoder(builtin_);
        if (libav_) flush_decoder(*libav_);
        ours_.pictures.clear();
        theirs_.pictures.clear();
        waiting_ = true;
    }

    void compare_matching_pictures() {
        std::optional<int64_t> newest;
        for (auto it = ours_.pictures.begin(); it != ours_.pictures.end();) {
            auto other = theirs_.pictures.find(it->first);
            if (other == theirs_.pictures.end()) {
                ++it;
                continue;
            }
            count_comparison(it->first, it->second, other->second);
            newest = std::max(newest.value_or(it->first), it->first);
            theirs_.pictures.erase(other);
            it = ours_.pictures.erase(it);
        }
        // A picture one decoder never matches would stay for ever; everything older than
        // the newest match has had its chance.
        if (newest) {
            std::erase_if(ours_.pictures, [&](const auto& entry) { return entry.first < *newest; });
            std::erase_if(theirs_.pictures, [&](const auto& entry) { return entry.first < *newest; });
        }
    }

    void count_comparison(int64_t sample_time, const Bytes& a, const Bytes& b) {
        if (a == b) {
            ++identical_;
            return;
        }
        ++different_;
        if (first_difference_) return;
        const size_t common = std::min(a.size(), b.size());
        size_t count = 0;
        int largest = 0;
        for (size_t i = 0; i < common; ++i) {
            if (a[i] == b[i]) continue;
            ++count;
            largest = std::max(largest, std::abs(int{a[i]} - int{b[i]}));
        }
        first_difference_ =
            fmt::format("frame {}: {} of {} bytes differ, by up to {}", sample_time / 10'000, count, b.size(), largest);
    }

    const DecodeTestDevice& device_;
    const DecodeTestArgs& args_;
    std::optional<VideoDecoder> libav_;
    VideoDecoder builtin_;
    uint32_t width_, height_;
    DecoderRun ours_, theirs_;
    uint32_t identical_ = 0, different_ = 0;
    std::optional<std::string> first_difference_;
    std::vector<uint64_t> losses_, resumed_;
    bool waiting_ = false;
    bool gpu_wait_noted_ = false;
};

}  // namespace

Status run_decode_test(std::span<const std::string> args, const DecodeTestDevice& device) {
    auto parsed = parse_decode_test_args(args);
    if (!parsed) return fail(std::move(parsed.error()));
    const DecodeTestArgs& options = *parsed;
    auto read = with_context(read_regular_file(options.path, kMaxStreamBytes), fmt::format("reading {}", options.path));
    if (!read) return fail(std::move(read.error()));
    const Bytes bytes(read->begin(), read->end());
    const auto units = split_access_units(bytes);
    auto sps = first_sps(bytes, options.path);
    if (!sps) return fail(std::move(sps.error()));
    print_stream_summary(device, options.path, units, *sps);

    std::optional<VideoDecoder> libav;
    if (auto made = create_libav_decoder(VideoCodec::Hevc, sps->pic_width_in_luma_samples,
                                         sps->pic_height_in_luma_samples, 60)) {
        libav = VideoDecoder{std::move(*made), "HEVC (DXVA)", false};
    } else {
        device.print(
            fmt::format("Media Foundation HEVC decoder: not available ({:#}); checking D3D11VA alone\n", made.error()));
    }
    auto builtin_made =
        create_builtin_decoder(device.backend, sps->pic_width_in_luma_samples, sps->pic_height_in_luma_samples);
    if (!builtin_made) return fail(std::move(builtin_made.error()));
    DecodeComparison comparison(device, options, *sps, VideoDecoder{std::move(*builtin_made), "HEVC (D3D11VA)", false},
                                std::move(libav));
    if (auto ran = comparison.run(units); !ran) return ran;
    return comparison.report();
}

Status run_decode_test(std::span<const std::string> args) {
    DecodeTestDevice device;
    device.backend = default_decoder_backend();
    device.print = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    return run_decode_test(args, device);
}

}  // namespace vesko
