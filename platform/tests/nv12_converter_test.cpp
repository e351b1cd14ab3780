#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bt709_kernels.h"
#include "platform/capture_backend.h"
#include "platform/nv12_image.h"
#include "platform/nv12_scaler.h"

namespace vesko {
namespace {

// Exact BT.709 limited-range values of full-range RGB.
double luma_of(double r, double g, double b) { return 16 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219 / 255; }
double cb_of(double r, double g, double b) {
    return 128 + (-0.2126 / 1.8556 * r - 0.7152 / 1.8556 * g + 0.5 * b) * 224 / 255;
}
double cr_of(double r, double g, double b) {
    return 128 + (0.5 * r - 0.7152 / 1.5748 * g - 0.0722 / 1.5748 * b) * 224 / 255;
}

struct Pixels {
    uint32_t width, height;
    size_t stride;
    std::vector<uint8_t> bytes;
    const uint8_t* at(uint32_t x, uint32_t y) const { return bytes.data() + stride * y + 4 * x; }
};

// Pseudo-random pixels, with pure colours and the range ends mixed in, in rows with padding.
Pixels random_pixels(uint32_t width, uint32_t height) {
    Pixels p{width, height, size_t{width} * 4 + 12, {}};
    p.bytes.resize(p.stride * height);
    uint32_t seed = 12345;
    for (uint8_t& byte : p.bytes) {
        seed = seed * 1664525 + 1013904223;
        const uint32_t pick = seed >> 24;
        byte = pick < 40 ? 0 : pick < 80 ? 255 : static_cast<uint8_t>(seed >> 16);
    }
    return p;
}

// Sizes that take the vector steps, their tails and the odd edges.
class Bt709KernelSizes : public ::testing::TestWithParam<std::pair<uint32_t, uint32_t>> {};

TEST_P(Bt709KernelSizes, EveryPixelIsWithinOneStepOfTheExactMatrix) {
    const auto [width, height] = GetParam();
    const Pixels in = random_pixels(width, height);
    const uint32_t chroma_w = (width + 1) / 2, chroma_h = (height + 1) / 2;
    const size_t y_stride = width + 5, uv_stride = chroma_w * 2 + 7;
    std::vector<uint8_t> y(y_stride * height, 0xEE), uv(uv_stride * chroma_h, 0xEE);
    // In two bands, as a caller that splits the picture would.
    const uint32_t split = height / 4 * 2;
    bgra_to_nv12_bt709({in.bytes.data(), in.stride, width, height}, {y.data(), y_stride, uv.data(), uv_stride}, 0,
                       split);
    bgra_to_nv12_bt709({in.bytes.data(), in.stride, width, height}, {y.data(), y_stride, uv.data(), uv_stride}, split,
                       height);

    for (uint32_t row = 0; row < height; ++row) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = in.at(x, row);
            ASSERT_NEAR(y[y_stride * row + x], luma_of(p[2], p[1], p[0]), 1.0) << x << "," << row;
            EXPECT_EQ(y[y_stride * row + x], bt709_luma(p[2], p[1], p[0]));
        }
        EXPECT_EQ(y[y_stride * row + width], 0xEE) << "wrote past the row";
    }
    for (uint32_t row = 0; row < chroma_h; ++row) {
        for (uint32_t x = 0; x < chroma_w; ++x) {
            double r = 0, g = 0, b = 0;
            for (uint32_t dy = 0; dy < 2; ++dy) {
                for (uint32_t dx = 0; dx < 2; ++dx) {
                    // An odd last column or row stands in for its missing neighbour.
                    const uint8_t* p = in.at(std::min(2 * x + dx, width - 1), std::min(2 * row + dy, height - 1));
                    b += p[0] / 4.0;
                    g += p[1] / 4.0;
                    r += p[2] / 4.0;
                }
            }
            ASSERT_NEAR(uv[uv_stride * row + 2 * x], cb_of(r, g, b), 1.0) << x << "," << row;
            ASSERT_NEAR(uv[uv_stride * row + 2 * x + 1], cr_of(r, g, b), 1.0) << x << "," << row;
        }
        EXPECT_EQ(uv[uv_stride * row + 2 * chroma_w], 0xEE) << "wrote past the chroma row";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Bt709KernelSizes,
                         ::testing::Values(std::pair{2u, 2u}, std::pair{32u, 2u}, std::pair{64u, 6u},
                                           std::pair{67u, 35u}, std::pair{1u, 1u}, std::pair{33u, 3u},
                                           std::pair{1920u, 8u}));

TEST(Bt709KernelTest, GreyKeepsNeutralChromaAndTheRangeEnds) {
    for (const uint8_t level : {uint8_t{0}, uint8_t{128}, uint8_t{255}}) {
        std::vector<uint8_t> in(64 * 2 * 4, level), y(64 * 2), uv(64);
        bgra_to_nv12_bt709({in.data(), 256, 64, 2}, {y.data(), 64, uv.data(), 64}, 0, 2);
        for (uint8_t value : uv) EXPECT_EQ(value, 128);
        EXPECT_EQ(y[0], level == 0 ? 16 : level == 255 ? 235 : 126);
        EXPECT_EQ(y[127], y[0]);
    }
}

// Exact full-range RGB of a BT.709 limited-range sample.
void exact_rgb(int y, int cb, int cr, double rgb[3]) {
    const double l = 1.164383 * (y - 16);
    rgb[0] = l + 1.792741 * (cr - 128);
    rgb[1] = l - 0.213249 * (cb - 128) - 0.532909 * (cr - 128);
    rgb[2] = l + 2.112402 * (cb - 128);
    for (int i = 0; i < 3; ++i) rgb[i] = std::clamp(rgb[i], 0.0, 255.0);
}

TEST_P(Bt709KernelSizes, BackToBgraEveryPixelIsWithinOneStepOfTheExactMatrix) {
    const auto [width, height] = GetParam();
    const uint32_t chroma_w = (width + 1) / 2, chroma_h = (height + 1) / 2;
    const size_t y_stride = width + 3, uv_stride = chroma_w * 2 + 5, stride = size_t{width} * 4 + 8;
    std::vector<uint8_t> y(y_stride * height), uv(uv_stride * chroma_h), bgra(stride * height, 0xEE);
    uint32_t seed = 99;
    for (auto* plane : {&y, &uv}) {
        for (uint8_t& byte : *plane) {
            seed = seed * 1664525 + 1013904223;
            byte = static_cast<uint8_t>(seed >> 24);
        }
    }
    nv12_to_bgra_bt709({y.data(), y_stride, uv.data(), uv_stride}, width, height, bgra.data(), stride, 0, height);
    for (uint32_t row = 0; row < height; ++row) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* c = uv.data() + uv_stride * (row / 2) + x / 2 * 2;
            double rgb[3];
            exact_rgb(y[y_stride * row + x], c[0], c[1], rgb);
            const uint8_t* p = bgra.data() + stride * row + 4 * x;
            ASSERT_NEAR(p[2], rgb[0], 1.0) << x << "," << row;
            ASSERT_NEAR(p[1], rgb[1], 1.0) << x << "," << row;
            ASSERT_NEAR(p[0], rgb[2], 1.0) << x << "," << row;
            ASSERT_EQ(p[3], 255);
        }
        EXPECT_EQ(bgra[stride * row + 4 * size_t{width}], 0xEE) << "wrote past the row";
    }
}

