// Host cursor shapes at picture scale, and their cache.
#include <gtest/gtest.h>

#include "viewer/render/cursor_scaler.h"

using namespace vesko;

namespace {

HostCursorShape solid_shape(uint16_t w, uint16_t h, uint16_t hot_x = 0, uint16_t hot_y = 0) {
    HostCursorShape s;
    s.width = w;
    s.height = h;
    s.hot_x = hot_x;
    s.hot_y = hot_y;
    s.pixels.assign(size_t{w} * h * 4, 0xFF);
    return s;
}

CursorSituation shown(int32_t cw, int32_t ch, uint32_t sw, uint32_t sh, uint32_t id = 1) {
    return CursorSituation{
        .cursor_id = id, .client_width = cw, .client_height = ch, .stream_width = sw, .stream_height = sh};
}

std::shared_ptr<const ScaledCursor> scaled(const CursorChoice& choice) {
    const auto* p = std::get_if<std::shared_ptr<const ScaledCursor>>(&choice);
    return p ? *p : nullptr;
}

}  // namespace

TEST(CursorScaler, KeepsTheCursorsSizeRelativeToThePicture) {
    struct Case {
        const char* name;
        CursorSituation situation;
        HostCursorShape shape;
        uint32_t width, height, hot_x, hot_y;
    } cases[] = {
        {"half size", shown(960, 540, 1920, 1080), solid_shape(32, 32, 10, 20), 16, 16, 5, 10},
        {"one and a half", shown(3840, 2160, 2560, 1440), solid_shape(32, 32), 48, 48, 0, 0},
        {"too small", shown(960, 540, 1920, 1080), solid_shape(6, 6), 4, 4, 0, 0},
        {"too large", shown(3840, 2160, 1920, 1080), solid_shape(200, 200, 199, 199), 256, 256, 254, 254},
        {"wide shape", shown(200, 1000, 640, 360), solid_shape(64, 32), 20, 10, 0, 0},
        {"pillarboxed picture", shown(1000, 200, 1920, 1080), solid_shape(32, 32), 6, 6, 0, 0},
        {"as it came", shown(1920, 1080, 1920, 1080), solid_shape(32, 32, 31, 31), 32, 32, 31, 31},
        {"zero sizes", shown(0, 0, 0, 0), solid_shape(32, 32), 32, 32, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CursorScaler scaler;
        const auto cursor = scaled(scaler.cursor_for_host_shape(c.situation, &c.shape));
        ASSERT_TRUE(cursor);
        EXPECT_EQ(cursor->width, c.width);
        EXPECT_EQ(cursor->height, c.height);
        EXPECT_EQ(cursor->hot_x, c.hot_x);
        EXPECT_EQ(cursor->hot_y, c.hot_y);
        EXPECT_EQ(cursor->pixels.size(), size_t{c.width} * c.height * 4);
    }
    EXPECT_EQ(cursor_picture_width(shown(1000, 200, 1920, 1080)), 355u);
    EXPECT_EQ(clamp_cursor_side(std::nanf("")), 4u);
    EXPECT_EQ(clamp_cursor_side(-3.0f), 4u);
    EXPECT_EQ(clamp_cursor_side(4.5f), 5u);
}

TEST(CursorScaler, HiddenArrowOrShape) {
    const HostCursorShape shape = solid_shape(32, 32);
    HostCursorShape short_by_one = shape;
    short_by_one.pixels.pop_back();
    // 32768 x 32768 x 4 is 2^32: a 32-bit product wraps to 0 and would pass any buffer.
    HostCursorShape wrapping = solid_shape(4, 4);
    wrapping.width = 32768;
    wrapping.height = 32768;
    HostCursorShape empty = shape;
    empty.width = 0;

    CursorScaler scaler;
    CursorSituation s = shown(1920, 1080, 1920, 1080);
    s.game_mode = true;
    EXPECT_EQ(scaler.cursor_for_host_shape(s, &shape), CursorChoice{NoCursor{}});
    s.game_mode = false;
    s.cursor_in_video = true;
    EXPECT_EQ(scaler.cursor_for_host_shape(s, &shape), CursorChoice{NoCursor{}});
    s.cursor_in_video = false;
    EXPECT_EQ(scaler.cursor_for_host_shape(shown(1920, 1080, 1920, 1080, 0), &shape), CursorChoice{ArrowCursor{}});
    const HostCursorShape* bad_shapes[] = {nullptr, &short_by_one, &wrapping, &empty};
    for (const HostCursorShape* bad : bad_shapes) {
        EXPECT_EQ(scaler.cursor_for_host_shape(s, bad), CursorChoice{ArrowCursor{}});
    }
    EXPECT_EQ(scaler.cache_size(), 0u);
}

TEST(CursorScaler, AlphaWeightedSamplingKeepsEdgesClean) {
    // Left half opaque red, right half transparent black.
    HostCursorShape shape = solid_shape(4, 4);
    for (size_t y = 0; y < 4; ++y) {
        for (size_t x = 0; x < 4; ++x) {
            uint8_t* p = &shape.pixels[(y * 4 + x) * 4];
            const bool red = x < 2;
            p[0] = 0;
            p[1] = 0;
            p[2] = red ? 255 : 0;
            p[3] = red ? 255 : 0;
        }
    }
    const ScaledCursor out = scale_cursor_shape(shape, 8, 8);
    bool partial = false;
    for (size_t y = 0; y < 8; ++y) {
        for (size_t x = 0; x < 8; ++x) {
            const uint8_t* p = &out.pixels[(y * 8 + x) * 4];
            if (x >= 6) {
                EXPECT_EQ(p[0] | p[1] | p[2] | p[3], 0) << x << "," << y;
            } else if (p[3] != 0) {
                EXPECT_EQ(p[2], 255) << "no dark fringe at " << x << "," << y;
                EXPECT_EQ(p[0] | p[1], 0);
                partial = partial || p[3] < 255;
            }
        }
    }
    EXPECT_TRUE(partial) << "the edge is blended";
}

TEST(CursorScaler, CachesPerShapeAndWidthAndPurgesAt128) {
    const HostCursorShape shape = solid_shape(32, 32);
    CursorScaler scaler;
    const CursorSituation half = shown(960, 540, 1920, 1080, 7);
    const auto first = scaled(scaler.cursor_for_host_shape(half, &shape));
    EXPECT_EQ(scaled(scaler.cursor_for_host_shape(half, &shape)), first) << "a hit is the same cursor";
    const auto full = scaled(scaler.cursor_for_host_shape(shown(1920, 1080, 1920, 1080, 7), &shape));
    EXPECT_NE(full, first);
    EXPECT_TRUE(scaler.cached(7, 16));
    EXPECT_TRUE(scaler.cached(7, 32));

    for (uint32_t id = 100; scaler.cache_size() < 128; ++id) {
        scaler.cursor_for_host_shape(shown(1920, 1080, 1920, 1080, id), &shape);
    }
    // The last used cursor is the one kept, a hit counts as use.
    scaler.cursor_for_host_shape(half, &shape);
    EXPECT_EQ(scaler.cache_size(), 128u);
    scaler.cursor_for_host_shape(shown(1920, 1080, 1920, 1080, 5000), &shape);
    EXPECT_EQ(scaler.cache_size(), 2u);
    EXPECT_TRUE(scaler.cached(7, 16));
    EXPECT_TRUE(scaler.cached(5000, 32));
}

// Full-size cursors purge the cache by their bytes long before its count.
TEST(CursorScaler, TheCachesBytesStayBounded) {
    const HostCursorShape shape = solid_shape(256, 256);
    CursorScaler scaler;
    for (uint32_t id = 1; id <= 100; ++id) {
        scaler.cursor_for_host_shape(shown(1920, 1080, 1920, 1080, id), &shape);
        ASSERT_LE(scaler.cache_bytes(), kCursorCacheBytes) << id;
    }
    EXPECT_LT(scaler.cache_size(), 100u);
    EXPECT_TRUE(scaler.cached(100, 256));
}
