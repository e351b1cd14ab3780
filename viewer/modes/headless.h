// The viewer without a window: receives a session's stream without decoding it,
// prints what the host says and one statistics line a second, can dump the
// stream to a file and stop after a number of seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesko {

class ViewerSession;

struct HeadlessOptions {
    std::optional<uint64_t> seconds;  // stop after this many whole seconds
    std::optional<std::string> dump;  // write every received frame's bytes here
};

// Where the lines go (one line each, without its line end); standard error by default.
using LineSink = std::function<void(std::string_view line)>;

// Consumes the session. Fails only on an I/O error of the dump file.
Status run_headless(ViewerSession session, const HeadlessOptions& options, const LineSink& out = {});

// The clipboard line's preview: the first 40 characters in double quotes, with
// quotes, backslashes and control characters escaped.
std::string clipboard_preview(std::string_view text);
// Unicode scalar values in text.
size_t char_count(std::string_view text);

// The end message for a host end reason.
std::string_view host_end_text(uint8_t reason);

// VESKO_TEST_VIEWPORT's "WxH", both parts unsigned 32-bit decimals.
std::optional<std::pair<uint32_t, uint32_t>> parse_test_viewport(std::string_view text);

}  // namespace vesko
