#include "platform/codec_lock.h"

#include <mutex>

namespace vesko {

namespace {

// Guards no data: it only keeps the library's start and stop calls apart. Held for one
// call, never together with another lock.
std::mutex codec_start_stop;

}  // namespace

Status codec_library_startup(CodecLibrary& library) {
    std::lock_guard lock(codec_start_stop);
    return library.startup();
}

void codec_library_shutdown(CodecLibrary& library) {
    std::lock_guard lock(codec_start_stop);
    library.shutdown();
}

}  // namespace vesko
