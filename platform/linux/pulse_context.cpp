#include "platform/linux/pulse_context.h"

#include <string>

namespace vesko::pulse {

Error error(pa_context* ctx, std::string_view what) {
    const int code = ctx != nullptr ? pa_context_errno(ctx) : PA_ERR_UNKNOWN;
    return Error(pa_strerror(code != PA_OK ? code : PA_ERR_UNKNOWN)).context(std::string(what));
}

bool start_connecting(pa_context* ctx) {
    return pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

bool settled(pa_context* ctx) {
    const auto s = pa_context_get_state(ctx);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
}

bool settled(pa_stream* stream) {
    const auto s = pa_stream_get_state(stream);
    return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
}

void release(pa_stream* stream, pa_context* ctx) {
    if (stream != nullptr) {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    if (ctx != nullptr) {
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
    }
}

}  // namespace vesko::pulse
