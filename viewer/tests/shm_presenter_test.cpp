#include "platform/shm_presenter.h"

#include <gtest/gtest.h>

#include "platform/testing/test_servers.h"
#include "viewer/tests/support/presenter_checks.h"

namespace vesko {
namespace {

using testing::check_presented;
using testing::make_patch_picture;

class ShmPresenterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto server = testing::XvfbServer::start(2600, 1500);
        ASSERT_TRUE(server) << server.error().full();
        xvfb = new testing::XvfbServer(std::move(*server));
    }
    static void TearDownTestSuite() {
        delete xvfb;
        xvfb = nullptr;
    }

    // Presents and reads the window back, saving it as name.png.
    testing::WindowPixels show(Presenter& presenter, const testing::TestWindow& window, const DecodedPicture& picture,
                               const std::string& name) {
        auto shown = presenter.blit_and_present(picture, 1920, 1080);
        EXPECT_TRUE(shown) << shown.error().full();
        auto pixels = testing::read_window(xvfb->display(), window.id());
        EXPECT_TRUE(pixels) << pixels.error().full();
        if (!pixels) return {};
        EXPECT_TRUE(testing::save_png(testing::screenshot_path(name), *pixels));
        return std::move(*pixels);
    }

    static testing::XvfbServer* xvfb;
};
testing::XvfbServer* ShmPresenterTest::xvfb = nullptr;

TEST_F(ShmPresenterTest, LetterboxedPatchesMatchSwscale) {
    for (const testing::LetterboxCase& c : testing::letterbox_cases()) {
        SCOPED_TRACE(c.name);
        auto window = testing::TestWindow::create(xvfb->display(), c.window.width, c.window.height);
        ASSERT_TRUE(window);
        auto presenter = make_shm_presenter(xvfb->display(), window->id(), c.window);
        ASSERT_TRUE(presenter) << presenter.error().full();
        EXPECT_EQ((*presenter)->name(), "shm");
        const auto picture = make_patch_picture(c.layout, 1920, 1080, c.plane_width, c.plane_height);
        const auto pixels = show(**presenter, *window, picture, std::string("shm_") + c.name);
        for (const std::string& problem : check_presented(pixels, c.rect)) ADD_FAILURE() << problem;
    }
}

TEST_F(ShmPresenterTest, RedrawAfterAResizeFitsTheNewSize) {
    auto window = testing::TestWindow::create(xvfb->display(), 1280, 720);
    ASSERT_TRUE(window);
    auto presenter = make_shm_presenter(xvfb->display(), window->id(), {1280, 720});
    ASSERT_TRUE(presenter);
    const auto picture = make_patch_picture(PictureLayout::Nv12, 1920, 1080, 1920, 1080);
    show(**presenter, *window, picture, "shm_before_resize");
    EXPECT_TRUE((*presenter)->has_processor());
    ASSERT_TRUE(window->resize(900, 1000));
    ASSERT_TRUE((*presenter)->resize_buffers(900, 1000));
    EXPECT_FALSE((*presenter)->has_processor());
    EXPECT_EQ((*presenter)->back_buffer_size(), (BufferSize{900, 1000}));
    const auto pixels = show(**presenter, *window, picture, "shm_after_resize");
    EXPECT_EQ(pixels.width, 900u);
    for (const std::string& problem : check_presented(pixels, dest_rect({900, 1000}, 1920, 1080)))
        ADD_FAILURE() << problem;
}

TEST_F(ShmPresenterTest, EachSurfaceGetsAViewAndTheCacheEmptiesOnRequest) {
    auto window = testing::TestWindow::create(xvfb->display(), 640, 360);
    ASSERT_TRUE(window);
    auto presenter = make_shm_presenter(xvfb->display(), window->id(), {640, 360});
    ASSERT_TRUE(presenter);
    for (int i = 0; i < 3; ++i) {
        const auto picture = make_patch_picture(PictureLayout::Nv12, 1920, 1080, 1920, 1080);
        ASSERT_TRUE((*presenter)->blit_and_present(picture, 1920, 1080));
    }
    (*presenter)->release_input_views();
    EXPECT_TRUE((*presenter)->has_processor());
}

}  // namespace
}  // namespace vesko

#include "platform/testing/test_streams.h"
#include "viewer/decode/video_decoder.h"

namespace vesko {
namespace {

TEST_F(ShmPresenterTest, EveryPictureOfADecodedStreamIsShown) {
    testing::TestStreamShape shape;
    shape.width = 640;
    shape.height = 360;
    shape.frames = 12;
    auto units = testing::encode_test_stream(shape);
    ASSERT_TRUE(units) << units.error().full();
    auto decoder = open_video_decoder(VideoCodec::H264, 640, 360, 60);
    ASSERT_TRUE(decoder);
    auto window = testing::TestWindow::create(xvfb->display(), 640, 360);
    ASSERT_TRUE(window);
    auto presenter = make_shm_presenter(xvfb->display(), window->id(), {640, 360});
    ASSERT_TRUE(presenter);
    for (uint32_t n = 0; n < units->size(); ++n) {
        DecodeOutput out = decode_access_unit(*decoder, (*units)[n].data, n);
        ASSERT_TRUE(out.picture) << n;
        ASSERT_TRUE((*presenter)->blit_and_present(*out.picture, 640, 360));
        auto pixels = testing::read_window(xvfb->display(), window->id());
        ASSERT_TRUE(pixels);
        // The white block of picture n.
        const auto block = pixels->at((n * 7) % 560 + 40, (n * 3) % 280 + 40);
        EXPECT_GT(block.r + block.g + block.b, 3 * 200) << "picture " << n;
    }
}

}  // namespace
}  // namespace vesko

namespace vesko {
namespace {

// A decoder's buffer pools hand a picture the luma buffer of one earlier picture and the
// chroma buffer of another: the surface identity repeats while the planes differ.
TEST_F(ShmPresenterTest, APictureOnAReusedSurfaceShowsItsOwnPlanes) {
    auto window = testing::TestWindow::create(xvfb->display(), 640, 360);
    ASSERT_TRUE(window);
    auto presenter = make_shm_presenter(xvfb->display(), window->id(), {640, 360});
    ASSERT_TRUE(presenter);
    const auto first = make_patch_picture(PictureLayout::Nv12, 640, 360, 640, 360);
    ASSERT_TRUE((*presenter)->blit_and_present(first, 640, 360));
    auto second = make_patch_picture(PictureLayout::Nv12, 640, 360, 640, 360);
    second.surface = first.surface;
    // Mid-grey everywhere in the second picture.
    std::fill_n(const_cast<uint8_t*>(second.planes[0]), 640 * 360, uint8_t{126});
    std::fill_n(const_cast<uint8_t*>(second.planes[1]), 640 * 180, uint8_t{128});
    ASSERT_TRUE((*presenter)->blit_and_present(second, 640, 360));
    auto pixels = testing::read_window(xvfb->display(), window->id());
    ASSERT_TRUE(pixels);
    const auto grey = testing::reference_rgb({126, 128, 128});
    for (auto [x, y] : {std::pair{160u, 90u}, {480u, 90u}, {160u, 270u}, {480u, 270u}}) {
        const auto p = pixels->at(x, y);
        EXPECT_NEAR(p.r, grey.r, 2) << x << "," << y;
        EXPECT_NEAR(p.g, grey.g, 2) << x << "," << y;
        EXPECT_NEAR(p.b, grey.b, 2) << x << "," << y;
    }
}

}  // namespace
}  // namespace vesko
