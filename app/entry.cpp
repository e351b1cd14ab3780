#include "app/entry.h"

#include <atomic>
#include <cstdio>
#include <variant>

#include <unistd.h>

#include <fmt/format.h>

#include "app/cli.h"
#include "app/host_cli.h"
#include "core/config/config.h"
#include "core/log/logs.h"
#include "core/protocol/discovery.h"
#include "core/services/app_services.h"
#include "core/viewer/viewer_session.h"
#include "host/diagnostics.h"
#include "platform/data_protection.h"
#include "viewer/decode/hevc_probe.h"
#include "viewer/modes/decode_test.h"
#include "viewer/modes/headless.h"

namespace vesko {

namespace {

std::atomic<WindowedViewer> windowed_viewer{nullptr};
std::atomic<DesktopApp> desktop_app{nullptr};

void write_out(FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// A mode whose subsystem this build does not have yet.
[[noreturn]] void unavailable(std::string_view what) {
    fatal_exit(fmt::format("{} is not available in this build", what));
}

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

int run_desktop_app(StartOptions options) {
    DesktopApp run = desktop_app.load();
    if (run == nullptr) unavailable("the desktop application");
    run(build_app_services(), std::move(options));
    return 0;
}

int run_headless_viewer(ViewerRun run) {
    probe_native_size(run.params);
    const StreamParams stream = stream_params_for_session(run.params, false);
    auto session = connect_session(run.params.host, run.params.port, stream);
    if (!session) fatal_exit(session.error().full());
    mark_decoder_attached(*session);
    const HostInfo& host = session->host;
    write_out(stderr, fmt::format("connected to {}: {} {}x{}@{} {} kbps, audio {}, clipboard {}\n", host.host_name,
                                  codec_label(host.codec), host.width, host.height, host.fps, host.bitrate_kbps,
                                  yes_no(host.audio), yes_no(host.clipboard)));
    if (auto done = run_headless(std::move(*session), run.headless_options); !done) fatal_exit(done.error().full());
    return 0;
}

int run_viewer_command_line(const std::vector<std::string>& args) {
    auto protection = user_data_protection();
    const Config config = load_config(*protection);
    const ViewerCommand command = parse_viewer_command_line(args, config);
    if (std::holds_alternative<PrintUsage>(command)) {
        write_out(stdout, kUsageText);
        return 0;
    }
    if (const auto* list = std::get_if<ListHosts>(&command)) {
        write_out(stdout, format_host_listing(discover_hosts(list->port, std::chrono::milliseconds(1500))));
        return 0;
    }
    if (const auto* error = std::get_if<CommandLineError>(&command)) {
        write_out(stderr, fmt::format("error: {}\n", error->text));
        return 2;
    }
    ViewerRun run = std::get<ViewerRun>(command);
    run.params.hevc_ok = probe_hevc_support();
    if (!run.headless) {
        // The desktop application opens its main window beside the session; a build with
        // only the session window runs that alone.
        if (desktop_app.load() != nullptr) return run_desktop_app(StartOptions{std::move(run.params), false});
        WindowedViewer run_windowed = windowed_viewer.load();
        if (run_windowed == nullptr) unavailable("the desktop application");
        const SessionResult result = run_windowed(std::move(run.params));
        if (result.error) fatal_exit(*result.error);
        return 0;
    }
    return run_headless_viewer(std::move(run));
}

}  // namespace

void set_windowed_viewer(WindowedViewer run) { windowed_viewer.store(run); }

void set_desktop_app(DesktopApp run) { desktop_app.store(run); }

int run_program(const std::vector<std::string>& args) {
    if (args.empty()) return run_desktop_app(StartOptions{});
    const std::string& first = args.front();
    if (first == "--host") fatal_exit(run_host_from_args({args.begin() + 1, args.end()}).full());
    if (first == "--host-probe") {
        run_host_probe();
        return 0;
    }
    if (first == "--background" && args.size() == 1) return run_desktop_app(StartOptions{std::nullopt, true});
    if (first == "--decode-test") {
        // A failed comparison is a result on the console, not a message box.
        if (auto done = run_decode_test(std::span(args).subspan(1)); !done) {
            write_out(stderr, fmt::format("error: {:#}\n", done.error()));
            return 1;
        }
        return 0;
    }
    if (first == "--host-switch-test") {
        run_host_switch_test(std::span(args).subspan(1));
        return 0;
    }
    return run_viewer_command_line(args);
}

}  // namespace vesko
