#include "viewer/qt/gl_presenter.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QWindow>

#include <gtest/gtest.h>

#include "platform/testing/test_servers.h"
#include "viewer/qt/tests/gl_window.h"
#include "viewer/qt/tests/own_xvfb_main.h"
#include "viewer/tests/support/presenter_checks.h"

namespace vesko {
namespace {

using testing::check_presented;
using testing::make_patch_picture;

testing::XvfbServer* xvfb = nullptr;

// A shown OpenGL window with its context, as the session window makes them.
struct GlWindow {
    explicit GlWindow(BufferSize size) {
        testing::show_gl_window(window, static_cast<int>(size.width), static_cast<int>(size.height));
        context.setFormat(window.requestedFormat());
        context.create();
    }
    void resize(BufferSize size) {
        window.resize(static_cast<int>(size.width), static_cast<int>(size.height));
        for (int i = 0; i < 20; ++i) QGuiApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    testing::WindowPixels read(const std::string& name) {
        auto pixels = testing::read_window(xvfb->display(), static_cast<uint32_t>(window.winId()));
        EXPECT_TRUE(pixels) << pixels.error().full();
        if (!pixels) return {};
        EXPECT_TRUE(testing::save_png(testing::screenshot_path(name), *pixels));
        return std::move(*pixels);
    }
    QWindow window;
    QOpenGLContext context;
};

TEST(GlPresenter, LetterboxedPatchesMatchSwscale) {
    for (const testing::LetterboxCase& c : testing::letterbox_cases()) {
        SCOPED_TRACE(c.name);
        GlWindow gl(c.window);
        ASSERT_TRUE(gl.context.isValid());
        auto presenter = make_gl_presenter(&gl.context, &gl.window, c.window, true);
        EXPECT_EQ(presenter->name(), "opengl");
        const auto picture = make_patch_picture(c.layout, 1920, 1080, c.plane_width, c.plane_height);
        auto shown = presenter->blit_and_present(picture, 1920, 1080);
        ASSERT_TRUE(shown) << shown.error().full();
        const auto pixels = gl.read(std::string("gl_") + c.name);
        for (const std::string& problem : check_presented(pixels, c.rect)) ADD_FAILURE() << problem;
    }
}

TEST(GlPresenter, RedrawAfterAResizeFitsTheNewSize) {
    GlWindow gl({1280, 720});
    auto presenter = make_gl_presenter(&gl.context, &gl.window, {1280, 720}, false);
    const auto picture = make_patch_picture(PictureLayout::Nv12, 1920, 1080, 1920, 1080);
    ASSERT_TRUE(presenter->blit_and_present(picture, 1920, 1080));
    gl.read("gl_before_resize");
    EXPECT_TRUE(presenter->has_processor());
    gl.resize({900, 1000});
    ASSERT_TRUE(presenter->resize_buffers(900, 1000));
    EXPECT_FALSE(presenter->has_processor());
    ASSERT_TRUE(presenter->blit_and_present(picture, 1920, 1080));
    const auto pixels = gl.read("gl_after_resize");
    EXPECT_EQ(pixels.width, 900u);
    for (const std::string& problem : check_presented(pixels, dest_rect({900, 1000}, 1920, 1080))) {
        ADD_FAILURE() << problem;
    }
}

// The texture names alive in gl's context (names are small integers handed out from 1).
int live_textures(GlWindow& gl) {
    if (!gl.context.makeCurrent(&gl.window)) return -1;
    int live = 0;
    for (GLuint name = 1; name < 512; ++name) live += gl.context.functions()->glIsTexture(name) ? 1 : 0;
    gl.context.doneCurrent();
    return live;
}

TEST(GlPresenter, AResizeWhileTheContextCannotBeCurrentLeavesNoTexturesBehind) {
    GlWindow gl({640, 360});
    auto presenter = make_gl_presenter(&gl.context, &gl.window, {640, 360}, false);
    const auto picture = make_patch_picture(PictureLayout::I420, 1920, 1080, 1920, 1080);
    ASSERT_TRUE(presenter->blit_and_present(picture, 1920, 1080));
    const int after_first = live_textures(gl);
    EXPECT_EQ(after_first, 3);
    // Without its native window the context cannot be made current on it.
    gl.window.destroy();
    ASSERT_TRUE(presenter->resize_buffers(640, 360));
    testing::show_until_exposed(gl.window);
    ASSERT_TRUE(presenter->blit_and_present(picture, 1920, 1080));
    EXPECT_EQ(live_textures(gl), after_first);
}

TEST(VideoPresenter, MesasSoftwareRendererGetsTheSharedMemoryPresenter) {
    GlWindow gl({1280, 720});
    std::vector<std::string> traces;
    auto presenter = make_video_presenter(&gl.context, &gl.window, {1280, 720}, true,
                                          [&](std::string_view t) { traces.emplace_back(t); });
    ASSERT_TRUE(presenter) << presenter.error().full();
    EXPECT_EQ((*presenter)->name(), "shm");
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].rfind("presenter shm (OpenGL renderer llvmpipe", 0), 0u) << traces[0];
    const auto picture = make_patch_picture(PictureLayout::I420, 1920, 1080, 1920, 1088);
    ASSERT_TRUE((*presenter)->blit_and_present(picture, 1920, 1080));
    const auto pixels = gl.read("video_presenter_shm_on_qt_window");
    for (const std::string& problem : check_presented(pixels, {0, 0, 1280, 720})) ADD_FAILURE() << problem;
}

TEST(VideoPresenter, WithoutAContextTheSharedMemoryPresenterRuns) {
    GlWindow gl({640, 360});
    std::vector<std::string> traces;
    auto presenter = make_video_presenter(nullptr, &gl.window, {640, 360}, true,
                                          [&](std::string_view t) { traces.emplace_back(t); });
    ASSERT_TRUE(presenter) << presenter.error().full();
    EXPECT_EQ((*presenter)->name(), "shm");
    EXPECT_EQ(traces, (std::vector<std::string>{"presenter shm (OpenGL did not start)"}));
}

}  // namespace
}  // namespace vesko

int main(int argc, char** argv) { return vesko::testing::run_tests_on_own_xvfb(argc, argv, vesko::xvfb); }
