// Whether this PC can decode HEVC.
#pragma once

namespace vesko {

// True when the codec library has an HEVC decoder. Never fails.
bool probe_hevc_support();

}  // namespace vesko
