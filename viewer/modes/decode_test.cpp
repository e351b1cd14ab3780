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

Status run_decode_test(std::span<const std::string> args, const DecodeTestDevice& device) {
    std::optional<std::string> path;
    std::vector<uint64_t> drops;
    bool drop_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--drop") {
            if (i + 1 >= args.size()) return fail("--drop needs N,N...");
            auto list = parse_number_list(args[++i]);
            if (!list) return fail(std::move(list.error()).context("--drop"));
            drops = std::move(*list);
            drop_given = true;
        } else {
            path = args[i];
        }
    }
    if (!path) return fail("usage: --decode-test FILE.h265 [--drop N,N...]");
    auto read = with_context(read_regular_file(*path, kMaxStreamBytes), fmt::format("reading {}", *path));
    if (!read) return fail(std::move(read.error()));
    const Bytes bytes(read->begin(), read->end());
    const auto units = split_access_units(bytes);

    std::optional<Sps> sps;
    for (ByteView nal : split_annexb(bytes)) {
        if ((nal[0] & 0x7E) != 0x42) continue;
        auto parsed = parse_sps(nal);
        if (!parsed) return fail(std::move(parsed.error()));
        sps = std::move(*parsed);
        break;
    }
    if (!sps) return fail(fmt::format("no SPS in {}", *path));
    size_t keyframes = 0;
    for (ByteView unit : units) keyframes += is_keyframe(unit) ? 1u : 0u;
    const auto& print = device.print;
    print(fmt::format("{}: {} access units ({} keyframes), {}x{}, DPB {}, scaling lists {}\n", *path, units.size(),
                      keyframes, sps->pic_width_in_luma_samples, sps->pic_height_in_luma_samples,
                      sps->max_dec_pic_buffering, sps->scaling_list_enabled_flag));

    std::optional<VideoDecoder> mf;
    if (auto made = create_libav_decoder(true, sps->pic_width_in_luma_samples, sps->pic_height_in_luma_samples, 60)) {
        mf = VideoDecoder{std::move(*made), "HEVC (DXVA)", false};
    } else {
        print(
            fmt::format("Media Foundation HEVC decoder: not available ({:#}); checking D3D11VA alone\n", made.error()));
    }
    auto builtin_made =
        create_builtin_decoder(device.backend, sps->pic_width_in_luma_samples, sps->pic_height_in_luma_samples);
    if (!builtin_made) return fail(std::move(builtin_made.error()));
    VideoDecoder builtin{std::move(*builtin_made), "HEVC (D3D11VA)", false};

    uint32_t width = sps->pic_width_in_luma_samples & ~1u;
    uint32_t height = sps->pic_height_in_luma_samples & ~1u;
    DecoderRun ours, theirs;
    uint32_t identical = 0, different = 0;
    std::optional<std::string> first_difference;
    std::vector<uint64_t> losses, resumed;
    bool waiting = false;
    bool gpu_wait_noted = false;

    // Decodes one unit; a picture's bytes go into the map under its sample time.
    auto run = [&](VideoDecoder& decoder, DecoderRun& into, ByteView unit, uint32_t frame) -> Result<bool> {
        const auto t0 = Clock::now();
        DecodeOutput out = decode_access_unit(decoder, unit, frame);
        const auto t1 = Clock::now();
        // A wait that gives up counts as finished, said once: the timings are then short.
        if (auto waited = wait_for_gpu(*device.backend, device.gpu_wait_limit); !waited && !gpu_wait_noted) {
            print(fmt::format("frame {}: {:#}; counted as finished\n", frame, waited.error()));
            gpu_wait_noted = true;
        }
        const auto t2 = Clock::now();
        if (out.kind == DecodeOutput::Kind::Failed) return fail(std::move(*out.error));
        if (!out.picture) return false;
        into.call_ms.push_back(millis(t1 - t0));
        into.gpu_ms.push_back(millis(t2 - t0));
        ++into.count;
        auto picture = read_back_picture(*out.picture, width, height);
        if (!picture) return fail(std::move(picture.error()));
        into.pictures[out.picture->sample_time.value_or(-1)] = std::move(*picture);
        return true;
    };

    for (size_t n = 0; n < units.size(); ++n) {
        const ByteView unit = units[n];
        const bool keyframe = is_keyframe(unit);
        if (std::find(drops.begin(), drops.end(), n) != drops.end()) {
            print(fmt::format("frame {}: dropped{}\n", n, keyframe ? " (keyframe)" : ""));
            continue;
        }
        if (waiting) {
            if (!keyframe) continue;
            resumed.push_back(n);
        }
        for (ByteView nal : split_annexb(unit)) {
            if (nal_unit_type(nal) != kNalSps) continue;
            auto parsed = parse_sps(nal);
            if (!parsed) return fail(std::move(parsed.error()));
            const uint32_t w = parsed->pic_width_in_luma_samples & ~1u, h = parsed->pic_height_in_luma_samples & ~1u;
            if (w != width || h != height) {
                print(fmt::format("frame {}: picture size {}x{}\n", n, parsed->pic_width_in_luma_samples,
                                  parsed->pic_height_in_luma_samples));
                width = w;
                height = h;
            }
        }
        if (device.on_access_unit) device.on_access_unit(unit);
        const uint32_t frame = static_cast<uint32_t>(n);
        if (auto decoded = run(builtin, ours, unit, frame); !decoded) {
            print(fmt::format("frame {}: D3D11VA: {:#}\n", n, decoded.error()));
            if (!drop_given) return fail(fmt::format("D3D11VA failed on frame {} of an intact stream", n));
            losses.push_back(n);
            flush_decoder(builtin);
            if (mf) flush_decoder(*mf);
            ours.pictures.clear();
            theirs.pictures.clear();
            waiting = true;
            continue;
        }
        if (mf) {
            if (auto decoded = run(*mf, theirs, unit, frame); !decoded) {
                return fail(std::move(decoded.error()).context("MF decode"));
            }
        }
        std::optional<int64_t> newest;
        for (auto it = ours.pictures.begin(); it != ours.pictures.end();) {
            auto other = theirs.pictures.find(it->first);
            if (other == theirs.pictures.end()) {
                ++it;
                continue;
            }
            const Bytes& a = it->second;
            const Bytes& b = other->second;
            if (a == b) {
                ++identical;
            } else {
                ++different;
                if (!first_difference) {
                    const size_t common = std::min(a.size(), b.size());
                    size_t count = 0;
                    int largest = 0;
                    for (size_t i = 0; i < common; ++i) {
                        if (a[i] == b[i]) continue;
                        ++count;
                        largest = std::max(largest, std::abs(int{a[i]} - int{b[i]}));
                    }
                    first_difference = fmt::format("frame {}: {} of {} bytes differ, by up to {}", it->first / 10'000,
                                                   count, b.size(), largest);
                }
            }
            newest = std::max(newest.value_or(it->first), it->first);
            theirs.pictures.erase(other);
            it = ours.pictures.erase(it);
        }
        // A picture one decoder never matches would stay for ever; everything older than
        // the newest match has had its chance.
        if (newest) {
            std::erase_if(ours.pictures, [&](const auto& entry) { return entry.first < *newest; });
            std::erase_if(theirs.pictures, [&](const auto& entry) { return entry.first < *newest; });
        }
        if (!mf) ours.pictures.clear();
        waiting = false;
    }

    print(fmt::format("D3D11VA: {} pictures, {}\n", ours.count, format_decode_timing(ours.call_ms, ours.gpu_ms)));
    if (mf) {
        print(fmt::format("MF:      {} pictures, {}\n", theirs.count,
                          format_decode_timing(theirs.call_ms, theirs.gpu_ms)));
        print(fmt::format("compared {} pictures: {} identical, {} different\n", identical + different, identical,
                          different));
        if (first_difference) print(fmt::format("first difference: {}\n", *first_difference));
    }
    if (drop_given) {
        print(fmt::format("loss: D3D11VA reported a missing reference at frames [{}], resumed at keyframes [{}]\n",
                          fmt::join(losses, ", "), fmt::join(resumed, ", ")));
    }
    if (different > 0) return fail("D3D11VA output differs from Media Foundation");
    return {};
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
