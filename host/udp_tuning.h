// The media transport's tuning: queue bounds, pacing, resend and notice timing, socket options.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesko {

inline constexpr uint64_t kPacingMbps = 750;
inline constexpr size_t kSentFramesKept = 32;
inline constexpr size_t kReportsKept = 32;
// Queue bounds: when one is full its oldest entry makes room for the new one.
// kMaxQueuedFrames holds a quarter second at 240 fps, kMaxQueuedDatagrams 1.28 s of sound.
inline constexpr size_t kMaxQueuedFrames = 64;
inline constexpr size_t kMaxQueuedDatagrams = 256;
inline constexpr size_t kMaxQueuedNacks = 256;
// Frames of up to this many fragments go out back to back.
inline constexpr uint32_t kUnpacedFragments = 16;
// Loss reports are looked at after every this many fragments of a paced frame.
inline constexpr uint32_t kNackCheckFragments = 4;
// Resends of more fragments than this pass through the pacer's wait.
inline constexpr size_t kPacedResendFragments = 4;
// A fragment resent within kResendHoldUs is taken to be still on its way: a Nack that
// repeats it before the resend can have arrived costs no second copy.
inline constexpr uint64_t kResendHoldUs = 4'999;
inline constexpr uint64_t kNoticeIntervalUs = 20'000;
inline constexpr uint64_t kMinIdleWaitUs = 1'000;
inline constexpr uint64_t kIdleWaitUs = 50'000;

inline constexpr int kMediaSendBufferBytes = 4 * 1024 * 1024;
inline constexpr int kMediaReceiveBufferBytes = 1024 * 1024;
inline constexpr int kMediaTypeOfService = 0xB8;  // DSCP 46, expedited forwarding

}  // namespace vesko
