#include "app/host_cli.h"

#include <cstdlib>

#include <unistd.h>

#include <fmt/format.h>

#include "app/cli.h"
#include "core/base/parse.h"
#include "core/protocol/ports.h"
#include "host/displays.h"
#include "host/host_service.h"

namespace vesko {

namespace {
constexpr uint32_t kMinMaxFps = 10;
}  // namespace

Result<HostCliOptions> parse_host_args(const std::vector<std::string>& args) {
    HostCliOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> Result<std::string> {
            if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", a));
            return args[++i];
        };
        if (a == "--port") {
            auto v = value();
            if (!v) return fail(std::move(v.error()));
            auto port = parse_control_port(*v);
            if (!port) return fail(std::move(port.error()));
            o.port = *port;
        } else if (a == "--max-fps") {
            auto v = value();
            if (!v) return fail(std::move(v.error()));
            auto fps = parse_option_number<uint32_t>(a, *v);
            if (!fps) return fail(std::move(fps.error()));
            if (*fps < kMinMaxFps) return fail(fmt::format("--max-fps must be at least {}", kMinMaxFps));
            o.max_fps = *fps;
        } else if (a == "--password") {
            auto v = value();
            if (!v) return fail(std::move(v.error()));
            o.password = std::move(*v);
        } else if (a == "--debug") {
            ::setenv("VESKO_ENC_DEBUG", "1", 1);
        } else {
            return fail(fmt::format("unknown host option {}\n\n{}", a, kUsageText));
        }
    }
    if (o.password.empty()) return fail("--host needs --password");
    return o;
}

namespace {

// A host with nothing to capture would only answer every viewer with a start failure.
Status check_displays() {
    auto displays = list_displays();
    if (!displays) return fail(std::move(displays.error()).context(std::string(kNoDisplayText)));
    if (displays->empty())
        return fail(Error("the display system lists no monitor").context(std::string(kNoDisplayText)));
    return {};
}

}  // namespace

Error run_host_from_args(const std::vector<std::string>& args) {
    auto options = parse_host_args(args);
    if (!options) return std::move(options.error());
    if (auto displays = check_displays(); !displays) return std::move(displays.error());
    HostStartParams params;
    params.password = std::move(options->password);
    params.max_fps = options->max_fps;
    params.max_kbps = options->max_kbps;
    params.port = options->port;
    auto host = host_start(std::move(params));
    if (!host) return std::move(host.error());
    // The host's own threads serve viewers from now on; the main thread keeps the
    // host alive and sleeps for the rest of the process.
    const std::shared_ptr<HostShared> keep = std::move(*host);
    for (;;) ::pause();
}

}  // namespace vesko
