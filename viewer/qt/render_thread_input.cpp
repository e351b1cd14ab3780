#include "viewer/qt/render_thread_input.h"

#include "viewer/qt/render_thread.h"

namespace vesko {

RenderThreadBody default_render_body() { return render_body_with({}); }

RenderThreadBody render_body_with(DecoderOpener open_decoder) {
    return [open_decoder = std::move(open_decoder)](RenderThreadInput input) {
        const BufferSize size{static_cast<uint32_t>(std::max(input.surface.width, 1)),
                              static_cast<uint32_t>(std::max(input.surface.height, 1))};
        run_render_thread(std::move(input.streams), std::move(input.surface.context), input.surface.window, size,
                          std::move(input.shared), input.presenter_built, open_decoder);
    };
}

}  // namespace vesko
