// The presenter for machines without a GPU: swscale converts the picture (BT.709 limited
// range to full-range RGB) and scales it into a shared-memory image the size of the
// window, which the X server copies onto the window (MIT-SHM; plain PutImage where the
// server cannot map the memory). It measured about 1.9 ms and a tenth of a core per
// 1080p frame here, against 6.5 ms and three cores for OpenGL on Mesa's software renderer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "platform/presenter.h"

namespace vesko {

// x_display: "" for $DISPLAY. window: the X window to draw on, of size.
Result<std::unique_ptr<Presenter>> make_shm_presenter(const std::string& x_display, uint32_t window, BufferSize size);

}  // namespace vesko
