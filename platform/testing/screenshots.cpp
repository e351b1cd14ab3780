#include "platform/testing/screenshots.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include <xcb/xcb.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fmt/format.h>

#include "platform/linux/ffmpeg_handles.h"
#include "platform/linux/xcb_handle.h"

namespace vesko::testing {

Result<WindowPixels> read_window(const std::string& x_display, uint32_t window) {
    auto display = x11::connect(x_display);
    if (!display) return fail(std::move(display.error()));
    xcb_connection_t* c = display->conn.get();
    xcb_generic_error_t* error = nullptr;
    auto geometry =
        x11::take_reply(c, xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &error), error, "GetGeometry");
    if (!geometry) return fail(std::move(geometry.error()));
    WindowPixels pixels;
    pixels.width = (*geometry)->width;
    pixels.height = (*geometry)->height;
    pixels.bgrx.resize(static_cast<size_t>(pixels.width) * pixels.height * 4);
    // Row bands keep each reply under the server's size limit.
    const uint32_t rows = std::max<uint32_t>(1, (1u << 22) / (pixels.width * 4));
    for (uint32_t y = 0; y < pixels.height; y += rows) {
        const auto band = static_cast<uint16_t>(std::min(rows, pixels.height - y));
        auto image = x11::take_reply(
            c,
            xcb_get_image_reply(c,
                                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, static_cast<int16_t>(y),
                                              static_cast<uint16_t>(pixels.width), band, ~0u),
                                &error),
            error, "GetImage");
        if (!image) return fail(std::move(image.error()));
        const size_t bytes = static_cast<size_t>(xcb_get_image_data_length(image->get()));
        const size_t want = static_cast<size_t>(band) * pixels.width * 4;
        if (bytes < want) return fail("GetImage: short image");
        std::copy_n(xcb_get_image_data(image->get()), want,
                    pixels.bgrx.data() + static_cast<size_t>(y) * pixels.width * 4);
    }
    return pixels;
}

Status save_png(const std::string& path, const WindowPixels& pixels) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) return fail("no PNG encoder");
    ffmpeg::ContextPtr context(avcodec_alloc_context3(codec));
    context->width = static_cast<int>(pixels.width);
    context->height = static_cast<int>(pixels.height);
    context->pix_fmt = AV_PIX_FMT_RGB24;
    context->time_base = {1, 1};
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return fail("PNG encoder did not open");
    ffmpeg::FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = context->width;
    frame->height = context->height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return fail("av_frame_get_buffer");
    for (uint32_t y = 0; y < pixels.height; ++y) {
        uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        for (uint32_t x = 0; x < pixels.width; ++x) {
            const auto p = pixels.at(x, y);
            row[x * 3] = static_cast<uint8_t>(p.r);
            row[x * 3 + 1] = static_cast<uint8_t>(p.g);
            row[x * 3 + 2] = static_cast<uint8_t>(p.b);
        }
    }
    ffmpeg::PacketPtr packet(av_packet_alloc());
    if (avcodec_send_frame(context.get(), frame.get()) < 0 || avcodec_receive_packet(context.get(), packet.get()) < 0) {
        return fail("PNG encoding failed");
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(packet->data), packet->size);
    if (!out) return fail(fmt::format("write {}", path));
    return {};
}

std::string screenshot_path(const std::string& name) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto folder = ec ? std::filesystem::current_path() : exe.parent_path();
    return (folder / "screenshots" / (name + ".png")).string();
}

}  // namespace vesko::testing
