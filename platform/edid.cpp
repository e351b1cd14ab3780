#include "platform/edid.h"

#include <array>
#include <string_view>

#include "core/base/utf8.h"

namespace vesko {

namespace {

constexpr std::array<uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr size_t kBaseBlockBytes = 128;
constexpr size_t kFirstDescriptor = 54;
constexpr size_t kDescriptorBytes = 18;
constexpr size_t kDescriptorCount = 4;
constexpr size_t kTextOffset = 5;
constexpr size_t kTextBytes = 13;
constexpr uint8_t kMonitorNameTag = 0xFC;

}  // namespace

std::string edid_monitor_name(std::span<const uint8_t> edid) {
    if (edid.size() < kBaseBlockBytes) return {};
    if (!std::equal(kHeader.begin(), kHeader.end(), edid.begin())) return {};
    for (size_t i = 0; i < kDescriptorCount; ++i) {
        const auto d = edid.subspan(kFirstDescriptor + i * kDescriptorBytes, kDescriptorBytes);
        // A display descriptor has a zero pixel clock where a timing descriptor has its clock.
        const bool display_descriptor = d[0] == 0 && d[1] == 0 && d[2] == 0;
        if (!display_descriptor || d[3] != kMonitorNameTag) continue;
        std::string_view text(reinterpret_cast<const char*>(d.data() + kTextOffset), kTextBytes);
        text = text.substr(0, text.find_first_of(std::string_view("\n\0", 2)));
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        return utf8_lossy(text);
    }
    return {};
}

}  // namespace vesko
