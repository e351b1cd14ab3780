// Hostile access units through the built-in HEVC decoder over the recording backend. The
// first byte scripts the backend (busy begins, one failing call); the rest is an Annex B
// stream cut into access units at four-byte start codes. Beyond "no crash": the backend
// sees no write outside its surfaces and buffers, no write to a surface a picture still
// holds, and every begin paired with an end; the picture buffer names only real surfaces.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_decoder_backend.h"
#include "viewer/decode/hevc_decoder.h"

using namespace vesko;

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

std::vector<ByteView> cut(ByteView data) {
    std::vector<ByteView> units;
    size_t start = 0;
    for (size_t i = 1; i + 4 <= data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
            units.push_back(data.subspan(start, i - start));
            start = i;
        }
    }
    if (start < data.size()) units.push_back(data.subspan(start));
    return units;
}

const char* const kFailingCalls[] = {"create_decoder", "create_surfaces", "create_output_view",
                                     "get_buffer:0",   "get_buffer:6",    "release_buffer:6",
                                     "submit",         "end_frame"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 1) return 0;
    const uint8_t script = bytes[0];
    auto fake = std::make_shared<FakeDecoderBackend>();
    auto made = create_builtin_decoder(fake, 1920, 1080);
    require(made.has_value(), "made.has_value()");
    BuiltinHevcDecoder decoder = std::move(*made);
    fake->surface_held = [&decoder](uint32_t s) {
        return s < decoder.markers.size() && decoder.markers[s].use_count() > 1;
    };
    if (script & 0x80) fake->script("begin_frame", kHrPending, script & 3);
    if (script & 0x40) fake->script(kFailingCalls[(script >> 2) & 7], kHrFail, 1);
    if (script & 0x20) fake->buffer_sizes[DecoderBufferType::Bitstream] = 256;

    // Pictures handed out stay held for a while, as a presenter would hold them.
    std::vector<BuiltinPicture> held;
    for (ByteView unit : cut(ByteView(bytes + 1, size - 1))) {
        auto out = decode_builtin_access_unit(decoder, unit);
        if (out && *out) {
            require((*out)->surface < decoder.surface_count, "(*out)->surface < decoder.surface_count");
            held.push_back(std::move(**out));
            if (held.size() > 2) held.erase(held.begin());
        }
        if (!out && (script & 0x10)) flush_builtin_decoder(decoder);
        std::vector<bool> used(decoder.surface_count, false);
        for (const DpbEntry& entry : decoder.dpb) {
            require(entry.surface < decoder.surface_count, "a picture buffer entry names no surface");
            require(!used[entry.surface], "two picture buffer entries on one surface");
            used[entry.surface] = true;
        }
        require(decoder.recent_pocs.size() <= kRecentPocs, "decoder.recent_pocs.size() <= kRecentPocs");
    }
    for (const std::string& v : fake->violations()) std::fprintf(stderr, "backend: %s\n", v.c_str());
    require(fake->violations().empty(), "fake->violations().empty()");
    for (const auto& frame : fake->frames()) require(frame.ended, "frame.ended");
    return 0;
}
