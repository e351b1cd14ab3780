// What both PulseAudio backends do with the sound server: connect without spawning one,
// tell when a context or stream has settled, put the server's error into ours, and let go.
#pragma once

#include <chrono>
#include <string_view>

#include <pulse/pulseaudio.h>

#include "core/base/error.h"

namespace vesko::pulse {

// Every wait on the server while opening has a deadline: an idle or broken server never hangs the caller.
inline constexpr auto kServerWait = std::chrono::seconds(5);

// The context's last error under `what`; an unknown one where the context has none to tell.
Error error(pa_context* ctx, std::string_view what);

// Starts connecting to the default server, never spawning one; false when that cannot even start.
bool start_connecting(pa_context* ctx);

// Ready, or failed for good: either way, waiting longer changes nothing.
bool settled(pa_context* ctx);
bool settled(pa_stream* stream);

// Disconnects and drops the stream, then the context; either may be null.
void release(pa_stream* stream, pa_context* ctx);

}  // namespace vesko::pulse
