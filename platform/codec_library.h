// The codec library's process-wide set-up, and where its own diagnostics go.
#pragma once

#include "core/base/error.h"
#include "core/base/log.h"

namespace vesko {

class CodecLibrary {
public:
    virtual ~CodecLibrary() = default;
    // Paired: every successful startup() is followed by one shutdown().
    virtual Status startup() = 0;
    virtual void shutdown() = 0;
};

CodecLibrary& system_codec_library();

// Sends the codec library's own messages to sink, one line each; null silences them.
void set_codec_library_log(LogSink sink);

}  // namespace vesko
