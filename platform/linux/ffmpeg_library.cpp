// libavcodec as the process's codec library: it needs no start or stop of its own, but
// its diagnostics would go straight to standard error unless redirected here.
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/codec_library.h"

namespace vesko {

namespace {

std::atomic<LogSink> library_log{nullptr};

// Messages up to this level reach the sink; libavcodec's debug chatter stays out.
constexpr int kForwardedLevel = AV_LOG_INFO;

void forward_library_message(void* object, int level, const char* format, va_list args) {
    const LogSink sink = library_log.load(std::memory_order_acquire);
    if (sink == nullptr || level > kForwardedLevel) return;
    char line[1024];
    int print_prefix = 1;
    av_log_format_line2(object, level, format, args, line, sizeof line, &print_prefix);
    size_t length = strnlen(line, sizeof line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    if (length == 0) return;
    sink(std::string_view(line, length));
}

void install_log_callback() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(forward_library_message); });
}

class FfmpegLibrary final : public CodecLibrary {
public:
    Status startup() override {
        install_log_callback();
        return {};
    }
    void shutdown() override {}
};

}  // namespace

CodecLibrary& system_codec_library() {
    // Never destroyed: detached threads keep using it while the process exits.
    static auto* library = new FfmpegLibrary;
    return *library;
}

void set_codec_library_log(LogSink sink) {
    install_log_callback();
    library_log.store(sink, std::memory_order_release);
}

}  // namespace vesko