// The converter the capture uses, for each way it scales: the desktop's size, a whole
// fraction of it and any other size.
TEST(Nv12ScalerTest, WhiteStaysWhiteAndBlackStaysBlackAtEveryScale) {
    struct Case {
        uint32_t iw, ih, ow, oh;
    };
    for (const Case c : {Case{64, 48, 64, 48}, Case{128, 96, 64, 48}, Case{80, 60, 64, 48}}) {
        SCOPED_TRACE(testing::Message() << c.iw << "x" << c.ih << " -> " << c.ow << "x" << c.oh);
        auto scaler = make_nv12_scaler(c.iw, c.ih, c.ow, c.oh);
        ASSERT_TRUE(scaler) << scaler.error().full();
        auto image = CaptureImage::create(c.iw, c.ih);
        auto out = Nv12Image::create(c.ow, c.oh);
        ASSERT_TRUE(image && out);
        for (const uint8_t level : {uint8_t{255}, uint8_t{0}}) {
            std::fill(image->get()->pixels(), image->get()->pixels() + image->get()->size_bytes(), level);
            ASSERT_TRUE((*scaler)->convert(**image, *out));
            EXPECT_EQ(out->y()[0], level == 255 ? 235 : 16);
            EXPECT_EQ(out->y()[out->y_stride() * (c.oh - 1) + c.ow - 1], level == 255 ? 235 : 16);
            EXPECT_NEAR(out->uv()[0], 128, 1);
            EXPECT_NEAR(out->uv()[1], 128, 1);
        }
    }
}

