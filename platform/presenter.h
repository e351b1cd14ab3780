// The presenter: puts one decoded picture, letterboxed and centred, into the video
// window and shows it. Built by the session window, then owned and used by the render
// thread alone.
//
// Two backends stand behind it: OpenGL (a shader converts the planes on the GPU) and, for
// machines without a GPU, a shared-memory image converted by swscale; both follow the
// rules of presenter_rules.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/error.h"
#include "platform/decoded_picture.h"

namespace vesko {

struct BufferSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const BufferSize&) const = default;
};

class Presenter {
public:
    virtual ~Presenter() = default;

    // Converts, scales and shows picture; only the top-left stream_width x stream_height
    // of its planes is the stream's picture. Every failure is fatal to the session.
    virtual Status blit_and_present(const DecodedPicture& picture, uint32_t stream_width, uint32_t stream_height) = 0;

    // The size the picture is fitted into.
    virtual BufferSize back_buffer_size() const = 0;
    // Follows a new window size: drops the per-size state (the "processor") and records
    // the size. The surface itself follows the window.
    virtual Status resize_buffers(uint32_t width, uint32_t height) = 0;
    // Whether per-picture-size state exists (built on the next present otherwise).
    virtual bool has_processor() const = 0;
    // Forgets the state kept per decoder surface (the input views).
    virtual void release_input_views() = 0;

    virtual void set_vsync(bool vsync) = 0;
    virtual bool tearing() const = 0;
    // "opengl" or "shm", for the trace.
    virtual std::string_view name() const = 0;
};

}  // namespace vesko
