// The process-wide lock around starting and stopping the codec library.
//
// The viewer's decoder, the host's video pipeline and the diagnostic modes each start the
// codec library before use and stop it afterwards, from their own threads; no two of
// those calls may ever run at the same time.
#pragma once

#include "core/base/error.h"
#include "platform/codec_library.h"

namespace vesko {

// Starts the codec library under the lock. A caller pairs every success with one
// codec_library_shutdown() when it is done; after a failure it does not call it.
Status codec_library_startup(CodecLibrary& library = system_codec_library());

// Stops the codec library under the lock; a failure is not reported.
void codec_library_shutdown(CodecLibrary& library = system_codec_library());

}  // namespace vesko
