// The viewer command line: options, the usage text and the outcome of a walk over the arguments.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/parse.h"
#include "core/config/config.h"
#include "core/protocol/ports.h"
#include "core/viewer/stream_params.h"
#include "viewer/modes/headless.h"

namespace vesko {

extern const std::string_view kUsageText;

// The arguments after the program path, without every one that begins with "-psn_".
std::vector<std::string> program_arguments(int argc, char** argv);

// What the viewer command line asks for.
struct PrintUsage {};
struct ListHosts {
    uint16_t port = kDefaultControlPort;
};
struct ViewerRun {
    SessionParams params;  // hevc_ok is left for the caller to probe
    bool headless = false;
    HeadlessOptions headless_options;
};
struct CommandLineError {
    std::string text;  // printed as "error: {}"
};
using ViewerCommand = std::variant<PrintUsage, ListHosts, ViewerRun, CommandLineError>;

// Walks the whole argument list (the first argument included) against the loaded configuration.
ViewerCommand parse_viewer_command_line(const std::vector<std::string>& args, const Config& config);

// A number option's value; a failure names the option ("--width: invalid digit found in string").
template <std::unsigned_integral T>
Result<T> parse_option_number(std::string_view option, std::string_view text) {
    return with_context(parse_unsigned<T>(text), std::string(option));
}

// "--port"'s value, for the host and the viewer alike: a control port leaves room
// for the two UDP ports above it, and any number outside that (however many
// digits) gets the one text that says so.
Result<uint16_t> parse_control_port(std::string_view text);

std::optional<Resolution> resolution_from_word(std::string_view lower_word);
std::optional<Codec> codec_from_word(std::string_view lower_word);

// The LAN listing's lines for the hosts found.
std::string format_host_listing(const std::vector<struct DiscoveredDevice>& devices);

}  // namespace vesko
