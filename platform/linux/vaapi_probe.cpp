// VAAPI's own profile list, asked on a render node opened for the question alone.
#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <va/va.h>
#include <va/va_drm.h>

#include "core/base/file_descriptor.h"
#include "platform/decode_hardware.h"
#include "platform/linux/ffmpeg_encoder.h"

namespace vesko {

namespace {

struct DisplayTerminate {
    void operator()(void* display) const { vaTerminate(display); }
};
using DisplayPtr = std::unique_ptr<void, DisplayTerminate>;

template <class T, class Query>
std::vector<T> va_list(int max, Query query) {
    std::vector<T> items(static_cast<size_t>(std::max(max, 0)));
    int count = 0;
    if (items.empty() || query(items.data(), &count) != VA_STATUS_SUCCESS) return {};
    items.resize(static_cast<size_t>(std::clamp(count, 0, static_cast<int>(items.size()))));
    return items;
}

bool decodes(VADisplay display, VAProfile profile) {
    const auto profiles = va_list<VAProfile>(vaMaxNumProfiles(display), [&](VAProfile* out, int* count) {
        return vaQueryConfigProfiles(display, out, count);
    });
    if (std::find(profiles.begin(), profiles.end(), profile) == profiles.end()) return false;
    const auto entrypoints = va_list<VAEntrypoint>(vaMaxNumEntrypoints(display), [&](VAEntrypoint* out, int* count) {
        return vaQueryConfigEntrypoints(display, profile, out, count);
    });
    return std::find(entrypoints.begin(), entrypoints.end(), VAEntrypointVLD) != entrypoints.end();
}

class VaapiDecodeHardware final : public DecodeHardware {
public:
    std::vector<std::string> render_nodes() override {
        std::vector<std::string> nodes;
        for (const RenderNode& node : scan_encoder_devices().render_nodes) nodes.push_back(node.path);
        return nodes;
    }

    NodeHevcDecode hevc_main(const std::string& node) override {
        const FileDescriptor file(::open(node.c_str(), O_RDWR | O_CLOEXEC));
        if (!file.valid()) return NodeHevcDecode::CannotOpen;
        const DisplayPtr display(vaGetDisplayDRM(file.get()));
        if (!display) return NodeHevcDecode::CannotOpen;
        // libva writes its version and driver lines to the terminal otherwise.
        vaSetInfoCallback(display.get(), nullptr, nullptr);
        vaSetErrorCallback(display.get(), nullptr, nullptr);
        int major = 0;
        int minor = 0;
        if (vaInitialize(display.get(), &major, &minor) != VA_STATUS_SUCCESS) return NodeHevcDecode::CannotOpen;
        return decodes(display.get(), VAProfileHEVCMain) ? NodeHevcDecode::HevcMain : NodeHevcDecode::NoHevcMain;
    }
};

}  // namespace

DecodeHardware& system_decode_hardware() {
    static VaapiDecodeHardware hardware;
    return hardware;
}

}  // namespace vesko
