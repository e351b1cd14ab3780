// A decoder whose calls run on a "decode" thread of its own, so that the render thread can
// walk away from a decoder that never returns. libavcodec 5.1's HEVC decoder has been seen
// to deadlock its own slice-thread pool inside avcodec_send_packet on a damaged stream, and
// nothing stops such a call from outside.
//
// Threads: the render thread calls the returned transform; each call hands the work to the
// decode thread and waits for it, asking give_up every few milliseconds. Once give_up has
// answered true for a quarter of a second without the call returning, the waiting call
// fails, the decoder is abandoned and every later call fails at once. Destroying the transform never waits for a call
// in progress: the decode thread destroys the wrapped decoder when (if ever) its last call returns, and then ends.
#pragma once

#include <functional>
#include <memory>

#include "core/base/error.h"
#include "platform/decoder_transform.h"

namespace vesko {

using GiveUp = std::function<bool()>;

// Starts the decode thread with the decoder; fails only when the thread cannot start.
Result<std::unique_ptr<DecoderTransform>> run_on_decode_thread(std::unique_ptr<DecoderTransform> decoder,
                                                               GiveUp give_up);

}  // namespace vesko
