// Colour conversion and scaling of a desktop image into an NV12 picture.
#pragma once

#include <cstdint>
#include <memory>

#include "core/base/error.h"
#include "platform/capture_backend.h"
#include "platform/nv12_image.h"

namespace vesko {

// Built for one input size and one output size. The whole input is scaled onto the
// whole output (the caller keeps the aspect ratio); full-range RGB becomes BT.709
// YCbCr in limited range (luma 16-235, chroma 16-240).
class Nv12Scaler {
public:
    virtual ~Nv12Scaler() = default;
    // input and output have the sizes the scaler was built for.
    virtual Status convert(const CaptureImage& input, Nv12Image& output) = 0;
};

// Our BT.709 kernel, after a box scale when the sizes differ, in bands of rows on threads
// the scaler keeps. bands 0 takes the count measured best for the case; any count gives
// the same picture. Other scales go to libswscale, which ignores bands.
Result<std::unique_ptr<Nv12Scaler>> make_nv12_scaler(uint32_t input_width, uint32_t input_height, uint32_t output_width,
                                                     uint32_t output_height, unsigned bands = 0);

}  // namespace vesko