// The scaled conversion runs in bands on several threads; it must come out as the whole
// picture scaled and converted at once.
TEST(Nv12ScalerTest, BandsOfAScaledDesktopMatchTheWholePictureConvertedAtOnce) {
    constexpr uint32_t kW = 512, kH = 300;  // 2:1 to 256x150: bands of 36-38 rows
    auto scaler = make_nv12_scaler(kW, kH, kW / 2, kH / 2);
    ASSERT_TRUE(scaler) << scaler.error().full();
    auto image = CaptureImage::create(kW, kH);
    auto out = Nv12Image::create(kW / 2, kH / 2);
    ASSERT_TRUE(image && out);
    const Pixels pattern = random_pixels(kW, kH);
    for (uint32_t row = 0; row < kH; ++row) {
        std::copy_n(pattern.at(0, row), kW * 4, image->get()->pixels() + image->get()->stride() * row);
    }
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE((*scaler)->convert(**image, *out));
        for (uint32_t row = 0; row < kH / 2; ++row) {
            for (uint32_t x = 0; x < kW / 2; ++x) {
                double r = 0, g = 0, b = 0;
                for (uint32_t dy = 0; dy < 2; ++dy) {
                    for (uint32_t dx = 0; dx < 2; ++dx) {
                        const uint8_t* p = pattern.at(2 * x + dx, 2 * row + dy);
                        b += p[0] / 4.0;
                        g += p[1] / 4.0;
                        r += p[2] / 4.0;
                    }
                }
                // The box scale rounds each pixel once, the conversion once more.
                ASSERT_NEAR(out->y()[out->y_stride() * row + x], luma_of(r, g, b), 1.5) << x << "," << row;
            }
        }
    }
}

// At the desktop's own size the conversion runs in bands too; every band count must give
// the picture one band gives, byte for byte, with odd heights and strides that pad.
TEST(Nv12ScalerTest, BandsAtTheDesktopsOwnSizeMatchOneBandExactly) {
    for (const auto& [width, height] : {std::pair{1920u, 1081u}, std::pair{1366u, 769u}, std::pair{67u, 5u}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        auto image = CaptureImage::create(width, height);
        ASSERT_TRUE(image);
        const Pixels pattern = random_pixels(width, height);
        for (uint32_t row = 0; row < height; ++row) {
            std::copy_n(pattern.at(0, row), size_t{width} * 4, image->get()->pixels() + image->get()->stride() * row);
        }
        auto one = make_nv12_scaler(width, height, width, height, 1);
        auto reference = Nv12Image::create(width, height);
        ASSERT_TRUE(one && reference);
        ASSERT_TRUE((*one)->convert(**image, *reference));
        const size_t y_bytes = reference->y_stride() * height;
        const size_t uv_bytes = reference->uv_stride() * reference->chroma_height();
        for (const unsigned bands : {0u, 2u, 3u, 4u, 7u}) {
            SCOPED_TRACE(testing::Message() << bands << " bands");
            auto banded = make_nv12_scaler(width, height, width, height, bands);
            auto out = Nv12Image::create(width, height);
            ASSERT_TRUE(banded && out);
            // Twice over the same image: the kept threads take the second job as they took the first.
            for (int round = 0; round < 2; ++round) {
                std::fill(out->y(), out->y() + y_bytes, uint8_t{0xEE});
                std::fill(out->uv(), out->uv() + uv_bytes, uint8_t{0xEE});
                ASSERT_TRUE((*banded)->convert(**image, *out));
                for (uint32_t row = 0; row < height; ++row) {
                    ASSERT_TRUE(std::equal(out->y() + out->y_stride() * row, out->y() + out->y_stride() * row + width,
                                           reference->y() + reference->y_stride() * row))
                        << "luma row " << row;
                }
                for (uint32_t row = 0; row < reference->chroma_height(); ++row) {
                    const size_t row_bytes = size_t{(width + 1) / 2} * 2;
                    ASSERT_TRUE(std::equal(out->uv() + out->uv_stride() * row,
                                           out->uv() + out->uv_stride() * row + row_bytes,
                                           reference->uv() + reference->uv_stride() * row))
                        << "chroma row " << row;
                }
            }
        }
    }
}

}  // namespace
}  // namespace vesko
