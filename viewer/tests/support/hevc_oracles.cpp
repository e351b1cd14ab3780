#include "viewer/tests/support/hevc_oracles.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}

namespace vesko::testing {

namespace {

std::mutex trace_lock;
std::string* trace_text = nullptr;

// The filter prints through the library's log; its element lines are picked out later.
void collect_trace(void*, int level, const char* format, va_list args) {
    if (level > AV_LOG_INFO) return;
    char line[2048];
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    if (n <= 0) return;
    std::lock_guard lock(trace_lock);
    if (trace_text) trace_text->append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

std::string trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

const TracedElement* TracedUnit::find(std::string_view name) const {
    for (const TracedElement& e : elements) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

int64_t TracedUnit::value(std::string_view name, int64_t fallback) const {
    const TracedElement* e = find(name);
    return e ? e->value : fallback;
}

std::vector<TracedUnit> trace_headers(const std::vector<Bytes>& units) {
    std::string text;
    {
        std::lock_guard lock(trace_lock);
        trace_text = &text;
    }
    av_log_set_callback(collect_trace);
    const AVBitStreamFilter* filter = av_bsf_get_by_name("trace_headers");
    AVBSFContext* bsf = nullptr;
    if (filter && av_bsf_alloc(filter, &bsf) == 0) {
        bsf->par_in->codec_id = AV_CODEC_ID_HEVC;
        if (av_bsf_init(bsf) == 0) {
            AVPacket* pkt = av_packet_alloc();
            for (const Bytes& unit : units) {
                if (av_new_packet(pkt, static_cast<int>(unit.size())) < 0) break;
                std::memcpy(pkt->data, unit.data(), unit.size());
                if (av_bsf_send_packet(bsf, pkt) < 0) av_packet_unref(pkt);
                while (av_bsf_receive_packet(bsf, pkt) == 0) av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
        }
        av_bsf_free(&bsf);
    }
    av_log_set_callback(av_log_default_callback);
    {
        std::lock_guard lock(trace_lock);
        trace_text = nullptr;
    }

    // "<position>  <name>  <bits> = <value>"; every unit starts at forbidden_zero_bit.
    std::vector<TracedUnit> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.rfind(" = ");
        if (eq == std::string::npos || line.empty() || line[0] < '0' || line[0] > '9') continue;
        std::istringstream head(line.substr(0, eq));
        TracedElement e;
        if (!(head >> e.position >> e.name)) continue;
        e.value = std::stoll(trim(line.substr(eq + 3)));
        if (e.name == "forbidden_zero_bit") out.emplace_back();
        if (!out.empty()) out.back().elements.push_back(std::move(e));
    }
    return out;
}

std::vector<int64_t> traced_values(const std::vector<TracedUnit>& units, std::string_view name) {
    std::vector<int64_t> out;
    for (const TracedUnit& unit : units) {
        for (const TracedElement& e : unit.elements) {
            if (e.name == name) out.push_back(e.value);
        }
    }
    return out;
}

std::vector<X265Frame> read_x265_csv(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::vector<X265Frame> frames;
    std::vector<std::string> columns;
    auto split = [](const std::string& text) {
        std::vector<std::string> out;
        std::string piece;
        std::istringstream s(text);
        while (std::getline(s, piece, ',')) out.push_back(trim(piece));
        return out;
    };
    auto pocs = [](const std::string& text) {
        std::vector<int32_t> out;
        if (text == "-") return out;
        std::istringstream s(text);
        int32_t poc;
        while (s >> poc) out.push_back(poc);
        return out;
    };
    while (std::getline(in, line)) {
        auto fields = split(line);
        if (columns.empty()) {
            columns = fields;
            continue;
        }
        auto column = [&](std::string_view name) -> std::string {
            for (size_t i = 0; i < columns.size() && i < fields.size(); ++i) {
                if (columns[i] == name) return fields[i];
            }
            return {};
        };
        if (column("Encode Order").empty() || !std::isdigit(static_cast<unsigned char>(column("Encode Order")[0])))
            continue;
        X265Frame f;
        f.encode_order = static_cast<uint32_t>(std::stoul(column("Encode Order")));
        f.type = column("Type");
        f.poc = std::stoi(column("POC"));
        f.list0 = pocs(column("List 0"));
        f.list1 = pocs(column("List 1"));
        frames.push_back(std::move(f));
    }
    std::sort(frames.begin(), frames.end(),
              [](const X265Frame& a, const X265Frame& b) { return a.encode_order < b.encode_order; });
    return frames;
}

EncodedWithLog encode_with_log(const StreamSpec& shape) {
    static int serial = 0;
    const auto path = std::filesystem::temp_directory_path() /
                      ("vesko-x265-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".csv");
    StreamSpec logged = shape;
    logged.params += ":csv=" + path.string() + ":csv-log-level=2";
    EncodedWithLog out;
    out.units = encode(logged);
    out.frames = read_x265_csv(path.string());
    std::filesystem::remove(path);
    return out;
}

std::span<const OracleStream> oracle_streams() {
    static const OracleStream streams[] = {
        {"open GOP: CRA with RASL pictures",
         {256, 128, 20, AV_PIX_FMT_YUV420P, "bframes=3:b-adapt=0:open-gop=1:keyint=8:min-keyint=8:scenecut=0"},
         true},
        {"several slices", {320, 256, 6, AV_PIX_FMT_YUV420P, "slices=3:keyint=4"}, true},
        {"temporal layers",
         {256, 128, 12, AV_PIX_FMT_YUV420P, "bframes=3:b-adapt=0:temporal-layers=1:keyint=50"},
         true},
        {"three references, B pyramid",
         {256, 128, 12, AV_PIX_FMT_YUV420P, "ref=3:bframes=3:b-adapt=0:b-pyramid=1:keyint=50"},
         true},
        {"scaling lists", {256, 128, 6, AV_PIX_FMT_YUV420P, "scaling-list=default:keyint=50"}, true},
        {"4-bit POC LSBs past the wrap",
         {256, 128, 40, AV_PIX_FMT_YUV420P, "log2-max-poc-lsb=4:ref=2:keyint=100"},
         true},
        {"coding tools: 16x16 CTUs, WPP, weighted prediction, constrained intra, deblocking offsets",
         {256, 128, 8, AV_PIX_FMT_YUV420P,
          "ctu=16:min-cu-size=8:max-tu-size=16:tu-intra-depth=2:tu-inter-depth=2:wpp=1:weightp=1:weightb=1:"
          "bframes=2:b-adapt=0:ref=2:signhide=1:constrained-intra=1:cbqpoffs=2:crqpoffs=-3:"
          "deblock=-2,1:amp=1:rect=1:sao=1:strong-intra-smoothing=0:keyint=50"},
         true},
        {"lossless, transform skip", {256, 128, 3, AV_PIX_FMT_YUV420P, "lossless=1:tskip=1:rd=3:keyint=50"}, true},
        {"10-bit", {256, 128, 4, AV_PIX_FMT_YUV420P10LE, "keyint=50"}, false},
        {"4:4:4", {256, 128, 4, AV_PIX_FMT_YUV444P, "keyint=50"}, false},
    };
    return streams;
}

}  // namespace vesko::testing
